// A minimal SMM driver: the library's two runs, then a state record per copy and a platform-event handler.
#include <Library/SmmDriverLib.h>

#include "SmmTestDriverProtocol.h"

// Every copy of the image links its own instance of this configuration, which is read by
// SmmDriverLib; this image takes the library's threshold-settings SMM value.
extern constinit const SMM_DRIVER_LIB_CONFIG gSmmDriverLibConfig = SmmDriverLibConfigThresholdSettingsSmm;

namespace {

// One record per loaded copy, because each copy has its own globals. The boot-time copy and the
// SMRAM copy each fill and publish their own instance, which is how a test tells them apart.
SMM_TEST_DRIVER_STATE State;

// Handler registered in the SMRAM run with the state record as Context. It counts each delivery
// and keeps only the most recent event data.
void EFIAPI OnTestEvent(void*, void* Context, void* EventData, void*) {
  auto* Target = static_cast<SMM_TEST_DRIVER_STATE*>(Context);
  ++Target->EventsSeen;
  Target->LastEventData = EventData;
}

// Notify function of the probe group event. It reads eight bytes at the SMM system table's address
// only if the SMM base protocol is found, GetSmstLocation succeeds and the location is non-null;
// otherwise ProbedSmst keeps its value.
void EFIAPI ProbeSmram(EFI_EVENT, void* Context) {
  auto* Target = static_cast<SMM_TEST_DRIVER_STATE*>(Context);
  EFI_SMM_BASE_PROTOCOL* SmmBase = nullptr;
  EFI_SMM_SYSTEM_TABLE* Smst = nullptr;
  if (gBS->LocateProtocol(&gEfiSmmBaseProtocolGuid, nullptr, reinterpret_cast<void**>(&SmmBase)) == EFI_SUCCESS &&
      SmmBase->GetSmstLocation(SmmBase, &Smst) == EFI_SUCCESS && Smst != nullptr) {
    Target->ProbedSmst = *reinterpret_cast<volatile UINT64*>(Smst);
  }
}

}  // namespace

EFI_STATUS EFIAPI SmmTestDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  // Runs is counted before initialization, so it counts every entry whatever
  // SmmDriverLibInitialize returns.
  ++State.Runs;
  BOOLEAN InSmm = FALSE;
  State.InitializeStatus = SmmDriverLibInitialize(ImageHandle, SystemTable, &InSmm);
  State.InSmm = InSmm;
  State.SystemTableGlobal = &gST;
  State.SystemTable = gST;

  // Boot-time copy: it publishes its record on a new handle and creates the probe event. Both
  // statuses are dropped, and the entry succeeds either way.
  if (!InSmm) {
    if (gBS != nullptr) {
      EFI_HANDLE Handle = nullptr;
      gBS->InstallProtocolInterface(&Handle, &gSmmTestDriverBootStateGuid, EFI_NATIVE_INTERFACE, &State);
      EFI_EVENT Probe = nullptr;
      gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ProbeSmram, &State, &gSmmTestDriverProbeGroupGuid, &Probe);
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
  // The pool block and the event handler are already set up when this returns EFI_NOT_FOUND.
  if (SmmRuntimeInterface == nullptr) {
    return EFI_NOT_FOUND;
  }
  EFI_HANDLE Handle = nullptr;
  // In SMM the entry's result is the status of publishing the record in the SMM database.
  return SmmRuntimeInterface->InstallProtocolInterface(&Handle, &gSmmTestDriverSmmStateGuid, EFI_NATIVE_INTERFACE,
                                                       &State);
}
