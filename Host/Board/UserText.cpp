/*
 * Reads user-typed numbers strictly and turns any text into a printable form with a length cap.
 * ParseNumber leaves digit checking to std::from_chars, using base 16 after a 0x prefix or with
 * bareHex, and base 10 otherwise. Escaped walks the text once: it copies printable ASCII in runs
 * and decodes everything else as UTF-8 to choose an escape. Quoted wraps Escaped's default-limited
 * result in double quotes.
 */
#include "Board/UserText.h"

#include <charconv>

#include "Board/Printf.h"
#include "Core/Unicode.h"

namespace sim::board {

std::optional<std::uint64_t> ParseNumber(std::string_view text, std::uint64_t max, bool bareHex) {
  // The prefix needs a digit after it. "0x" on its own stays unprefixed, parses in base 10 as 0
  // with 'x' left over, and is refused.
  const bool prefixed = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string_view digits = text.substr(prefixed ? 2 : 0);
  std::uint64_t value = 0;
  // from_chars takes no sign, space or prefix of its own, so the digits are all that is accepted.
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), value, prefixed || bareHex ? 16 : 10);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || value > max) {
    return std::nullopt;
  }
  return value;
}

std::string Escaped(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t shown = 0;
  // shown counts characters, not bytes. With limit 3, "abcdef" copies "abc" and the next pass
  // returns "abc...", while "abc" ends the loop and gets no dots.
  for (std::size_t i = 0; i < text.size(); ++shown) {
    if (shown == limit) {
      return out + "...";
    }
    // Printable ASCII goes through as it stands, a run at a time.
    if (const auto byte = static_cast<unsigned char>(text[i]); byte >= 0x20 && byte < 0x7F) {
      std::size_t end = i + 1;
      while (end < text.size() && end - i < limit - shown && static_cast<unsigned char>(text[end]) >= 0x20 &&
             static_cast<unsigned char>(text[end]) < 0x7F) {
        ++end;
      }
      out.append(text.substr(i, end - i));
      shown += end - i - 1;  // the loop counts the last one
      i = end;
      continue;
    }
    const std::size_t start = i;
    const auto c = DecodeUtf8(text, i);
    if (!c) {
      out += Printf("\\x%02X", static_cast<unsigned char>(text[i++]));
    } else if (*c == '\n') {
      out += "\\n";
    } else if (*c == '\t') {
      out += "\\t";
    } else if (*c == '\r') {
      out += "\\r";
    } else if (*c == 0x1B) {
      out += "\\e";
    } else if (*c < 0x20 || *c == 0x7F) {
      out += Printf("\\x%02X", static_cast<unsigned>(*c));
    } else if (*c >= 0x80 && *c < 0xA0) {
      out += Printf("\\u%04X", static_cast<unsigned>(*c));
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

std::string Quoted(std::string_view text) { return "\"" + Escaped(text) + "\""; }

}  // namespace sim::board
