// The driver's start, the console run on the platform's trigger, the drive requests, the measurements,
// the terminal messages and the pending-change post-pass.
#include <Library/EfiDriverLib.h>

#include "DriveLockUi.h"

// Located at entry, which fails without it; drive requests, phase announcements and the shutdown
// request all go through it, so later code uses it unchecked.
PLATFORM_MESSAGE_CHANNEL_PROTOCOL* Channel = nullptr;
// Optional: left null when absent, and the name getters then fall back.
PLATFORM_IDENTITY_PROTOCOL* Identity = nullptr;
// Closed at the end of RunConsole, so later signals of the trigger group no longer start a run.
EFI_EVENT TriggerEvent = nullptr;
// Cleared by WipePassword both at the end of the run and before a shutdown request.
CHAR8 Password[DRIVE_PASSWORD_BUFFER_SIZE] = {};
// Together with ClassBShown, picks the shutdown reason in RequestShutdown; B outranks A, and with
// neither set the reason is 0.
UINT8 ClassAShown = 0;
UINT8 ClassBShown = 0;

namespace {

constexpr UINTN kMeasuredEventSize = 32;
// Of the 30-byte configuration setting, bytes 6 through 28 are measured.
constexpr UINTN kMeasuredOffset = 6;
constexpr UINTN kMeasuredLength = 23;
constexpr UINTN kConfigurationSize = 30;
constexpr UINT32 kPcrIndex = 7;
constexpr UINT32 kEventType = 12;
constexpr UINT8 kShutdownClassA = 0x33;
constexpr UINT8 kShutdownClassB = 0x34;
constexpr EFI_STATUS_CODE_VALUE kFailureValue = 0x03051002;

constexpr CHAR8 kConfigurationEvent[] = "Orvo Configuration Information 2";
constexpr CHAR8 kUnlockEvent[] = "Orvo Configuration Information 3";
// Event texts are copied as exactly 32 characters with no terminator, so their lengths must match.
static_assert(sizeof(kConfigurationEvent) - 1 == kMeasuredEventSize);
static_assert(sizeof(kUnlockEvent) - 1 == kMeasuredEventSize);

struct MESSAGE_ENTRY {
  UINTN Seconds;
  const CHAR16* First;
  const CHAR16* SecondWithShutdown;
  const CHAR16* SecondOtherwise;
};

// Callers pass an index into this table, so entry order decides which message each index shows.
constexpr MESSAGE_ENTRY kMessages[] = {
    {3, u"Can't unlock", u"Reboot and try again", u"Press a key to continue"},
    {3, u"Exceeded maximum retry attempt.", u"Reboot and try again", u"Press a key to continue"},
    {10, u"Attention required.", u"Press a key to resume", u"Press a key to resume"},
    {5, u"Secure erase successfully completed.", u"Reboot the system", u"Reboot the system"},
    {3, u"Esc is pressed.", u"Press a key to continue", u"Press a key to continue"},
};
constexpr UINTN kMessageCount = sizeof(kMessages) / sizeof(kMessages[0]);

// CreateEventEx needs a notify function; this one does nothing, so AnnouncePhase's signal serves
// only the other members of the group.
void EFIAPI PhaseListenerStub(EFI_EVENT /*Event*/, void* /*Context*/) {}

// Hashes `Data` into PCR 7 with the given event text; the event record is left to the log's owner.
void MeasureEvent(const void* Data, UINTN Length, const CHAR8* EventText) {
  EFI_TCG_PROTOCOL* Tcg = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiTcgProtocolGuid, nullptr, reinterpret_cast<void**>(&Tcg))) || Tcg == nullptr) {
    return;
  }
  // 32 bytes cover the record fields ahead of Event, followed by the 32-character text and two
  // spare zero bytes; the zeroed pool leaves the digest empty for the TCG service to fill.
  auto* Event = static_cast<TCG_PCR_EVENT*>(DriverLibAllocateZeroPool(32 + kMeasuredEventSize + 2));
  if (Event == nullptr) {
    return;
  }
  Event->PCRIndex = kPcrIndex;
  Event->EventType = kEventType;
  Event->EventSize = kMeasuredEventSize;
  CopyMem(Event->Event, EventText, kMeasuredEventSize);
  UINT32 EventNumber = 0;
  EFI_PHYSICAL_ADDRESS LastEntry = 0;
  // The result is ignored, so a failed measurement does not stop the console.
  Tcg->HashLogExtendEvent(Tcg, reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Data), Length, TCG_ALG_SHA, Event, &EventNumber,
                          &LastEntry);
  DriverLibFreePool(Event);
}

