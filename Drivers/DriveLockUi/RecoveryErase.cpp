// The recovery erase with its warnings and progress screen, the jumper notice and the pending-change
// question.
#include <Library/EfiDriverLib.h>

#include "DriveLockUi.h"

namespace {

// A tick draws these 59 blocks with a one-second delay after each, then waits one second more.
// That makes about 60 seconds per tick, which is why each tick takes one from the minute count.
constexpr UINTN kProgressBlocks = 59;
constexpr UINT32 kOneSecondMs = 1000;
constexpr UINT32 kJumperNoticeMs = 7000;
// This is where the countdown starts when the drive reports no estimate or the estimate query
// fails.
constexpr UINT64 kMinutesWithoutEstimate = 50;
// When the countdown reaches zero while the erase is still running, it starts again from this many
// minutes.
constexpr UINT64 kMinutesAfterOverrun = 5;

constexpr CHAR16 kRecoveryWarning[] =
    u"You have chosen to unlock this hard drive using the recovery password supplied to you by Orvo, Inc. If you "
    u"continue with this operation all the data on the hard drive will be erased.\n Do you want to continue with "
    u"this operation?";
constexpr CHAR16 kGeneralWarning[] =
    u"If you continue this operation all data on this hard drive will be erased and you will not be able to "
    u"recover this data.\n Are you sure you want to continue this operation?";
constexpr CHAR16 kHint[] = u"Use arrow keys to select an option and press Enter";
constexpr CHAR16 kJumperNotice[] =
    u"The hardware jumper is removed to override the system password setting. System password has been erased "
    u"and password can not be changed. Please connect the hardware jumper to perform any password changes.";
constexpr CHAR16 kPendingChange[] =
    u"The internal harddisk drive is configured to have a password set, changed, or deleted.";

// Answers null when the delay service is not installed; callers then skip their waits.
DELAY_SERVICE_PROTOCOL* LocateDelay() {
  DELAY_SERVICE_PROTOCOL* Delay = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gDelayServiceProtocolGuid, nullptr, reinterpret_cast<void**>(&Delay)))) {
    return nullptr;
  }
  return Delay;
}

// Draws the warning, the rule and the key hint in the dialog body, then offers "OK" and "Cancel"
// with the second selected at first. The answer is ChooseOption's, and ConfirmErase takes 0 as
// going on.
UINTN WarningScreen(const CHAR16* Warning) {
  FillArea(19, 10, 60, 9, ATTR_BODY);
  PrintWrapped(19, 10, 60, ATTR_TEXT, Warning);
  FillArea(24, 17, 33, 1, ATTR_BODY);
  DrawRule(19, 15, 60, ATTR_RULE);
  PrintWrapped(22, 18, 60, ATTR_HINT, kHint);
  return ChooseOption(19, 16, u"OK", u"Cancel", 1);
}

// Title, frame, body and identity bar shared by the notice and the question.
void NoticeFrame() {
  if (gST->ConOut != nullptr) {
    gST->ConOut->SetAttribute(gST->ConOut, ATTR_NORMAL);
  }
  // Asks for a mode of at least 100 columns by 31 rows, as the unlock prompt does, so that the
  // fixed coordinates below fit.
  EnterDialogMode(FindTextMode(100, 31), 0);
  const CHAR16* Title = DialogTitle();
  // Centres the title on column 49: a 20-character title starts at column 39.
  PrintAt(49 - StrLen(Title) / 2, 8, ATTR_NORMAL, Title);
  DrawFrame(16, 7, 66, 16, ATTR_NORMAL);
  FillArea(19, 10, 60, 10, ATTR_BODY);
  FillArea(19, 19, 60, 1, ATTR_BROWN_BAR);
  // The product and vendor names are printed only when the vendor check passes; otherwise the bar
  // stays empty.
  if (VendorIsOrvo()) {
    PrintAt(19, 19, ATTR_BROWN_BAR, ProductName());
    PrintAt(79 - StrLen(VendorName()), 19, ATTR_BROWN_BAR, VendorName());
  }
}

}  // namespace

