// printf-style formatting into a std::string (the toolchain's library has no std::format yet).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

namespace sim::board {

[[gnu::format(printf, 1, 2)]] inline std::string Printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  if (length > 0) {
    std::vsnprintf(out.data(), out.size() + 1, format, args);
  }
  va_end(args);
  return out;
}

// 0x-prefixed lower-case hex, as device-path text writes numbers.
inline std::string Hex(std::uint64_t value) { return Printf("0x%llx", static_cast<unsigned long long>(value)); }

}  // namespace sim::board
