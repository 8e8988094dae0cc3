// A minimal SMM driver: the library's two runs, then a state record per copy and a platform-event handler.
#include <Library/SmmDriverLib.h>

#include "SmmTestDriverProtocol.h"

extern constinit const SMM_DRIVER_LIB_CONFIG gSmmDriverLibConfig = SmmDriverLibConfigThresholdSettingsSmm;

namespace {

SMM_TEST_DRIVER_STATE State;

void EFIAPI OnTestEvent(void*, void* Context, void* EventData, void*) {
  auto* Target = static_cast<SMM_TEST_DRIVER_STATE*>(Context);
  ++Target->EventsSeen;
  Target->LastEventData = EventData;
}

}  // namespace

EFI_STATUS EFIAPI SmmTestDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  ++State.Runs;
  BOOLEAN InSmm = FALSE;
  State.InitializeStatus = SmmDriverLibInitialize(ImageHandle, SystemTable, &InSmm);
  State.InSmm = InSmm;
  State.SystemTableGlobal = &gST;
  State.SystemTable = gST;

  if (!InSmm) {
    if (gBS != nullptr) {
      EFI_HANDLE Handle = nullptr;
      gBS->InstallProtocolInterface(&Handle, &gSmmTestDriverBootStateGuid, EFI_NATIVE_INTERFACE, &State);
    }
    return EFI_SUCCESS;
  }

  State.Smst = gSmst;
  State.Runtime = SmmRuntimeInterface;
  State.Notify = SmmNotifyInterface;
  if (gSmst != nullptr) {
    gSmst->SmmAllocatePool(EfiRuntimeServicesData, 32, &State.SmramBlock);
  }
  if (SmmNotifyInterface != nullptr && SmmNotifyInterface->EventServices != nullptr) {
    State.EventRegistration = SmmNotifyInterface->EventServices->RegisterEventHandler(
        &gSmmTestDriverEventGuid, OnTestEvent, &State, 0, &State.EventHandle);
  }
  if (SmmRuntimeInterface == nullptr) {
    return EFI_NOT_FOUND;
  }
  EFI_HANDLE Handle = nullptr;
  return SmmRuntimeInterface->InstallProtocolInterface(&Handle, &gSmmTestDriverSmmStateGuid, EFI_NATIVE_INTERFACE,
                                                       &State);
}