// Info is not used. Any answer from ConfirmErase other than 1 goes on to the erase. A cancel is
// reported as "can't unlock" and answered with EFI_ABORTED, which UnlockPrompt turns into
// EFI_SUCCESS.
EFI_STATUS RecoveryErase(UINT64 DriveIndex, DRIVE_INFO_STORAGE* /*Info*/, CHAR8* Text, UINT64 State) {
  if (ConfirmErase() == 1) {
    ReportFailure(MESSAGE_CANT_UNLOCK, State);
    return EFI_ABORTED;
  }
  // A refused recovery password returns EFI_NOT_FOUND to UnlockPrompt's attempt loop before any
  // progress screen is drawn.
  if (EFI_ERROR(SendDriveRequest(DriveIndex, DrivePasswordRecoveryUnlock, Text))) {
    return EFI_NOT_FOUND;
  }
  UINT64 Estimate = 0;
  ERASE_QUERY EstimateQuery = {ERASE_INFO_ESTIMATE, &Estimate};
  if (EFI_ERROR(SendDriveRequest(DriveIndex, DrivePasswordGetEraseStatus, &EstimateQuery))) {
    Estimate = 0;
  }
  // A reported estimate of 10 gives 2 * 10 + 5 = 25 minutes on screen. An estimate of 0, whether
  // reported or set after a failed query, gives 50.
  UINT64 Minutes = Estimate != 0 ? 2 * Estimate + 5 : kMinutesWithoutEstimate;
  ShowProgressFrame(u"Secure erase is in progress...");
  UINT64 Running = 0;
  for (;;) {
    ERASE_QUERY RunningQuery = {ERASE_INFO_RUNNING, &Running};
    // The status is not checked; the loop ends only when Running reads 0.
    SendDriveRequest(DriveIndex, DrivePasswordGetEraseStatus, &RunningQuery);
    if (Running == 0) {
      break;
    }
    ProgressTick(&Minutes);
    // Example: starting from 25, the 25th tick brings the count to 0, and it is set back to 5.
    if (Minutes == 0) {
      Minutes = kMinutesAfterOverrun;
    }
  }
  ShowMessageBox(MESSAGE_ERASE_DONE, DRIVE_STATE_SHUTDOWN_ON_FAILURE);
  RequestShutdown();  // the box above ends in a shutdown; this is never reached
}

// Shows two screens in turn. Cancelling the first returns 1 without showing the second; the
// second's answer is returned as it stands.
UINTN ConfirmErase() {
  if (WarningScreen(kRecoveryWarning) != 0) {
    return 1;
  }
  return WarningScreen(kGeneralWarning);
}

void ShowProgressFrame(const CHAR16* Title) {
  FillArea(19, 10, 60, 9, ATTR_BODY);
  PrintAt(29, 13, ATTR_TEXT, Title);
  FillArea(24, 17, 33, 1, ATTR_BODY);
  DrawRule(19, 15, 60, ATTR_RULE);
  PrintAt(24, 17, ATTR_TEXT, u"Please wait ....");
}

// Without the delay service the tick returns at once: it draws nothing and leaves the count as it
// is, so the erase loop then polls without pause.
void ProgressTick(UINT64* Minutes) {
  DELAY_SERVICE_PROTOCOL* Delay = LocateDelay();
  if (Delay == nullptr) {
    return;
  }
  // Twelve characters hold the ten decimal digits of any UINT32 plus the terminator; the count is
  // cast to UINT32 first.
  CHAR8 Digits[12];
  ToDecimal(static_cast<UINT32>(*Minutes), Digits);
  CHAR16 Number[12];
  AsciiToUnicodeCopy(Number, Digits);
  FillArea(19, 17, 63, 1, ATTR_BODY);
  PrintAt(24, 17, ATTR_TEXT, u"Estimated time left:");
  PrintAt(44, 17, ATTR_NORMAL, Number);
  PrintAt(48, 17, ATTR_TEXT, u"minutes");
  const CHAR16 Block[] = {u'\u2591', 0};
  for (UINTN Index = 0; Index < kProgressBlocks; ++Index) {
    PrintAt(19 + Index, 18, ATTR_BLUE_BAR, Block);
    Delay->Delay(kOneSecondMs);
  }
  FillArea(19, 18, 60, 1, ATTR_BODY);
  Delay->Delay(kOneSecondMs);
  *Minutes -= 1;
}

// When the delay service exists, the notice stays on screen for 7000 ms; then the text mode is put
// back.
void ShowJumperNotice() {
  NoticeFrame();
  PrintWrapped(20, 12, 58, ATTR_TEXT, kJumperNotice);
  if (DELAY_SERVICE_PROTOCOL* Delay = LocateDelay()) {
    Delay->Delay(kJumperNoticeMs);
  }
  RestoreTextMode();
}

// Returns ChooseOption's answer for "Modify" or "Ignore", with "Ignore" selected at first. The
// text mode is put back before returning.
UINTN AskPendingChange() {
  NoticeFrame();
  DrawRule(19, 15, 60, ATTR_RULE);
  PrintWrapped(19, 11, 60, ATTR_TEXT, kPendingChange);
  PrintAt(22, 18, ATTR_HINT, kHint);
  const UINTN Answer = ChooseOption(19, 16, u"Modify", u"Ignore", 1);
  RestoreTextMode();
  return Answer;
}