SETTING_STORE_PROTOCOL* LocateSettingStore() {
  SETTING_STORE_PROTOCOL* Store = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gSettingStoreProtocolGuid, nullptr, reinterpret_cast<void**>(&Store)))) {
    return nullptr;
  }
  return Store;
}

}  // namespace

// Only the message channel is required; the console itself waits until the trigger event group is
// signalled.
EFI_STATUS EFIAPI DriveLockUiEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  EfiInitializeDriverLib(ImageHandle, SystemTable);
  EFI_STATUS Status =
      gBS->LocateProtocol(&gPlatformMessageChannelProtocolGuid, nullptr, reinterpret_cast<void**>(&Channel));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (EFI_ERROR(gBS->LocateProtocol(&gPlatformIdentityProtocolGuid, nullptr, reinterpret_cast<void**>(&Identity)))) {
    Identity = nullptr;
  }
  return gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RunConsole, nullptr, &gConsoleTriggerGroupGuid,
                            &TriggerEvent);
}

// Order matters: the configuration is measured before anything is shown, and the keyboard is bound
// before the first prompt. Every drive's unlock prompt runs before any post-pass, and the password
// is wiped before the end phase is announced.
void EFIAPI RunConsole(EFI_EVENT /*Event*/, void* /*Context*/) {
  MeasureConfiguration();
  AnnouncePhase(&gConsoleStartPhaseGuid);
  CONSOLE_PREPARE_PROTOCOL* Prepare = nullptr;
  if (gBS->LocateProtocol(&gConsolePrepareProtocolGuid, nullptr, reinterpret_cast<void**>(&Prepare)) == EFI_SUCCESS &&
      Prepare != nullptr) {
    Prepare->Prepare(Prepare);
  }
  BindKeyboard();
  if (EFI_ERROR(gBS->LocateProtocol(&gKeyWaitFlagProtocolGuid, nullptr, reinterpret_cast<void**>(&KeyWaitFlag)))) {
    KeyWaitFlag = nullptr;
  }
  UINT64 Count = 0;
  // A failed count is treated as no drives, so both loops are skipped.
  if (EFI_ERROR(SendDriveRequest(0, DrivePasswordGetDriveCount, &Count))) {
    Count = 0;
  }
  for (UINT64 Index = 0; Index < Count; ++Index) {
    UnlockPrompt(Index);
  }
  for (UINT64 Index = 0; Index < Count; ++Index) {
    PostPass(Index);
  }
  WipePassword();
  AnnouncePhase(&gConsoleEndPhaseGuid);
  gBS->CloseEvent(TriggerEvent);
  TriggerEvent = nullptr;
}

// Request.Status starts as EFI_NOT_FOUND, so a request no handler answers reports not found; a
// channel error takes precedence over it.
EFI_STATUS SendDriveRequest(UINT64 DriveIndex, UINT32 Function, void* Data) {
  DRIVE_REQUEST Request;
  Request.DriveIndex = DriveIndex;
  Request.Function = Function;
  Request.Status = EFI_NOT_FOUND;
  Request.Data = Data;
  const EFI_STATUS Status = Channel->SendMessage(&gDrivePasswordRequestGuid, &Request);
  return EFI_ERROR(Status) ? Status : Request.Status;
}

