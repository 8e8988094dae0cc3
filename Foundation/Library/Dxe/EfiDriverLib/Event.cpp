// Protocol notification: run a function now and at every later installation of a protocol.
#include <Library/EfiDriverLib.h>

namespace {
constexpr const CHAR8* kEventFile = "Foundation/Library/Dxe/EfiDriverLib/Event.cpp";
constexpr UINTN kLineCreateEvent = 72;
constexpr UINTN kLineRegisterNotify = 84;
constexpr const CHAR8* kStatusCheck = "!(((INTN) (Status)) < 0)";
}  // namespace

EFI_EVENT EFIAPI DriverLibProtocolNotify(const EFI_GUID* ProtocolGuid, EFI_TPL NotifyTpl,
                                         EFI_EVENT_NOTIFY NotifyFunction, void* NotifyContext, void** Registration) {
  EFI_EVENT Event = nullptr;
  EFI_STATUS Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, NotifyTpl, NotifyFunction, NotifyContext, &Event);
  if (EFI_ERROR(Status)) {
    DriverLibAssert(kEventFile, kLineCreateEvent, kStatusCheck);
  }

  Status = gBS->RegisterProtocolNotify(ProtocolGuid, Event, Registration);
  if (EFI_ERROR(Status)) {
    DriverLibAssert(kEventFile, kLineRegisterNotify, kStatusCheck);
  }

  // Runs the function once now, in case the protocol is already installed.
  gBS->SignalEvent(Event);
  return Event;
}
