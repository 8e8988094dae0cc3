// The unlock prompt: the password dialog for a locked drive, its attempts and the companion unlock.
#include <Library/EfiDriverLib.h>

#include "DriveLockUi.h"

namespace {

// These are the dialog body's origin in the large layout (LargeLayout set) and in the small one.
// The frame, title, notice and field are all placed from this origin.
constexpr UINTN kLargeCol0 = 19;
constexpr UINTN kLargeRow0 = 10;
constexpr UINTN kSmallCol0 = 9;
constexpr UINTN kSmallRow0 = 7;
// This is the width of the password field; an echo of at most 32 stars plus a trailing space also
// fits in it.
constexpr UINTN kFieldWidth = 33;
// Stall takes microseconds, so this is 0.2 s before each attempt.
constexpr UINTN kStallBeforeAttempt = 200000;
// Companion lookups need only the class and position, so their description buffer holds just two
// CHAR16.
constexpr UINTN kCompanionDescriptionSize = 4;

// This buffer is shared by every UnlockPrompt call and is cleared before each drive's information
// is read into it.
CHAR16 Description[DESCRIPTION_BUFFER_SIZE / sizeof(CHAR16)];

// Reads a one-byte platform setting and answers FALSE when the store reports an error.
BOOLEAN ReadByteSetting(SETTING_STORE_PROTOCOL* Store, UINT32 Id, UINT8* Value) {
  UINTN Size = 1;
  return !EFI_ERROR(Store->GetSetting(Store, Id, &gPlatformSettingsGuid, &Size, Value));
}

BOOLEAN IsClassA(const DRIVE_INFO_STORAGE* Info) { return CompareGuid(&Info->ClassGuid, &gDriveClassAGuid); }

// One "*" per character of the text and a space after the last, at the field.
void WriteEcho(UINTN Col, UINTN Row, UINTN Length) {
  // The buffer holds 34 characters: at most 32 stars, the space and the terminator. Example:
  // Length 3 prints "*** ", and the space erases the star left over after a backspace.
  CHAR16 Echo[kFieldWidth + 1];
  UINTN Index = 0;
  for (; Index < Length && Index < PASSWORD_MAX_LENGTH; ++Index) {
    Echo[Index] = u'*';
  }
  Echo[Index++] = u' ';
  Echo[Index] = 0;
  PrintAt(Col, Row, ATTR_NORMAL, Echo);
}

// Does nothing when there is no console output.
void ShowFieldCursor(UINTN Col, UINTN Row) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* Console = gST->ConOut;
  if (Console == nullptr) {
    return;
  }
  Console->SetAttribute(Console, ATTR_NORMAL);
  Console->SetCursorPosition(Console, Col, Row);
  Console->EnableCursor(Console, TRUE);
}

}  // namespace

