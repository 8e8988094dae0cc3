// Console toolkit: text modes, areas, frames, wrapped text, the two-option chooser and the key wait.
#include <Library/EfiDriverLib.h>

#include "DriveLockUi.h"

// Null when the console input handle lacks the extended protocol; WaitForKey then returns
// EFI_NOT_READY at once.
EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* TextInEx = nullptr;
// Its Waiting field is 1 only while WaitForKey is waiting.
KEY_WAIT_FLAG_PROTOCOL* KeyWaitFlag = nullptr;
// -1 means no mode is saved, and RestoreTextMode then leaves the mode alone.
INT32 SavedMode = -1;
// Set to 1 when the requested dialog mode is in effect or no console exists, and to 0 after a
// fallback.
UINT8 LargeLayout = 0;

namespace {

// Areas are clipped to the first 79 columns and 23 rows.
constexpr UINTN kClipColumn = 79;
constexpr UINTN kClipRow = 23;
// 80 characters hold the widest clipped line, 79, plus its terminator.
constexpr UINTN kLineBufferChars = 80;
// Word holds at most 100 characters of a word plus the trailing space and the terminator.
constexpr UINTN kWordBufferChars = 101;
// The chooser gives up waiting after ten minutes without a key and keeps the preselected answer.
constexpr UINTN kChooserIdlePasses = 3600;

EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* Out() { return gST != nullptr ? gST->ConOut : nullptr; }

// Width x Character, terminated, in pool memory of 2 x Width + 12 bytes; null when the pool is empty.
CHAR16* RepeatLine(UINTN Width, CHAR16 Character) {
  // The zeroed pool puts the terminator at index Width; the 12 spare bytes leave room for
  // DrawFrame to terminate at Last + 1 even when Width is 0 or 1.
  CHAR16* Line = static_cast<CHAR16*>(DriverLibAllocateZeroPool(2 * Width + 12));
  if (Line != nullptr) {
    for (UINTN Index = 0; Index < Width; ++Index) {
      Line[Index] = Character;
    }
  }
  return Line;
}

}  // namespace

void BindKeyboard() {
  void* Interface = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(gST->ConsoleInHandle, &gEfiSimpleTextInputExProtocolGuid, &Interface))) {
    Interface = nullptr;
  }
  TextInEx = static_cast<EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL*>(Interface);
}

// Returns the lowest-numbered mode with at least the given size. When none fits it returns
// MaxMode, which is not a valid mode, so passing it to EnterDialogMode makes SetMode fail and the
// fallback mode is used.
UINTN FindTextMode(UINTN MinColumns, UINTN MinRows) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* Console = Out();
  if (Console == nullptr || Console->Mode == nullptr) {
    return 0;
  }
  const UINTN MaxMode = static_cast<UINTN>(Console->Mode->MaxMode);
  for (UINTN Mode = 0; Mode < MaxMode; ++Mode) {
    UINTN Columns = 0;
    UINTN Rows = 0;
    if (!EFI_ERROR(Console->QueryMode(Console, Mode, &Columns, &Rows)) && Columns >= MinColumns && Rows >= MinRows) {
      return Mode;
    }
  }
  return MaxMode;
}

UINT8 EnterDialogMode(UINTN Mode, UINTN FallbackMode) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* Console = Out();
  LargeLayout = 1;
  if (Console == nullptr || Console->Mode == nullptr) {
    return LargeLayout;
  }
  // Saved before any switch so that RestoreTextMode can return to it.
  SavedMode = Console->Mode->Mode;
  if (Mode != static_cast<UINTN>(Console->Mode->Mode)) {
    if (EFI_ERROR(Console->SetMode(Console, Mode))) {
      LargeLayout = 0;
      Console->SetMode(Console, FallbackMode);
    }
  }
  Console->ClearScreen(Console);
  return LargeLayout;
}