// The phase goes out twice. It is sent as a channel message with a zero payload, and signalled to
// the event group named by the same GUID through a temporary member event that is closed straight
// after.
void AnnouncePhase(const EFI_GUID* Phase) {
  UINT64 Zero = 0;
  Channel->SendMessage(Phase, &Zero);
  EFI_EVENT Event = nullptr;
  if (!EFI_ERROR(gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, PhaseListenerStub, nullptr, Phase, &Event))) {
    gBS->SignalEvent(Event);
    gBS->CloseEvent(Event);
  }
}

void MeasureConfiguration() {
  SETTING_STORE_PROTOCOL* Store = LocateSettingStore();
  if (Store == nullptr) {
    return;
  }
  UINT8 Configuration[kConfigurationSize] = {};
  UINTN Size = kConfigurationSize;
  if (EFI_ERROR(
          Store->GetSetting(Store, SETTING_MEASURED_CONFIGURATION, &gPlatformSettingsGuid, &Size, Configuration))) {
    return;
  }
  MeasureEvent(Configuration + kMeasuredOffset, kMeasuredLength, kConfigurationEvent);
}

void MeasureUnlockEvent() { MeasureEvent(kUnlockEvent, kMeasuredEventSize, kUnlockEvent); }

// Draws two lines, then counts down Entry.Seconds, waiting up to one second for a key at each
// step. A key with the shutdown flag requests shutdown, which never returns; a key with only the
// inactivity flag returns without clearing; otherwise the screen is reset. If the count runs out,
// either flag requests shutdown.
void ShowMessageBox(UINTN Index, UINT64 Flags) {
  if (Index >= kMessageCount) {
    return;
  }
  const MESSAGE_ENTRY& Entry = kMessages[Index];
  const BOOLEAN Shutdown = (Flags & DRIVE_STATE_SHUTDOWN_ON_FAILURE) != 0;
  const BOOLEAN Inactivity = (Flags & MESSAGE_INACTIVITY) != 0;
  FillArea(24, 16, 33, 1, ATTR_BODY);
  PrintAt(21, 16, ATTR_WARNING, Entry.First);
  FillArea(24, 17, 33, 1, ATTR_NORMAL);
  const CHAR16* Second = Shutdown ? Entry.SecondWithShutdown : Entry.SecondOtherwise;
  PrintAt(24, 17, ATTR_NORMAL, Second);

  // The number is padded to the width of the first one, so "9" covers the "0" of "10".
  CHAR8 Digits[12];
  ToDecimal(static_cast<UINT32>(Entry.Seconds), Digits);
  const UINTN Width = AsciiStrLen(Digits);
  // Example: for "Press a key to continue" (23 characters) the number field starts at column 52,
  // so after its four leading spaces the digits start at 56.
  const UINTN Column = 24 + StrLen(Second) + 5;
  for (UINTN Count = Entry.Seconds; Count >= 1; --Count) {
    // Four spaces, at most ten digits, the padding and the terminator all fit in 16 characters.
    CHAR16 Number[4 + 12] = {u' ', u' ', u' ', u' '};
    ToDecimal(static_cast<UINT32>(Count), Digits);
    UINTN Length = 4;
    for (UINTN Index2 = 0; Digits[Index2] != 0; ++Index2) {
      Number[Length++] = static_cast<CHAR16>(Digits[Index2]);
    }
    while (Length < 4 + Width) {
      Number[Length++] = u' ';
    }
    Number[Length] = 0;
    PrintAt(Column, 17, ATTR_NORMAL, Number);
    EFI_KEY_DATA Key = {};
    if (WaitForKey(&Key, ONE_SECOND) == EFI_SUCCESS) {
      if (Shutdown) {
        RequestShutdown();
      }
      if (Inactivity) {
        return;
      }
      ResetScreen();
      return;
    }
  }
  if (Shutdown || Inactivity) {
    RequestShutdown();
  }
  ResetScreen();
}

// The failure is announced and reported as an error status code before the message box, whose wait
// may end in a shutdown.
void ReportFailure(UINTN Index, UINT64 Flags) {
  AnnouncePhase(&gFailurePhaseGuid);
  DriverLibReportStatusCode(EFI_ERROR_CODE, kFailureValue, 0, nullptr, nullptr);
  ShowMessageBox(Index, Flags);
}

