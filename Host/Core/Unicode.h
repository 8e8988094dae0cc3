// Text conversions between the firmware's UTF-16 and the host's UTF-8.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace sim {

// Appends one code point as UTF-8.
void AppendUtf8(std::string& out, char32_t codePoint);

// Unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);

// The code point at text[index] (index below text.size()), moving index past it; nullopt, index unmoved,
// where the bytes there are not UTF-8.
std::optional<char32_t> DecodeUtf8(std::string_view text, std::size_t& index);

// Throws std::invalid_argument on text that is not UTF-8.
std::u16string Utf8ToUtf16(std::string_view text);

}  // namespace sim