void RestoreTextMode() {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* Console = Out();
  // The mode is switched back only when one was saved and differs from the current one; the screen
  // is reset either way.
  if (Console != nullptr && Console->Mode != nullptr && SavedMode >= 0 && SavedMode != Console->Mode->Mode) {
    Console->SetMode(Console, static_cast<UINTN>(SavedMode));
  }
  ResetScreen();
  SavedMode = -1;
}

void ResetScreen() {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* Console = Out();
  if (Console == nullptr) {
    return;
  }
  Console->SetAttribute(Console, ATTR_NORMAL);
  Console->EnableCursor(Console, FALSE);
  Console->ClearScreen(Console);
}

// Clips to columns below 79 and rows below 23. Example: Col 70 with Width 20 gives Width 9,
// covering columns 70 to 78; Row 20 with Height 5 fills rows 20 to 22; a Col of 79 or more draws
// nothing.
void FillArea(UINTN Col, UINTN Row, UINTN Width, UINTN Height, UINTN Attr) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* Console = Out();
  if (Console == nullptr || Col >= kClipColumn) {
    return;
  }
  if (Col + Width >= kClipColumn + 1) {
    Width = kClipColumn - Col;
  }
  CHAR16 Line[kLineBufferChars];
  for (UINTN Index = 0; Index < Width; ++Index) {
    Line[Index] = u' ';
  }
  Line[Width] = 0;
  const UINTN LastRow = Row + Height < kClipRow ? Row + Height : kClipRow;
  Console->SetAttribute(Console, Attr);
  for (UINTN Current = Row; Current < LastRow; ++Current) {
    Console->SetCursorPosition(Console, Col, Current);
    Console->OutputString(Console, Line);
  }
}

void PrintAt(UINTN Col, UINTN Row, UINTN Attr, const CHAR16* Text) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* Console = Out();
  if (Console == nullptr) {
    return;
  }
  Console->SetAttribute(Console, Attr);
  Console->SetCursorPosition(Console, Col, Row);
  Console->OutputString(Console, Text);
}

void DrawFrame(UINTN Col, UINTN Row, UINTN Width, UINTN Height, UINTN Attr) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* Console = Out();
  CHAR16* Line = RepeatLine(Width, u'\u2550');
  if (Line == nullptr || Console == nullptr) {
    DriverLibFreePool(Line);
    return;
  }
  // Example: Width 10 puts the corners at 0 and 9 and the terminator at 10. The bottom edge reuses
  // the top line with its corners swapped, and a Height of 2 draws no sides.
  const UINTN Last = Width <= 2 ? 1 : Width - 1;
  Line[0] = u'\u2554';
  Line[Last] = u'\u2557';
  Line[Last + 1] = 0;
  PrintAt(Col, Row, Attr, Line);
  Line[0] = u'\u255A';
  Line[Last] = u'\u255D';
  PrintAt(Col, Row + Height - 1, Attr, Line);
  const CHAR16 Side[] = {u'\u2551', 0};
  for (UINTN Current = Row + 1; Current + 1 < Row + Height; ++Current) {
    Console->SetCursorPosition(Console, Col, Current);
    Console->OutputString(Console, Side);
    Console->SetCursorPosition(Console, Col + Width - 1, Current);
    Console->OutputString(Console, Side);
  }
  DriverLibFreePool(Line);
}

void DrawRule(UINTN Col, UINTN Row, UINTN Width, UINTN Attr) {
  CHAR16* Line = RepeatLine(Width, u'\u2500');
  if (Line == nullptr) {
    return;
  }
  PrintAt(Col, Row, Attr, Line);
  DriverLibFreePool(Line);
}