void WipePassword() {
  // volatile: the wipe must happen even though nothing reads the buffer afterwards.
  volatile CHAR8* Bytes = Password;
  for (UINTN Index = 0; Index < DRIVE_PASSWORD_BUFFER_SIZE; ++Index) {
    Bytes[Index] = 0;
  }
}

void HaltConsole() {
  // Only a reset ends this; the time passes in one-second steps so that the platform can see it go by.
  for (;;) {
    gBS->Stall(1000000);
  }
}

void RequestShutdown() {
  FillArea(24, 17, 33, 1, ATTR_NORMAL);
  PrintAt(21, 17, ATTR_NORMAL, u"Shutting down ...");
  EFI_KEY_DATA Key = {};
  WaitForKey(&Key, ONE_SECOND);
  UINT8 Reason = ClassBShown ? kShutdownClassB : (ClassAShown ? kShutdownClassA : 0);
  // The run never reaches its own wipe on this path.
  WipePassword();
  Channel->SendMessage(&gShutdownRequestGuid, &Reason);
  // HaltConsole never returns, so neither does RequestShutdown, whatever the shutdown request
  // does.
  HaltConsole();
}

EFI_STATUS PostPass(UINT64 DriveIndex) {
  UINT64 State = 0;
  EFI_STATUS Status = SendDriveRequest(DriveIndex, DrivePasswordGetDriveState, &State);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Only a drive with a change pending and not locked is asked about; otherwise the successful
  // state read is returned.
  if ((State & (DRIVE_STATE_CHANGE_PENDING | DRIVE_STATE_LOCKED)) != DRIVE_STATE_CHANGE_PENDING) {
    return Status;
  }
  // An answer of 0 from AskPendingChange sends CHANGE_DECISION_APPLY; any other answer sends
  // CHANGE_DECISION_KEEP.
  UINT64 Decision = AskPendingChange() == 0 ? CHANGE_DECISION_APPLY : CHANGE_DECISION_KEEP;
  CHANGE_DECISION Change = {0, 0, &Decision};
  return SendDriveRequest(DriveIndex, DrivePasswordSetChangeDecision, &Change);
}

const CHAR16* VendorName() {
  // Returns null when the identity or vendor is absent, unlike ProductName, which falls back to an
  // empty string that can be printed as is.
  return Identity != nullptr && Identity->Vendor != nullptr ? Identity->Vendor->Name : nullptr;
}

const CHAR16* ProductName() {
  return Identity != nullptr && Identity->Product != nullptr && Identity->Product->Name != nullptr
             ? Identity->Product->Name
             : u"";
}

BOOLEAN VendorIsOrvo() {
  const CHAR16* Vendor = VendorName();
  return Vendor != nullptr && StrCmp(Vendor, u"Orvo") == 0;
}

// The vendor name must match a fixed name exactly, case included, for the longer title to be used.
const CHAR16* DialogTitle() { return VendorIsOrvo() ? u"Orvo Security Manager" : u"Security Manager"; }

// The Info pointers aim at Storage's own fields, so Storage must stay in place while Info is in
// use; a copied Storage would still point into the original.
void PrepareDriveInfo(DRIVE_INFO_STORAGE* Storage, CHAR16* Description, UINT64 DescriptionSize) {
  SetMem(Storage, sizeof(*Storage), 0);
  Storage->Info.ClassGuid = &Storage->ClassGuid;
  Storage->Info.Position = &Storage->Position;
  Storage->Info.Reserved1 = &Storage->Reserved1;
  Storage->Info.Reserved2 = &Storage->Reserved2;
  Storage->Info.AttemptLimit = &Storage->AttemptLimit;
  Storage->Info.Reserved3 = &Storage->Reserved3;
  Storage->Info.Reserved4 = &Storage->Reserved4;
  Storage->Info.Description = Description;
  Storage->DescriptionSize = DescriptionSize;
  Storage->Info.DescriptionSize = &Storage->DescriptionSize;
}