// Store stays null when the setting service is missing; PromptSkipped and UnlockCompanion then do
// nothing.
EFI_STATUS UnlockPrompt(UINT64 DriveIndex) {
  SETTING_STORE_PROTOCOL* Store = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gSettingStoreProtocolGuid, nullptr, reinterpret_cast<void**>(&Store)))) {
    Store = nullptr;
  }
  DRIVE_INFO_STORAGE Info;
  SetMem(Description, sizeof(Description), 0);
  PrepareDriveInfo(&Info, Description, sizeof(Description));
  SendDriveRequest(DriveIndex, DrivePasswordGetDriveInfo, &Info.Info);
  // The description is shown as text: it ends within its buffer whatever the service wrote.
  Description[sizeof(Description) / sizeof(CHAR16) - 1] = 0;

  UINT64 State = 0;
  // A failed state read counts as state 0, which means "not locked", so the call returns that
  // error status without prompting.
  EFI_STATUS Status = SendDriveRequest(DriveIndex, DrivePasswordGetDriveState, &State);
  if (EFI_ERROR(Status)) {
    State = 0;
  }
  // The jumper notice needs a class A drive at position 0 with the jumper-removed flag set; it is
  // shown even when the drive is not locked.
  if ((State & DRIVE_STATE_JUMPER_REMOVED) != 0 && IsClassA(&Info) && Info.Position == 0) {
    ShowJumperNotice();
  }
  if ((State & DRIVE_STATE_LOCKED) == 0) {
    return Status;
  }
  // Password keeps the last accepted password across calls, so a later drive with the same
  // password unlocks without a prompt.
  if (Password[0] != 0 && !EFI_ERROR(SendDriveRequest(DriveIndex, DrivePasswordUnlockDrive, Password))) {
    return EFI_SUCCESS;
  }
  // A skipped prompt reports success while the drive is still locked.
  if (PromptSkipped(Store)) {
    return EFI_SUCCESS;
  }
  if (gST->ConOut != nullptr) {
    gST->ConOut->SetAttribute(gST->ConOut, ATTR_NORMAL);
  }
  EnterDialogMode(FindTextMode(100, 31), 0);

  EFI_STATUS Result = EFI_NOT_READY;
  // With no attempts allowed, the user sees the retry-exceeded message at once and the call
  // returns EFI_NOT_READY.
  if (Info.AttemptLimit == 0) {
    ReportFailure(MESSAGE_RETRY_EXCEEDED, State);
    RestoreTextMode();
    return Result;
  }
  for (UINT64 Attempt = 0; Attempt < Info.AttemptLimit; ++Attempt) {
    WipePassword();
    // RaiseTPL returns the old level, so this pair only learns the caller's level. The stall then
    // runs at TPL_APPLICATION, and the level goes back up afterwards if the caller ran higher.
    const EFI_TPL Old = gBS->RaiseTPL(TPL_HIGH_LEVEL);
    gBS->RestoreTPL(TPL_APPLICATION);
    gBS->Stall(kStallBeforeAttempt);
    if (Old > TPL_APPLICATION) {
      gBS->RaiseTPL(Old);
    }
    AnnouncePhase(&gPromptPhaseGuid);
    // The keyboard is bound on the first attempt that finds none. Without a keyboard, the dialog
    // halts the machine.
    if (TextInEx == nullptr) {
      BindKeyboard();
    }
    if (TextInEx != nullptr) {
      TextInEx->Reset(TextInEx, FALSE);
    }
    // Any attempt number above 0 makes the dialog show the "Invalid password" notice.
    const UINTN Answer = PromptDialog(&Info, Password, static_cast<UINTN>(Attempt), DRIVE_PASSWORD_BUFFER_SIZE,
                                      TextInEx != nullptr ? TRUE : FALSE);
    if (Answer == ANSWER_ESC) {
      ReportFailure(MESSAGE_ESC, State);
      RestoreTextMode();
      return EFI_NOT_READY;
    }
    // An empty entry uses up an attempt without sending a request to the drive.
    if (Password[0] == 0) {
      Result = EFI_NOT_READY;
      continue;
    }
    // After Ctrl+Enter the text is taken as a recovery password. On drives whose state says
    // recovery erases data, the erase path with its warnings runs; otherwise the text goes to the
    // service's recovery unlock.
    if (Answer == ANSWER_RECOVERY && (State & DRIVE_STATE_RECOVERY_ERASES) != 0) {
      Result = RecoveryErase(DriveIndex, &Info, Password, State);
      if (Result == EFI_ABORTED) {
        RestoreTextMode();
        return EFI_SUCCESS;
      }
    } else if (Answer == ANSWER_RECOVERY) {
      Result = SendDriveRequest(DriveIndex, DrivePasswordRecoveryUnlock, Password);
    } else {
      Result = SendDriveRequest(DriveIndex, DrivePasswordUnlockDrive, Password);
    }
    // Only a class A drive is measured and has its companion unlocked with the same password.
    if (Result == EFI_SUCCESS) {
      if (IsClassA(&Info)) {
        MeasureUnlockEvent();
        UnlockCompanion(Password, Store);
      }
      RestoreTextMode();
      return EFI_SUCCESS;
    }
  }
  // Result holds the last attempt's status; when it is an error after the loop, the retry-exceeded
  // message is shown.
  if (EFI_ERROR(Result)) {
    ReportFailure(MESSAGE_RETRY_EXCEEDED, State);
  }
  RestoreTextMode();
  return Result;
}

// The prompt is skipped only when the store exists, the suppress setting reads nonzero and the
// policy setting reads a value other than 1. Any failed read keeps the prompt.
BOOLEAN PromptSkipped(SETTING_STORE_PROTOCOL* Store) {
  if (Store == nullptr) {
    return FALSE;
  }
  UINT8 Enabled = 0;
  if (!ReadByteSetting(Store, SETTING_SUPPRESS_ENABLE, &Enabled) || Enabled == 0) {
    return FALSE;
  }
  UINT8 Policy = 0;
  if (!ReadByteSetting(Store, SETTING_PROMPT_POLICY, &Policy)) {
    return FALSE;
  }
  return Policy != 1 ? TRUE : FALSE;
}