// Words are split on single spaces, and each is printed followed by one space; a word starts a new
// row when Used + Length reaches Width. Example with Width 10 and "abc defg hi": abc leaves Used
// at 4 and defg leaves it at 9, then 9 + 2 >= 10 moves hi to the next row. A word of Width
// characters or more always moves to a new row, even at the start, and is printed whole.
void PrintWrapped(UINTN Col, UINTN Row, UINTN Width, UINTN Attr, const CHAR16* Text) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* Console = Out();
  if (Console == nullptr || Text == nullptr) {
    return;
  }
  Console->SetAttribute(Console, Attr);
  UINTN Used = 0;
  UINTN X = Col;
  UINTN Y = Row;
  UINTN Position = 0;
  while (Text[Position] != 0) {
    CHAR16 Word[kWordBufferChars + 1];
    UINTN Length = 0;
    while (Text[Position] != 0 && Text[Position] != u' ') {
      if (Length < kWordBufferChars - 1) {  // longer words are cut, never written past the buffer
        Word[Length++] = Text[Position];
      }
      ++Position;
    }
    if (Length == 0) {
      break;  // two spaces in a row, or a space at the end
    }
    if (Text[Position] == u' ') {
      ++Position;
    }
    if (Used + Length >= Width) {
      ++Y;
      X = Col;
      Used = 0;
    }
    Word[Length] = u' ';
    Word[Length + 1] = 0;
    Console->SetCursorPosition(Console, X, Y);
    Console->OutputString(Console, Word);
    X += Length + 1;
    Used += Length + 1;
  }
}

// The markers sit one column outside the text that ChooseOption prints at Col + 2. With TextLength
// 3 they land at Col and Col + 6, the ends of its filled area.
void DrawMarkers(UINTN Col, UINTN Row, UINTN TextLength, UINTN Attr, BOOLEAN Shown) {
  const CHAR16 Left[] = {Shown ? u'\u25C4' : u' ', 0};
  const CHAR16 Right[] = {Shown ? u'\u25BA' : u' ', 0};
  PrintAt(Col, Row, Attr, Left);
  PrintAt(Col + TextLength + 3, Row, Attr, Right);
}

// Returns 0 for First or 1 for Second when Enter is pressed, or Initial when it gives up. Each
// pass waits up to BLINK_TIMEOUT and redraws the selected markers with the blink toggled. Arrow
// keys move the selection, erasing the old markers at once, while the new ones appear on the next
// pass.
UINTN ChooseOption(UINTN Col, UINTN Row, const CHAR16* First, const CHAR16* Second, UINTN Initial) {
  const UINTN FirstLength = StrLen(First);
  const UINTN SecondLength = StrLen(Second);
  const UINTN X1 = Col + 15;
  const UINTN X2 = Col + 24 + FirstLength;
  FillArea(X1, Row, FirstLength + 4, 1, ATTR_NORMAL);
  FillArea(X2, Row, SecondLength + 4, 1, ATTR_NORMAL);
  PrintAt(X1 + 2, Row, ATTR_NORMAL, First);
  PrintAt(X2 + 2, Row, ATTR_NORMAL, Second);

  UINTN Selection = Initial;
  BOOLEAN Blink = TRUE;
  UINTN IdlePasses = 0;
  for (;;) {
    EFI_KEY_DATA Key = {};
    const EFI_STATUS Status = WaitForKey(&Key, BLINK_TIMEOUT);
    if (Selection == 0) {
      DrawMarkers(X1, Row, FirstLength, ATTR_NORMAL, Blink);
    } else {
      DrawMarkers(X2, Row, SecondLength, ATTR_NORMAL, Blink);
    }
    Blink = Blink ? FALSE : TRUE;
    // Without a keyboard, or after ten minutes without a key, the preselected answer stands: a
    // question nobody can answer must not hold up the boot.
    if (Status == EFI_NOT_READY && TextInEx == nullptr) {
      return Initial;
    }
    if (EFI_ERROR(Status)) {
      if (++IdlePasses >= kChooserIdlePasses) {
        return Initial;
      }
      continue;
    }
    IdlePasses = 0;
    if (Key.Key.UnicodeChar == u'\r') {
      return Selection;
    }
    if ((Key.Key.ScanCode == SCAN_UP || Key.Key.ScanCode == SCAN_LEFT) && Selection == 1) {
      DrawMarkers(X2, Row, SecondLength, ATTR_NORMAL, FALSE);
      Selection = 0;
    } else if ((Key.Key.ScanCode == SCAN_DOWN || Key.Key.ScanCode == SCAN_RIGHT) && Selection == 0) {
      DrawMarkers(X1, Row, FirstLength, ATTR_NORMAL, FALSE);
      Selection = 1;
    }
  }
}

