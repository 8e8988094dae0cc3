/*
 * Renders a snapshot of the text console in three forms: a plain text dump with run-length
 * attribute lines, an SVG image, and an ANSI terminal stream. Each form reads chars and attrs as
 * row-major arrays indexed row * columns + column. An attribute holds the foreground colour in its
 * low four bits and the background in bits 4 to 6; both index the sixteen-entry colour tables.
 */
#include "ScreenFormats.h"

#include <cstdio>

#include "Core/Unicode.h"

namespace sim {
namespace {

// The sixteen console colours as RGB, in attribute order.
constexpr const char* kRgb[16] = {"#000000", "#0000aa", "#00aa00", "#00aaaa", "#aa0000", "#aa00aa",
                                  "#aa5500", "#aaaaaa", "#555555", "#5555ff", "#55ff55", "#55ffff",
                                  "#ff5555", "#ff55ff", "#ffff55", "#ffffff"};
// The same colours as indexes of a terminal's 256-colour palette.
constexpr int kAnsi[16] = {0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15};

// Masking to one byte keeps the output to two digits plus the terminator, so the three-byte buffer
// always fits.
std::string Hex2(unsigned value) {
  char text[3];
  std::snprintf(text, sizeof(text), "%02X", value & 0xFF);
  return text;
}

// Escapes the three characters that would break XML text, and shows control characters as spaces.
void AppendEscaped(std::string& out, char16_t c) {
  switch (c) {
    case u'<':
      out += "&lt;";
      return;
    case u'>':
      out += "&gt;";
      return;
    case u'&':
      out += "&amp;";
      return;
    default:
      AppendUtf8(out, c < 0x20 ? U' ' : static_cast<char32_t>(c));
  }
}

}  // namespace

std::string ScreenText(const ScreenShot& shot) {
  std::string text = "screen " + std::to_string(shot.columns) + "x" + std::to_string(shot.rows) + ", cursor " +
                     std::to_string(shot.cursorColumn) + "," + std::to_string(shot.cursorRow) +
                     (shot.cursorVisible ? " shown" : " hidden") + "\n";
  text += shot.Text();
  text += "attributes\n";
  // Each row becomes runs of equal attributes written as attribute*count. A row of 80 cells with
  // 0x07 for 10 and 0x1F for 70 gives "07*10 1F*70".
  for (std::uint32_t row = 0; row < shot.rows; ++row) {
    std::string line;
    std::uint32_t column = 0;
    while (column < shot.columns) {
      const std::uint8_t attr = shot.attrs[row * shot.columns + column];
      std::uint32_t run = 1;
      while (column + run < shot.columns && shot.attrs[row * shot.columns + column + run] == attr) {
        ++run;
      }
      line += (line.empty() ? "" : " ") + Hex2(attr) + "*" + std::to_string(run);
      column += run;
    }
    text += line + "\n";
  }
  return text;
}

std::string ScreenSvg(const ScreenShot& shot) {
  constexpr int kCellWidth = 9;
  constexpr int kCellHeight = 18;
  // Each cell is 9 by 18 pixels, so an 80x25 screen gives a 720 by 450 image.
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(shot.columns * kCellWidth) +
                    "\" height=\"" + std::to_string(shot.rows * kCellHeight) +
                    "\" font-family=\"DejaVu Sans Mono, monospace\" font-size=\"15\">\n";
  for (std::uint32_t row = 0; row < shot.rows; ++row) {
    for (std::uint32_t column = 0; column < shot.columns;) {
      const std::uint8_t attr = shot.attrs[row * shot.columns + column];
      std::uint32_t run = 1;
      while (column + run < shot.columns && shot.attrs[row * shot.columns + column + run] == attr) {
        ++run;
      }
      // One background rectangle per run; bit 7 of the attribute is dropped, so the background is
      // one of the first eight colours.
      svg += "<rect x=\"" + std::to_string(column * kCellWidth) + "\" y=\"" + std::to_string(row * kCellHeight) +
             "\" width=\"" + std::to_string(run * kCellWidth) + "\" height=\"" + std::to_string(kCellHeight) +
             "\" fill=\"" + kRgb[(attr >> 4) & 0x7] + "\"/>\n";
      std::string cells;
      // A run of only spaces gets no text element; textLength stretches the text to the run's
      // width so the glyphs line up with the cells.
      bool blank = true;
      for (std::uint32_t i = 0; i < run; ++i) {
        const char16_t c = shot.chars[row * shot.columns + column + i];
        blank = blank && c == u' ';
        AppendEscaped(cells, c);
      }
      if (!blank) {
        // The text baseline sits 14 pixels down the 18-pixel cell.
        svg += "<text x=\"" + std::to_string(column * kCellWidth) + "\" y=\"" + std::to_string(row * kCellHeight + 14) +
               "\" fill=\"" + kRgb[attr & 0xF] + "\" xml:space=\"preserve\" textLength=\"" +
               std::to_string(run * kCellWidth) + "\">" + cells + "</text>\n";
      }
      column += run;
    }
  }
  // The cursor is a 2-pixel white bar placed 3 pixels above the cell's bottom, drawn only when it
  // is visible and inside the screen.
  if (shot.cursorVisible && shot.cursorRow < shot.rows && shot.cursorColumn < shot.columns) {
    svg += "<rect x=\"" + std::to_string(shot.cursorColumn * kCellWidth) + "\" y=\"" +
           std::to_string(shot.cursorRow * kCellHeight + kCellHeight - 3) + "\" width=\"" + std::to_string(kCellWidth) +
           "\" height=\"2\" fill=\"#ffffff\"/>\n";
  }
  svg += "</svg>\n";
  return svg;
}

std::string ScreenAnsi(const ScreenShot& shot) {
  // Hides and homes the cursor first, so the whole screen is redrawn in place.
  std::string out = "\x1b[?25l\x1b[H";
  int current = -1;
  for (std::uint32_t row = 0; row < shot.rows; ++row) {
    for (std::uint32_t column = 0; column < shot.columns; ++column) {
      const std::uint8_t attr = shot.attrs[row * shot.columns + column];
      // A colour escape is written only when the attribute changes; current is reset to -1 after
      // each row because the row ends with a colour reset.
      if (attr != current) {
        out += "\x1b[38;5;" + std::to_string(kAnsi[attr & 0xF]) + ";48;5;" + std::to_string(kAnsi[(attr >> 4) & 0x7]) +
               "m";
        current = attr;
      }
      const char16_t c = shot.chars[row * shot.columns + column];
      AppendUtf8(out, c < 0x20 ? U' ' : static_cast<char32_t>(c));
    }
    // Each row resets the colours and clears to the end of the line, so a wider terminal shows no
    // leftover text.
    out += "\x1b[0m\x1b[K\r\n";
    current = -1;
  }
  // Clears everything below the last row, then places the cursor using 1-based coordinates.
  out += "\x1b[0m\x1b[J";
  out += "\x1b[" + std::to_string(shot.cursorRow + 1) + ";" + std::to_string(shot.cursorColumn + 1) + "H";
  out += shot.cursorVisible ? "\x1b[?25h" : "\x1b[?25l";
  return out;
}

}  // namespace sim