// Unlocks the first class A drive found at position 1 with the password just accepted. A refusal
// is recorded by setting the companion-failed setting to 1. The search stops at the first drive
// whose information can't be read.
void UnlockCompanion(const CHAR8* Text, SETTING_STORE_PROTOCOL* Store) {
  if (Store == nullptr) {
    return;
  }
  UINT8 Enabled = 0;
  if (!ReadByteSetting(Store, SETTING_COMPANION_UNLOCK, &Enabled) || Enabled == 0) {
    return;
  }
  UINT64 Count = 0;
  if (EFI_ERROR(SendDriveRequest(0, DrivePasswordGetDriveCount, &Count)) || Count == 0) {
    return;
  }
  for (UINT64 Index = 0; Index < Count; ++Index) {
    // The buffer is zeroed each round, and PrepareDriveInfo is given its 4-byte size.
    CHAR16 Small[kCompanionDescriptionSize / sizeof(CHAR16)] = {};
    DRIVE_INFO_STORAGE Info;
    PrepareDriveInfo(&Info, Small, sizeof(Small));
    if (EFI_ERROR(SendDriveRequest(Index, DrivePasswordGetDriveInfo, &Info.Info))) {
      return;
    }
    if (IsClassA(&Info) && Info.Position == 1) {
      if (EFI_ERROR(SendDriveRequest(Index, DrivePasswordUnlockDrive, const_cast<CHAR8*>(Text)))) {
        UINT8 Failed = 1;
        Store->SetSetting(Store, SETTING_COMPANION_FAILED, &gPlatformSettingsGuid, 1, &Failed);
      }
      return;
    }
  }
}

UINTN PromptDialog(DRIVE_INFO_STORAGE* Info, CHAR8* Text, UINTN Attempt, UINTN MaxLength, BOOLEAN Keyboard) {
  // Both flags are cleared here and one is set again below: class B sets ClassBShown, and any
  // other class sets ClassAShown.
  ClassAShown = 0;
  ClassBShown = 0;
  const UINTN Col0 = LargeLayout ? kLargeCol0 : kSmallCol0;
  const UINTN Row0 = LargeLayout ? kLargeRow0 : kSmallRow0;
  const CHAR16* Title = DialogTitle();
  // Centres the title over the 60-column body. In the large layout, a 20-character title starts at
  // 19 + 30 - 10 = 39.
  PrintAt(Col0 + 30 - StrLen(Title) / 2, Row0 - 2, ATTR_NORMAL, Title);
  // The frame encloses the body with a 3-cell margin, 66 cells wide and 16 high.
  DrawFrame(Col0 - 3, Row0 - 3, 66, 16, ATTR_NORMAL);
  FillArea(Col0, Row0, 60, 10, ATTR_BODY);
  // A missing keyboard takes precedence over the invalid-password notice; both use the same row.
  if (!Keyboard) {
    PrintWrapped(Col0 + 6, Row0 + 6, 60, ATTR_WARNING, u"Please connect keyboard and reboot ");
  } else if (Attempt != 0) {
    PrintWrapped(Col0 + 6, Row0 + 6, 60, ATTR_WARNING, u"Invalid password. Try again ");
  }
  UINTN Bar = ATTR_BLUE_BAR;
  if (CompareGuid(&Info->ClassGuid, &gDriveClassBGuid)) {
    Bar = ATTR_BROWN_BAR;
    ClassBShown = 1;
  } else {
    ClassAShown = 1;
  }
  // The bar is blue for class A and unknown classes and brown for class B.
  FillArea(Col0, Row0 + 9, 60, 1, Bar);
  if (VendorIsOrvo()) {
    PrintAt(Col0, Row0 + 9, Bar, ProductName());
    PrintAt(Col0 + 60 - StrLen(VendorName()), Row0 + 9, Bar, VendorName());
  }
  DrawRule(Col0, Row0 + 5, 60, ATTR_RULE);
  PrintWrapped(Col0, Row0 + 1, 60, ATTR_TEXT, Info->Info.Description);
  if (!Keyboard) {
    // Nothing can be typed: the machine waits here for a reset, with no password left in memory.
    WipePassword();
    HaltConsole();
  }
  // The field sits 14 columns right of and 7 rows below the body origin, just under the notice row
  // at Row0 + 6.
  const UINTN Answer = PasswordField(Col0 + 14, Row0 + 7, Text, Attempt, MaxLength);
  if (Answer == ANSWER_ENTER || Answer == ANSWER_RECOVERY) {
    PrintWrapped(Col0 + 6, Row0 + 6, 60, ATTR_TEXT, u"Validating .... ");
  }
  return Answer;
}