// Polls the events in order, then the optional timer, until one is signalled; Timeout is in 100 ns
// units, as SetTimer takes it. A zero Count needs a Timeout, and a zero Timeout polls without end.
// Index names the signalled event, or is Count on timeout or timer failure, since the scan ran
// past every event.
EFI_STATUS WaitForEvents(UINTN Count, EFI_EVENT* Events, UINT64 Timeout, UINTN* Index) {
  if (Index == nullptr || (Count != 0 && Events == nullptr) || (Count == 0 && Timeout == 0)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_EVENT Timer = nullptr;
  if (Timeout != 0) {
    EFI_STATUS Status = gBS->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &Timer);
    if (!EFI_ERROR(Status)) {
      Status = gBS->SetTimer(Timer, TimerRelative, Timeout);
    }
    if (EFI_ERROR(Status)) {
      if (Timer != nullptr) {
        gBS->CloseEvent(Timer);
      }
      *Index = Count;
      return Status;
    }
  }
  EFI_STATUS Status = EFI_NOT_READY;
  UINTN Position = 0;
  BOOLEAN TimerEnded = FALSE;
  while (Status == EFI_NOT_READY) {
    for (Position = 0; Position < Count; ++Position) {
      Status = gBS->CheckEvent(Events[Position]);
      if (Status != EFI_NOT_READY) {
        break;
      }
    }
    if (Status == EFI_NOT_READY && Timer != nullptr) {
      Status = gBS->CheckEvent(Timer);
      TimerEnded = Status != EFI_NOT_READY;
    }
  }
  if (Timer != nullptr) {
    gBS->CloseEvent(Timer);
  }
  *Index = Position;
  if (TimerEnded) {
    return EFI_ERROR(Status) ? Status : EFI_TIMEOUT;
  }
  return Status;
}

// Raising to TPL_HIGH_LEVEL and restoring to TPL_APPLICATION drops the level so that timer and key
// events can be signalled while polling; a higher caller level is raised back afterwards. A key is
// read only when its event fired, so a timeout returns EFI_TIMEOUT without reading.
EFI_STATUS WaitForKey(EFI_KEY_DATA* KeyData, UINT64 Timeout) {
  if (TextInEx == nullptr) {
    return EFI_NOT_READY;
  }
  if (KeyWaitFlag != nullptr) {
    KeyWaitFlag->Waiting = 1;
  }
  const EFI_TPL Old = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  gBS->RestoreTPL(TPL_APPLICATION);
  EFI_EVENT KeyEvent = TextInEx->WaitForKeyEx;
  UINTN Index = 0;
  EFI_STATUS Status = WaitForEvents(1, &KeyEvent, Timeout, &Index);
  if (Old > TPL_APPLICATION) {
    gBS->RaiseTPL(Old);
  }
  if (!EFI_ERROR(Status)) {
    Status = TextInEx->ReadKeyStrokeEx(TextInEx, KeyData);
  }
  if (KeyWaitFlag != nullptr) {
    KeyWaitFlag->Waiting = 0;
  }
  return Status;
}

// Buffer needs 11 bytes for the largest value. Example: 305 is built as 5, 0, 3 and copied back
// reversed; 0 still gives "0" because the loop runs at least once.
void ToDecimal(UINT32 Value, CHAR8* Buffer) {
  CHAR8 Reversed[10];
  UINTN Count = 0;
  do {
    Reversed[Count++] = static_cast<CHAR8>('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  for (UINTN Index = 0; Index < Count; ++Index) {
    Buffer[Index] = Reversed[Count - 1 - Index];
  }
  Buffer[Count] = 0;
}
