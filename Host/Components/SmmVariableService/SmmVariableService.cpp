/*
 * Serves the platform's variable store to SMM code. A single live instance holds a table of three
 * EFIAPI functions, which find the instance through a global and pass get, get-next and set calls
 * straight to the store. Install puts that table into the SMM protocol database.
 */
#include "SmmVariableService.h"

#include <stdexcept>

#include "Core/Platform.h"
#include "Core/VariableStore.h"

namespace sim {
namespace {

// The single live instance; each function returns EFI_NOT_READY while it is null.
SmmVariableService* gCurrent = nullptr;

// The store checks every pointer and size itself, with the runtime services' rules.
EFI_STATUS EFIAPI GetVariableThunk(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32* Attributes,
                                   UINTN* DataSize, void* Data) {
  auto* service = SmmVariableService::Current();
  return service == nullptr ? EFI_NOT_READY
                            : service->Store().GetVariable(VariableName, VendorGuid, Attributes, DataSize, Data);
}

EFI_STATUS EFIAPI GetNextVariableNameThunk(UINTN* VariableNameSize, CHAR16* VariableName, EFI_GUID* VendorGuid) {
  auto* service = SmmVariableService::Current();
  return service == nullptr ? EFI_NOT_READY
                            : service->Store().GetNextVariableName(VariableNameSize, VariableName, VendorGuid);
}

EFI_STATUS EFIAPI SetVariableThunk(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32 Attributes,
                                   UINTN DataSize, const void* Data) {
  auto* service = SmmVariableService::Current();
  return service == nullptr ? EFI_NOT_READY
                            : service->Store().SetVariable(VariableName, VendorGuid, Attributes, DataSize, Data);
}

}  // namespace

// The interface holds get, get-next and set in that order; constructing a second instance while
// one lives throws std::logic_error.
SmmVariableService::SmmVariableService(VariableStore& store)
    : store_(store), interface_{GetVariableThunk, GetNextVariableNameThunk, SetVariableThunk} {
  if (gCurrent != nullptr) {
    throw std::logic_error("a second SmmVariableService while one lives");
  }
  gCurrent = this;
}

SmmVariableService::~SmmVariableService() { gCurrent = nullptr; }

SmmVariableService* SmmVariableService::Current() { return gCurrent; }

// The platform owns the instance; a failed installation throws std::runtime_error.
SmmVariableService& SmmVariableService::Install(Platform& platform) {
  auto& service = platform.Emplace<SmmVariableService>(platform.Variables());
  EFI_HANDLE handle = nullptr;
  if (EFI_ERROR(platform.SmmDatabase().Install(&handle, gSmmVariableServiceProtocolGuid, service.Interface(),
                                               "SmmVariableService"))) {
    throw std::runtime_error("cannot install SmmVariableService in the SMM protocol database");
  }
  return service;
}

}  // namespace sim
