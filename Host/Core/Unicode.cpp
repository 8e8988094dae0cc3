/*
 * Converts text between UTF-16 and UTF-8. Utf16ToUtf8 joins surrogate pairs into code points and
 * passes each one to AppendUtf8. Utf8ToUtf16 takes code points one at a time from DecodeUtf8,
 * which refuses malformed sequences, and splits those above U+FFFF back into surrogate pairs.
 */
#include "Core/Unicode.h"

#include <cstdint>
#include <stdexcept>

namespace sim {

// The size of the code point picks one to four bytes; e.g. U+00E9 takes the two-byte branch: 0xC0
// | (0xE9 >> 6) = 0xC3, then 0x80 | 0x29 = 0xA9.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    // A high surrogate followed by a low one makes one code point, and i moves past the low unit;
    // e.g. 0xD83D, 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    AppendUtf8(out, c);
  }
  return out;
}

std::optional<char32_t> DecodeUtf8(std::string_view text, std::size_t& index) {
  const auto lead = static_cast<unsigned char>(text[index]);
  // The lead byte's top bits give the number of continuation bytes; 9 marks a byte that cannot
  // start a sequence, such as a continuation byte or anything from 0xF8 up.
  const std::size_t extra = lead < 0x80 ? 0 : (lead >> 5) == 6 ? 1 : (lead >> 4) == 14 ? 2 : (lead >> 3) == 30 ? 3 : 9;
  // This needs index below text.size(); a sequence that would run past the end is refused.
  if (extra == 9 || extra >= text.size() - index) {
    return std::nullopt;
  }
  std::uint32_t c = extra == 0 ? lead : extra == 1 ? lead & 0x1F : extra == 2 ? lead & 0x0F : lead & 0x07;
  for (std::size_t k = 1; k <= extra; ++k) {
    const auto next = static_cast<unsigned char>(text[index + k]);
    if ((next & 0xC0) != 0x80) {
      return std::nullopt;
    }
    c = (c << 6) | (next & 0x3F);
  }
  // One encoding per code point: no overlong forms, no encoded surrogates, nothing past U+10FFFF.
  constexpr std::uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
  // e.g. C0 80 decodes to 0 with one extra byte, which is below 0x80, so it is refused.
  if (c < kSmallest[extra] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
    return std::nullopt;
  }
  // index moves only on success, so the caller still sees where the bad bytes start.
  index += extra + 1;
  return static_cast<char32_t>(c);
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto decoded = DecodeUtf8(text, i);
    if (!decoded) {
      throw std::invalid_argument("text that is not UTF-8");
    }
    std::uint32_t c = *decoded;
    // e.g. U+1F600 less 0x10000 is 0xF600, which gives 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 =
    // 0xDE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

}  // namespace sim
