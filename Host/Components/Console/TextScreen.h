// TextScreen: the text console's screen — a mode table, a buffer of characters with their attributes,
// the cursor and the current attribute — with the semantics of the UEFI simple text output protocol.
//
//   TextScreen screen({{80, 25}, {80, 50}, {100, 31}});
//   screen.SetMode(2); screen.SetAttribute(0x1F); screen.SetCursor(10, 3); screen.Output(u"Hello");
//   ScreenShot shot = screen.Shot(clockNs);
#pragma once

#include <Uefi/UefiBaseType.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

struct TextMode {
  std::uint32_t columns = 80;
  std::uint32_t rows = 25;
  friend bool operator==(const TextMode&, const TextMode&) = default;
};

// The modes a notebook console offers: 80x25 (mode 0, required), 80x50, and the wide dialog mode.
std::vector<TextMode> DefaultTextModes();

struct ScreenShot {
  std::uint32_t columns = 0;
  std::uint32_t rows = 0;
  std::vector<char16_t> chars;      // rows * columns
  std::vector<std::uint8_t> attrs;  // rows * columns
  std::uint32_t cursorColumn = 0;
  std::uint32_t cursorRow = 0;
  bool cursorVisible = false;
  std::uint64_t timeNs = 0;

  [[nodiscard]] std::u16string Row(std::uint32_t row) const;
  // Every row's characters in UTF-8, trailing spaces cut, one line each.
  [[nodiscard]] std::string Text() const;
  // True when some row contains `text` (UTF-8).
  [[nodiscard]] bool Contains(std::string_view text) const;
};

// Cells [first, end) of a screen's buffers, in row order; empty when first == end.
struct CellSpan {
  std::size_t first = 0;
  std::size_t end = 0;
  friend bool operator==(const CellSpan&, const CellSpan&) = default;
};

class TextScreen {
 public:
  explicit TextScreen(std::vector<TextMode> modes = DefaultTextModes());

  [[nodiscard]] const std::vector<TextMode>& Modes() const { return modes_; }
  [[nodiscard]] std::uint32_t Mode() const { return mode_; }
  [[nodiscard]] TextMode Size() const { return modes_[mode_]; }
  [[nodiscard]] std::uint8_t Attribute() const { return attribute_; }
  [[nodiscard]] std::uint32_t CursorColumn() const { return column_; }
  [[nodiscard]] std::uint32_t CursorRow() const { return row_; }
  [[nodiscard]] bool CursorVisible() const { return cursorVisible_; }
  // Bumps on every change of what the screen shows.
  [[nodiscard]] std::uint64_t Version() const { return version_; }

  EFI_STATUS SetMode(std::uint64_t mode);
  void SetAttribute(std::uint8_t attribute);
  void Clear();
  EFI_STATUS SetCursor(std::uint64_t column, std::uint64_t row);
  void EnableCursor(bool visible);
  // Writes text at the cursor: CR, LF and BS move the cursor; other characters go in the cell and the
  // cursor moves on, wrapping at the end of a row and scrolling at the bottom.
  void Output(std::u16string_view text);

  [[nodiscard]] char16_t CharAt(std::uint32_t column, std::uint32_t row) const;
  [[nodiscard]] std::uint8_t AttrAt(std::uint32_t column, std::uint32_t row) const;
  [[nodiscard]] ScreenShot Shot(std::uint64_t timeNs) const;
  // The same into an existing shot, whose buffers are reused.
  void ShotInto(ScreenShot& shot, std::uint64_t timeNs) const;
  // For one shot kept in step with the screen (a console that stops for keys far more often than its
  // screen changes): brings `shot` up to the screen, comparing and copying only the cells written since
  // the previous Follow, or every cell when `whole` or when the shot has another size. Returns the cells
  // that differ from what the shot showed (all of them when taken whole), or nothing when neither they nor
  // the cursor differ; the shot's time is then left as it was.
  std::optional<CellSpan> Follow(ScreenShot& shot, std::uint64_t timeNs, bool whole);

 private:
  void Put(char16_t c, std::uint32_t columns);
  void Wrote(std::size_t first, std::size_t end);
  void LineFeed();
  std::size_t Index(std::uint32_t column, std::uint32_t row) const { return row * Size().columns + column; }

  std::vector<TextMode> modes_;
  std::uint32_t mode_ = 0;
  std::uint8_t attribute_ = 0x07;
  std::uint32_t column_ = 0;
  std::uint32_t row_ = 0;
  bool cursorVisible_ = true;
  std::vector<char16_t> chars_;
  std::vector<std::uint8_t> attrs_;
  std::uint64_t version_ = 0;
  CellSpan written_;  // since the last Follow
};

}  // namespace sim
