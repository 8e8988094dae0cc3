/*
 * Serves the UEFI simple text output protocol over a TextScreen and records the screens shown when
 * its user waits. Each protocol function finds the current platform's console, refuses a This that
 * is not its protocol, works on the screen and then copies mode, attribute and cursor into the
 * Mode record. Settle skips the work when the screen's version is unchanged. Otherwise it lets the
 * screen bring last_ up to date and keeps each differing screen, up to a limit.
 */
#include "TextConsole.h"

#include <stdexcept>

#include "Core/BootServices.h"
#include "Core/Platform.h"
#include "Core/ProtocolDatabase.h"

namespace sim {
namespace {

TextConsole* ConsoleOf(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This) {
  // A This from another console, or a call made with no current platform, yields null, so the
  // member answers EFI_INVALID_PARAMETER.
  TextConsole* console = TextConsole::Current();
  return console != nullptr && This == console->Protocol() ? console : nullptr;
}

// Every member checks This, then works on the screen and brings the Mode record up to date.
template <class F>
EFI_STATUS With(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, F&& work) {
  TextConsole* console = ConsoleOf(This);
  if (console == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const EFI_STATUS status = work(console->Screen());
  console->SyncMode();
  return status;
}

EFI_STATUS EFIAPI Reset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, BOOLEAN /*ExtendedVerification*/) {
  return With(This, [](TextScreen& screen) {
    // The attribute is set first because SetMode clears the screen with the current attribute, so
    // the cleared cells take 0x07.
    screen.SetAttribute(0x07);
    screen.SetMode(0);
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, const CHAR16* String) {
  // Checked before With, so a null string leaves both the screen and the Mode record untouched.
  if (String == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return With(This, [&](TextScreen& screen) {
    screen.Output(String);
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI TestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, const CHAR16* String) {
  // Accepts any non-null string; nothing about its characters is checked.
  return ConsoleOf(This) != nullptr && String != nullptr ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI QueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN ModeNumber, UINTN* Columns, UINTN* Rows) {
  if (Columns == nullptr || Rows == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return With(This, [&](TextScreen& screen) {
    // Mode numbers index the screen's mode table; a number past its end gives EFI_UNSUPPORTED and
    // leaves both outputs unwritten.
    if (ModeNumber >= screen.Modes().size()) {
      return EFI_UNSUPPORTED;
    }
    *Columns = screen.Modes()[ModeNumber].columns;
    *Rows = screen.Modes()[ModeNumber].rows;
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI SetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN ModeNumber) {
  return With(This, [&](TextScreen& screen) { return screen.SetMode(ModeNumber); });
}

EFI_STATUS EFIAPI SetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN Attribute) {
  // Only bits 0–6 are accepted: 0x8F, for example, is refused before the screen is touched.
  if ((Attribute & ~UINTN{0x7F}) != 0) {
    return EFI_UNSUPPORTED;
  }
  return With(This, [&](TextScreen& screen) {
    screen.SetAttribute(static_cast<std::uint8_t>(Attribute));
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI ClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This) {
  return With(This, [](TextScreen& screen) {
    screen.Clear();
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI SetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN Column, UINTN Row) {
  return With(This, [&](TextScreen& screen) { return screen.SetCursor(Column, Row); });
}

EFI_STATUS EFIAPI EnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, BOOLEAN Visible) {
  return With(This, [&](TextScreen& screen) {
    screen.EnableCursor(Visible != 0);
    return EFI_SUCCESS;
  });
}

// The protocol and its Mode record share one pool block, so the protocol's Mode pointer refers
// into the same allocation.
struct ConsoleBlock {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL protocol;
  SIMPLE_TEXT_OUTPUT_MODE mode;
};

}  // namespace

TextConsole::TextConsole(Platform& platform, std::vector<TextMode> modes)
    : platform_(platform), screen_(std::move(modes)) {
  auto* block = static_cast<ConsoleBlock*>(
      platform.Memory().Allocate(MemoryRegion::BootPool, sizeof(ConsoleBlock), EfiBootServicesData));
  if (block == nullptr) {
    throw std::runtime_error("no pool for the text console");
  }
  // Initialised in the protocol's member order, ending with the pointer to the block's own Mode
  // record.
  block->protocol = {Reset,        OutputString, TestString,        QueryMode,    SetMode,
                     SetAttribute, ClearScreen,  SetCursorPosition, EnableCursor, &block->mode};
  protocol_ = &block->protocol;
  mode_ = &block->mode;
  SyncMode();
}

TextConsole& TextConsole::Install(Platform& platform, std::vector<TextMode> modes) {
  TextConsole& console = platform.Emplace<TextConsole>(platform, std::move(modes));
  EFI_HANDLE handle = nullptr;
  if (EFI_ERROR(
          platform.BootDatabase().Install(&handle, gEfiSimpleTextOutProtocolGuid, console.protocol_, "platform"))) {
    throw std::runtime_error("cannot install the text console");
  }
  EFI_SYSTEM_TABLE* table = platform.SystemTable();
  table->ConsoleOutHandle = handle;
  table->ConOut = console.protocol_;
  // ConOut and ConsoleOutHandle have changed, so the CRC in the table header is brought up to
  // date.
  UpdateTableCrc(table->Hdr);
  return console;
}

TextConsole* TextConsole::Current() {
  Platform* platform = Platform::CurrentOrNull();
  return platform != nullptr ? platform->Find<TextConsole>() : nullptr;
}

void TextConsole::SyncMode() {
  mode_->MaxMode = static_cast<INT32>(screen_.Modes().size());
  mode_->Mode = static_cast<INT32>(screen_.Mode());
  mode_->Attribute = screen_.Attribute();
  mode_->CursorColumn = static_cast<INT32>(screen_.CursorColumn());
  mode_->CursorRow = static_cast<INT32>(screen_.CursorRow());
  mode_->CursorVisible = screen_.CursorVisible() ? TRUE : FALSE;
}

void TextConsole::Settle() {
  // An unchanged version means nothing shown has changed since the last settle. settledVersion_
  // starts at ~0, so the first call goes on.
  if (screen_.Version() == settledVersion_) {
    return;
  }
  settledVersion_ = screen_.Version();
  // Only the cells written since the last settle are compared and copied: a console waits for keys far
  // more often than its screen changes.
  const std::optional<CellSpan> change = screen_.Follow(last_, platform_.Clock().Now(), !haveLast_);
  haveLast_ = true;
  // nullopt means neither cells nor cursor differ from last_, so no duplicate is kept. A change of
  // the cursor alone still counts, with an empty lastChange_.
  if (!change.has_value()) {
    return;
  }
  lastChange_ = *change;
  if (viewer_) {
    viewer_(last_);
  }
  // Past the limit, screens are counted but not kept; with a limit of 0 the viewer still sees each
  // one.
  if (screens_.size() < screenLimit_) {
    screens_.push_back(last_);
  } else {
    ++dropped_;
  }
}

}  // namespace sim
