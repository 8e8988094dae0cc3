#include "Core/DebugMask.h"

#include "Core/ProtocolDatabase.h"

namespace sim {
namespace {

constexpr std::uint64_t kSignature = 0x4b53414d47424453ull;  // "SDBGMASK"

EFI_STATUS EFIAPI GetDebugMask(EFI_DEBUG_MASK_PROTOCOL* This, UINT64* CurrentDebugMask) {
  DebugMask* mask = DebugMask::FromProtocol(This);
  if (mask == nullptr || CurrentDebugMask == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *CurrentDebugMask = mask->Mask();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetDebugMask(EFI_DEBUG_MASK_PROTOCOL* This, UINT64 NewDebugMask) {
  DebugMask* mask = DebugMask::FromProtocol(This);
  if (mask == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  mask->SetMask(NewDebugMask);
  return EFI_SUCCESS;
}

}  // namespace

DebugMask::DebugMask(std::uint64_t mask)
    : instance_{{0x10000, GetDebugMask, SetDebugMask}, kSignature, this}, mask_(mask) {}

DebugMask* DebugMask::FromProtocol(const EFI_DEBUG_MASK_PROTOCOL* protocol) {
  if (protocol == nullptr) {
    return nullptr;
  }
  const auto* instance = reinterpret_cast<const Instance*>(protocol);
  return instance->signature == kSignature ? instance->owner : nullptr;
}

EFI_STATUS DebugMask::InstallOn(ProtocolDatabase& database, EFI_HANDLE imageHandle) {
  if (imageHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return database.Install(&imageHandle, gEfiDebugMaskProtocolGuid, Protocol(), "platform");
}

}  // namespace sim
