// The SMM runtime protocol: the SMM protocol database as SMM drivers reach it.
#include "Core/Platform.h"
#include "Core/ProtocolDatabase.h"
#include "Core/Smm/Smm.h"
#include "Core/Smm/SmmThunks.h"

namespace sim {
namespace {

#define SMM_OR_NOT_READY()         \
  Smm* smm = Smm::CurrentOrNull(); \
  if (smm == nullptr) return EFI_NOT_READY

EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID* protocol, void* registration, void** interface) {
  SMM_OR_NOT_READY();
  if (protocol == nullptr || interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *interface = nullptr;
  // Registration keys are not handed out by this protocol's notify, so only null is meaningful.
  if (registration != nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const auto found = smm->Database().LocateProtocol(*protocol);
  if (!found) {
    return EFI_NOT_FOUND;
  }
  *interface = *found;
  return EFI_SUCCESS;
}

__attribute__((noinline)) EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE* handle, const EFI_GUID* protocol,
                                                                     EFI_INTERFACE_TYPE interfaceType,
                                                                     void* interface) {
  SMM_OR_NOT_READY();
  if (handle == nullptr || protocol == nullptr || interfaceType != EFI_NATIVE_INTERFACE) {
    return EFI_INVALID_PARAMETER;
  }
  return smm->Database().Install(handle, *protocol, interface, smm->ImageNameAt(__builtin_return_address(0)));
}

EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID* protocol, void* interface) {
  SMM_OR_NOT_READY();
  if (protocol == nullptr || !smm->Database().IsHandle(handle)) {
    return EFI_INVALID_PARAMETER;
  }
  return smm->Database().Uninstall(handle, *protocol, interface);
}

EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, void** interface) {
  SMM_OR_NOT_READY();
  if (protocol == nullptr || interface == nullptr || !smm->Database().IsHandle(handle)) {
    return EFI_INVALID_PARAMETER;
  }
  *interface = nullptr;
  const auto found = smm->Database().Find(handle, *protocol);
  if (!found) {
    return EFI_UNSUPPORTED;
  }
  *interface = *found;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SignalProtocolEvent(EFI_EVENT event) {
  SMM_OR_NOT_READY();
  return smm->SignalProtocolEvent(event);
}

EFI_STATUS EFIAPI RegisterProtocolNotify(SMM_PROTOCOL_NOTIFY_FUNCTION function, void* context, const EFI_GUID* protocol,
                                         EFI_EVENT* event) {
  SMM_OR_NOT_READY();
  if (function == nullptr || protocol == nullptr || event == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return smm->RegisterProtocolNotify(function, context, *protocol, event);
}

EFI_STATUS EFIAPI CloseProtocolNotify(EFI_EVENT event) {
  SMM_OR_NOT_READY();
  return smm->CloseProtocolNotify(event);
}

}  // namespace

void FillSmmRuntimeProtocol(EFI_SMM_RUNTIME_PROTOCOL& protocol) {
  protocol.LocateProtocol = LocateProtocol;
  protocol.InstallProtocolInterface = InstallProtocolInterface;
  protocol.UninstallProtocolInterface = UninstallProtocolInterface;
  protocol.HandleProtocol = HandleProtocol;
  protocol.SignalProtocolEvent = SignalProtocolEvent;
  protocol.RegisterProtocolNotify = RegisterProtocolNotify;
  protocol.CloseProtocolNotify = CloseProtocolNotify;
}

}  // namespace sim
