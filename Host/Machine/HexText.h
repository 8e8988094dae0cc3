// Bytes as hex text, two digits per byte, the way the simulator's files, dumps and reports write them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace sim {

enum class HexCase { Lower, Upper };

// Writes the two digits of `byte` at `out`; returns the place after them.
inline char* WriteHex(char* out, std::uint8_t byte, HexCase letters = HexCase::Lower) {
  const char* digits = letters == HexCase::Lower ? "0123456789abcdef" : "0123456789ABCDEF";
  out[0] = digits[byte >> 4];
  out[1] = digits[byte & 0xF];
  return out + 2;
}

// "0a1b2c", or with a separator "0A 1B 2C".
inline std::string HexText(std::span<const std::uint8_t> bytes, HexCase letters = HexCase::Lower,
                           std::string_view separator = {}) {
  std::string text;
  text.reserve(bytes.size() * (2 + separator.size()));
  for (const std::uint8_t byte : bytes) {
    if (!text.empty()) {
      text += separator;
    }
    char digits[2];
    text.append(digits, WriteHex(digits, byte, letters));
  }
  return text;
}

}  // namespace sim
