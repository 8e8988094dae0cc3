// EFI_SMM_BASE_PROTOCOL members.
#include "Core/Smm/Smm.h"
#include "Core/Smm/SmmThunks.h"

namespace sim {
namespace {

#define SMM_OR_NOT_READY()         \
  Smm* smm = Smm::CurrentOrNull(); \
  if (smm == nullptr) return EFI_NOT_READY

__attribute__((noinline)) EFI_STATUS EFIAPI Register(EFI_SMM_BASE_PROTOCOL*, EFI_DEVICE_PATH_PROTOCOL* filePath,
                                                     void* sourceBuffer, UINTN, EFI_HANDLE* imageHandle,
                                                     BOOLEAN legacyIa32Binary) {
  SMM_OR_NOT_READY();
  if (filePath == nullptr || imageHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Images come from registered files only, and none of them is a 32-bit binary.
  if (sourceBuffer != nullptr || legacyIa32Binary) {
    return EFI_UNSUPPORTED;
  }
  return smm->Register(filePath, __builtin_return_address(0), imageHandle);
}

EFI_STATUS EFIAPI UnRegister(EFI_SMM_BASE_PROTOCOL*, EFI_HANDLE) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI Communicate(EFI_SMM_BASE_PROTOCOL*, EFI_HANDLE, void*, UINTN*) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI RegisterCallback(EFI_SMM_BASE_PROTOCOL*, EFI_HANDLE, EFI_SMM_CALLBACK_ENTRY_POINT, BOOLEAN, BOOLEAN) {
  return EFI_UNSUPPORTED;
}

__attribute__((noinline)) EFI_STATUS EFIAPI InSmm(EFI_SMM_BASE_PROTOCOL*, BOOLEAN* inSmm) {
  SMM_OR_NOT_READY();
  if (inSmm == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The answer belongs to the caller: only code of a copy loaded into SMRAM runs in SMM.
  *inSmm = smm->IsSmramCode(__builtin_return_address(0)) ? TRUE : FALSE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmAllocatePool(EFI_SMM_BASE_PROTOCOL*, EFI_MEMORY_TYPE poolType, UINTN size, void** buffer) {
  SMM_OR_NOT_READY();
  if (buffer == nullptr || poolType >= EfiMaxMemoryType) {
    return EFI_INVALID_PARAMETER;
  }
  *buffer = smm->AllocatePool(size, poolType);
  return *buffer != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

EFI_STATUS EFIAPI SmmFreePool(EFI_SMM_BASE_PROTOCOL*, void* buffer) {
  SMM_OR_NOT_READY();
  return smm->FreePool(buffer) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI GetSmstLocation(EFI_SMM_BASE_PROTOCOL*, EFI_SMM_SYSTEM_TABLE** smst) {
  SMM_OR_NOT_READY();
  if (smst == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *smst = smm->SystemTable();
  return EFI_SUCCESS;
}

}  // namespace

void FillSmmBaseProtocol(EFI_SMM_BASE_PROTOCOL& protocol) {
  protocol.Register = Register;
  protocol.UnRegister = UnRegister;
  protocol.Communicate = Communicate;
  protocol.RegisterCallback = RegisterCallback;
  protocol.InSmm = InSmm;
  protocol.SmmAllocatePool = SmmAllocatePool;
  protocol.SmmFreePool = SmmFreePool;
  protocol.GetSmstLocation = GetSmstLocation;
}

}  // namespace sim
