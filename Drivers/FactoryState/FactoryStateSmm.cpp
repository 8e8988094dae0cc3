// SMM build: the SMRAM run locates its services, follows the platform event and ready to boot, installs
// the SMM interface with a boot-time presence marker and publishes the boot-time proxy.
#include "FactoryStateSmm.h"

#include <Guid/EventGroup.h>
#include <Library/SmmDriverLib.h>

extern constinit const SMM_DRIVER_LIB_CONFIG gSmmDriverLibConfig = SmmDriverLibConfigFactoryStateSmm;

void EFIAPI OnPlatformEvent(void* /*Reserved*/, void* /*Context*/, void* EventData, void* /*Reserved2*/) {
  // The data says how long it is; the code is read only when it is there.
  const auto* Data = static_cast<const UINT8*>(EventData);
  // Data[0] holds the data's length. Shorter data may not reach the code at
  // PLATFORM_EVENT_CODE_OFFSET, so it is ignored.
  if (Data == nullptr || Data[0] < PLATFORM_EVENT_DATA_SIZE) {
    return;
  }
  UINT32 Code = 0;
  // A byte copy reads the code whatever the alignment of the event data.
  CopyMem(&Code, Data + PLATFORM_EVENT_CODE_OFFSET, sizeof(Code));
  if (Code != PLATFORM_EVENT_CODE_FACTORY_RESET) {
    return;
  }
  // Every other event code is ignored, so only the factory reset code changes state.
  ResetFactoryState();
}

void EFIAPI OnReadyToBoot(void* /*Reserved*/, void* /*Context*/, void* /*EventData*/, void* /*Reserved2*/) {
  // After this, mPreBootPhase stays 0 in the SMM build. It is 1 before ready to boot.
  mPreBootPhase = 0;
}

EFI_STATUS FactoryStateSmmSetup() {
  // The SMM services are checked before any use. Without them the SMRAM run stops with
  // EFI_LOAD_ERROR.
  if (SmmRuntimeInterface == nullptr || SmmNotifyInterface == nullptr || SmmNotifyInterface->EventServices == nullptr ||
      SmmNotifyInterface->EventServices->RegisterEventHandler == nullptr) {
    return EFI_LOAD_ERROR;
  }

  EFI_STATUS Status = SmmRuntimeInterface->LocateProtocol(&gFactoryAccessProtocolGuid, nullptr,
                                                          reinterpret_cast<void**>(&mFactoryAccess));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status =
      LocateFactorySources(SmmRuntimeInterface->LocateProtocol, &gSmmSettingStoreProtocolGuid, &gSmmFlagGroupTableGuid);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  SMM_PROTOCOL_PROXY* Proxy = nullptr;
  Status = SmmRuntimeInterface->LocateProtocol(&gSmmProtocolProxyGuid, nullptr, reinterpret_cast<void**>(&Proxy));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EVENT_SOURCE_CONTROL_PROTOCOL* EventSource = nullptr;
  Status =
      SmmRuntimeInterface->LocateProtocol(&gEventSourceControlGuid, nullptr, reinterpret_cast<void**>(&EventSource));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  void* PlatformEventSwitch = nullptr;
  // The switch is a boot-time protocol, so it is located with gBS even in the SMRAM run.
  Status = gBS->LocateProtocol(&gPlatformEventSwitchGuid, nullptr, &PlatformEventSwitch);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  UINT32 Current = 0;
  Status = ReadModeFlags(&Current);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  SMM_PLATFORM_EVENT_SERVICES* Events = SmmNotifyInterface->EventServices;
  // The reset event code is enabled and its handler registered only when the switch byte is
  // non-zero. The ready-to-boot handler is registered either way.
  if (SwitchIsOn(PlatformEventSwitch)) {
    if (EventSource == nullptr || EventSource->EnableEventCode == nullptr) {
      return EFI_NOT_FOUND;
    }
    Status = EventSource->EnableEventCode(PLATFORM_EVENT_CODE_FACTORY_RESET);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    EFI_HANDLE EventHandle = nullptr;
    Status = Events->RegisterEventHandler(&gPlatformEventGuid, OnPlatformEvent, nullptr, 0, &EventHandle);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  EFI_HANDLE ReadyHandle = nullptr;
  Status = Events->RegisterEventHandler(&gEfiEventReadyToBootGuid, OnReadyToBoot, nullptr, 0, &ReadyHandle);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  // Loaded before the interface is installed, so mSupportedMask is in place before any caller can
  // reach SetFlags.
  Status = LoadSupportedFlags();
  if (EFI_ERROR(Status)) {
    return Status;
  }

  EFI_HANDLE Handle = nullptr;
  Status = SmmRuntimeInterface->InstallProtocolInterface(&Handle, &gFactoryStateSmmProtocolGuid, EFI_NATIVE_INTERFACE,
                                                         &mFactoryStateProtocol);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_HANDLE MarkerHandle = nullptr;
  // The same GUID with a null interface on a boot-time handle marks the SMM interface's presence
  // for boot-time code.
  Status = gBS->InstallProtocolInterface(&MarkerHandle, &gFactoryStateSmmProtocolGuid, EFI_NATIVE_INTERFACE, nullptr);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // This is checked after both installs, so a missing PublishProxy leaves them installed and
  // returns EFI_NOT_FOUND.
  if (Proxy == nullptr || Proxy->PublishProxy == nullptr) {
    return EFI_NOT_FOUND;
  }
  Status = PublishFactoryProxy(Proxy);
  return EFI_ERROR(Status) ? Status : EFI_SUCCESS;
}

EFI_STATUS EFIAPI FactoryStateSmmEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  BOOLEAN InSmm = FALSE;
  SmmDriverLibInitialize(ImageHandle, SystemTable, &InSmm);
  // Outside SMRAM the image returns success and does nothing. All setup happens in the SMRAM run.
  if (!InSmm) {
    return EFI_SUCCESS;
  }
  return FactoryStateSmmSetup();
}
