// A tiny driver for the core's loader tests: it keeps the system table and an entry counter in its own
// globals and publishes their addresses, so a test can tell two loaded copies apart.
#include <Library/CpuLib.h>
#include <Library/IoLib.h>

#include "CoreTestProtocol.h"

namespace {
EFI_SYSTEM_TABLE* gST = nullptr;
UINT32 gEntryCount = 0;
UINT8 gPortValue = 0;
CORE_TEST_PROTOCOL gProtocol = {};
}  // namespace

EFI_STATUS EFIAPI CoreTestDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  gST = SystemTable;
  ++gEntryCount;

  CORE_TEST_CONTROL* Control = nullptr;
  if (gST->BootServices->LocateProtocol(&gCoreTestControlGuid, nullptr, reinterpret_cast<void**>(&Control)) !=
      EFI_SUCCESS) {
    Control = nullptr;
  }
  if (Control != nullptr && Control->ProbePort != 0) {
    gPortValue = IoRead8(Control->ProbePort);
  }
  if (Control != nullptr && Control->Breakpoint) {
    CpuBreakpoint();
  }
  if (Control != nullptr && Control->Halt) {
    volatile UINTN Waiting = 1;
    CpuHaltUntilCleared(&Waiting);
  }

  gProtocol.SystemTableGlobal = &gST;
  gProtocol.EntryCount = &gEntryCount;
  gProtocol.PortValue = &gPortValue;
  gProtocol.ImageHandle = ImageHandle;
  EFI_HANDLE Handle = ImageHandle;
  EFI_STATUS Status =
      gST->BootServices->InstallMultipleProtocolInterfaces(&Handle, &gCoreTestProtocolGuid, &gProtocol, nullptr);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  return Control != nullptr ? Control->ReturnStatus : EFI_SUCCESS;
}
