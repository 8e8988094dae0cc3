/*
 * Holds the text screen's cells, cursor and attribute, changes them as the simple text output
 * protocol asks, and hands out snapshots. Each cell write widens the written span through Wrote,
 * and each visible change bumps version_. Follow uses that span to bring a kept shot up to date by
 * comparing only those cells, then resets the span for the next call.
 */
#include "TextScreen.h"

#include <algorithm>

#include "Core/Unicode.h"

namespace sim {

std::vector<TextMode> DefaultTextModes() { return {{80, 25}, {80, 50}, {100, 31}}; }

std::u16string ScreenShot::Row(std::uint32_t row) const {
  if (row >= rows) {
    return {};
  }
  // Row r is cells [r*columns, (r+1)*columns): with 80 columns, row 2 is cells 160 to 239.
  return {chars.begin() + static_cast<std::ptrdiff_t>(row * columns),
          chars.begin() + static_cast<std::ptrdiff_t>((row + 1) * columns)};
}

std::string ScreenShot::Text() const {
  std::string text;
  for (std::uint32_t row = 0; row < rows; ++row) {
    std::u16string line = Row(row);
    // For a row of only spaces, find_last_not_of gives npos and npos + 1 wraps to 0, so the whole
    // row is cut.
    line.erase(line.find_last_not_of(u' ') + 1);
    text += Utf16ToUtf8(line) + "\n";
  }
  return text;
}

bool ScreenShot::Contains(std::string_view text) const {
  const std::u16string wanted = Utf8ToUtf16(text);
  for (std::uint32_t row = 0; row < rows; ++row) {
    if (Row(row).find(wanted) != std::u16string::npos) {
      return true;
    }
  }
  return false;
}

TextScreen::TextScreen(std::vector<TextMode> modes) : modes_(std::move(modes)) {
  if (modes_.empty()) {
    modes_ = {{80, 25}};  // mode 0 is always there
  }
  Clear();
}

EFI_STATUS TextScreen::SetMode(std::uint64_t mode) {
  if (mode >= modes_.size()) {
    return EFI_UNSUPPORTED;
  }
  mode_ = static_cast<std::uint32_t>(mode);
  Clear();
  return EFI_SUCCESS;
}

void TextScreen::SetAttribute(std::uint8_t attribute) { attribute_ = attribute & 0x7F; }

void TextScreen::Clear() {
  const TextMode size = Size();
  // Cleared cells take the current attribute; this is why Reset sets its attribute before choosing
  // a mode.
  chars_.assign(static_cast<std::size_t>(size.columns) * size.rows, u' ');
  attrs_.assign(chars_.size(), attribute_);
  column_ = 0;
  row_ = 0;
  Wrote(0, chars_.size());
  ++version_;
}

void TextScreen::Wrote(std::size_t first, std::size_t end) {
  // An empty span is replaced; otherwise the two spans merge into one covering both. For example,
  // {5,6} followed by Wrote(20,21) gives {5,21}, with the cells between included; Follow trims
  // these later.
  if (written_.first >= written_.end) {
    written_ = {first, end};
    return;
  }
  written_.first = std::min(written_.first, first);
  written_.end = std::max(written_.end, end);
}

EFI_STATUS TextScreen::SetCursor(std::uint64_t column, std::uint64_t row) {
  if (column >= Size().columns || row >= Size().rows) {
    return EFI_UNSUPPORTED;
  }
  column_ = static_cast<std::uint32_t>(column);
  row_ = static_cast<std::uint32_t>(row);
  // A cursor move writes no cell; Follow notices it by comparing the cursor fields.
  ++version_;
  return EFI_SUCCESS;
}

void TextScreen::EnableCursor(bool visible) {
  cursorVisible_ = visible;
  ++version_;
}

void TextScreen::LineFeed() {
  const TextMode size = Size();
  // Above the bottom row the cursor just moves down. On the bottom row the rows move up and the
  // cursor stays where it is.
  if (row_ + 1 < size.rows) {
    ++row_;
    return;
  }
  // Scroll up one row; the new bottom row takes the current attribute.
  std::copy(chars_.begin() + size.columns, chars_.end(), chars_.begin());
  std::copy(attrs_.begin() + size.columns, attrs_.end(), attrs_.begin());
  std::fill(chars_.end() - size.columns, chars_.end(), u' ');
  std::fill(attrs_.end() - size.columns, attrs_.end(), attribute_);
  // A scroll changes every cell, so the whole buffer counts as written; Output bumps the version.
  Wrote(0, chars_.size());
}

void TextScreen::Put(char16_t c, std::uint32_t columns) {
  switch (c) {
    case u'\r':
      column_ = 0;
      return;
    case u'\n':
      LineFeed();
      return;
    case u'\b':
      // Backspace only moves left and stops at column 0; it neither erases the cell nor goes back
      // a row.
      column_ = column_ > 0 ? column_ - 1 : 0;
      return;
    default:
      break;
  }
  // columns is the current width passed in: row 2, column 5 of an 80-column screen is cell 165.
  const std::size_t cell = static_cast<std::size_t>(row_) * columns + column_;
  chars_[cell] = c;
  attrs_[cell] = attribute_;
  Wrote(cell, cell + 1);
  // Writing the last column wraps to column 0 of the next row, scrolling when that was the bottom
  // row.
  if (++column_ >= columns) {
    column_ = 0;
    LineFeed();
  }
}

void TextScreen::Output(std::u16string_view text) {
  const std::uint32_t columns = Size().columns;
  for (char16_t c : text) {
    Put(c, columns);
  }
  ++version_;
}

char16_t TextScreen::CharAt(std::uint32_t column, std::uint32_t row) const {
  return column < Size().columns && row < Size().rows ? chars_[Index(column, row)] : u'\0';
}

std::uint8_t TextScreen::AttrAt(std::uint32_t column, std::uint32_t row) const {
  return column < Size().columns && row < Size().rows ? attrs_[Index(column, row)] : 0;
}

ScreenShot TextScreen::Shot(std::uint64_t timeNs) const {
  ScreenShot shot;
  ShotInto(shot, timeNs);
  return shot;
}

void TextScreen::ShotInto(ScreenShot& shot, std::uint64_t timeNs) const {
  shot.columns = Size().columns;
  shot.rows = Size().rows;
  shot.chars = chars_;
  shot.attrs = attrs_;
  shot.cursorColumn = column_;
  shot.cursorRow = row_;
  shot.cursorVisible = cursorVisible_;
  shot.timeNs = timeNs;
}

std::optional<CellSpan> TextScreen::Follow(ScreenShot& shot, std::uint64_t timeNs, bool whole) {
  const TextMode size = Size();
  const CellSpan written = written_;
  // The span is reset first, so the next Follow sees only writes made after this one.
  written_ = {};
  if (whole || shot.columns != size.columns || shot.rows != size.rows || shot.chars.size() != chars_.size() ||
      shot.attrs.size() != attrs_.size()) {
    ShotInto(shot, timeNs);
    return CellSpan{0, chars_.size()};
  }
  // Every cell outside the written ones still shows what the shot holds.
  std::size_t first = written.first;
  std::size_t end = std::min(written.end, chars_.size());
  // Trims cells at both ends that were written but already hold what the shot shows. A Clear of a
  // screen that was already blank marks every cell and trims to nothing.
  while (first < end && chars_[first] == shot.chars[first] && attrs_[first] == shot.attrs[first]) {
    ++first;
  }
  while (end > first && chars_[end - 1] == shot.chars[end - 1] && attrs_[end - 1] == shot.attrs[end - 1]) {
    --end;
  }
  const bool cursorMoved =
      shot.cursorColumn != column_ || shot.cursorRow != row_ || shot.cursorVisible != cursorVisible_;
  if (first == end && !cursorMoved) {
    return std::nullopt;
  }
  std::copy(chars_.begin() + static_cast<std::ptrdiff_t>(first), chars_.begin() + static_cast<std::ptrdiff_t>(end),
            shot.chars.begin() + static_cast<std::ptrdiff_t>(first));
  std::copy(attrs_.begin() + static_cast<std::ptrdiff_t>(first), attrs_.begin() + static_cast<std::ptrdiff_t>(end),
            shot.attrs.begin() + static_cast<std::ptrdiff_t>(first));
  shot.cursorColumn = column_;
  shot.cursorRow = row_;
  shot.cursorVisible = cursorVisible_;
  shot.timeNs = timeNs;
  return first == end ? CellSpan{} : CellSpan{first, end};
}

}  // namespace sim
