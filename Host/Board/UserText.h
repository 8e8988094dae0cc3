// Numbers and text that people give the simulator (board files, boardsim arguments), read and shown one
// way everywhere.
//
//   ParseNumber("0x1F", 0xFF)        -> 31;  "010" is ten, "08" is eight; "-1", " 1", "1e3", "0x" are not numbers
//   Quoted(argument)                 -> "\"first sixty characters...\"" with control characters escaped
//   Escaped(boardName, kUnlimited)   -> the text with control characters escaped, for a terminal
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace sim::board {

// A number is decimal digits, or 0x (or 0X) and hex digits: no sign, space, suffix or octal reading of a
// leading 0. With `bareHex`, digits without 0x are read as hex (option numbers, as in Boot0003).
// nullopt when `text` is not such a number or is above `max`.
std::optional<std::uint64_t> ParseNumber(std::string_view text,
                                         std::uint64_t max = std::numeric_limits<std::uint64_t>::max(),
                                         bool bareHex = false);

inline constexpr std::size_t kShownCharacters = 60;
inline constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

// `text` made safe to print: control characters (C0, DEL, C1) become \n, \t, \r, \e or \xNN / \u00NN
// escapes, bytes that are not UTF-8 become \xNN, and past `limit` characters the text is cut and ends in
// "...". Everything else, backslashes included, stays as it is.
std::string Escaped(std::string_view text, std::size_t limit = kShownCharacters);

// The user's text as a message quotes it: escaped and cut short, in double quotes.
std::string Quoted(std::string_view text);

}  // namespace sim::board