// Edits Text in place around an insertion cursor and echoes stars. It returns ANSWER_ESC,
// ANSWER_ENTER, or ANSWER_RECOVERY when Ctrl is held on Enter. Text is zeroed for MaxLength bytes
// first, so whatever was typed before is gone.
UINTN PasswordField(UINTN Col, UINTN Row, CHAR8* Text, UINTN Attempt, UINTN MaxLength) {
  FillArea(Col, Row, kFieldWidth, 1, ATTR_NORMAL);
  ShowFieldCursor(Col, Row);
  SetMem(Text, MaxLength, 0);
  UINTN Length = 0;
  UINTN Cursor = 0;
  for (;;) {
    EFI_KEY_DATA Key = {};
    // 6000000000 units of 100 ns is 600 s, so ten minutes without a key shows the attention box
    // and empties the field.
    const EFI_STATUS Status = WaitForKey(&Key, INACTIVITY_TIMEOUT);
    if (Attempt != 0) {
      // The notice sits six columns and one row above the field's start, in either layout.
      FillArea(Col - 8, Row - 1, kFieldWidth, 1, ATTR_BODY);
      Attempt = 0;
      ShowFieldCursor(Col, Row);
    }
    if (Status == EFI_TIMEOUT) {
      ShowMessageBox(MESSAGE_ATTENTION, MESSAGE_INACTIVITY);
      SetMem(Text, MaxLength, 0);
      Length = 0;
      Cursor = 0;
      FillArea(21, 16, 33, 2, ATTR_BODY);
      FillArea(Col, Row, kFieldWidth, 1, ATTR_NORMAL);
      ShowFieldCursor(Col, Row);
      continue;
    }
    if (EFI_ERROR(Status)) {
      continue;
    }
    const UINT16 Scan = Key.Key.ScanCode;
    const CHAR16 Character = Key.Key.UnicodeChar;
    if (Scan == SCAN_ESC && Character == 0) {
      return ANSWER_ESC;
    }
    // Up and Left move the cursor one place left, and Down and Right one place right, never past
    // the end of the text.
    if (Scan == SCAN_UP || Scan == SCAN_LEFT) {
      if (Cursor > 0) {
        --Cursor;
      }
      ShowFieldCursor(Col + Cursor, Row);
      continue;
    }
    if (Scan == SCAN_DOWN || Scan == SCAN_RIGHT) {
      if (Cursor < Length) {
        ++Cursor;
      }
      ShowFieldCursor(Col + Cursor, Row);
      continue;
    }
    if (Character == u'\r') {
      const UINT32 Shift = Key.KeyState.KeyShiftState;
      return (Shift & (EFI_RIGHT_CONTROL_PRESSED | EFI_LEFT_CONTROL_PRESSED)) != 0 ? ANSWER_RECOVERY : ANSWER_ENTER;
    }
    // Backspace deletes the character before the cursor. Example: "abc" with Cursor 2 becomes
    // "ac", with Length 2 and Cursor 1.
    if (Character == u'\b') {
      if (Cursor > 0) {
        for (UINTN Index = Cursor - 1; Index + 1 < Length; ++Index) {
          Text[Index] = Text[Index + 1];
        }
        Text[--Length] = 0;
        --Cursor;
        WriteEcho(Col, Row, Length);
        ShowFieldCursor(Col + Cursor, Row);
      }
      continue;
    }
    // Only the low byte of the character is kept. Bytes 30 through 126 are accepted while fewer
    // than 32 have been typed and one byte of Text stays free for the terminator.
    const UINT8 Byte = static_cast<UINT8>(Character & 0xFF);
    if (Byte >= 30 && Byte <= 126 && Length < PASSWORD_MAX_LENGTH && Length + 1 < MaxLength) {
      // Inserts at the cursor: "ac" with Cursor 1 and a typed "b" becomes "abc" with Cursor 2.
      for (UINTN Index = Length; Index > Cursor; --Index) {
        Text[Index] = Text[Index - 1];
      }
      Text[Cursor] = static_cast<CHAR8>(Byte);
      ++Length;
      ++Cursor;
      WriteEcho(Col, Row, Length);
      ShowFieldCursor(Col + Cursor, Row);
    }
  }
}
