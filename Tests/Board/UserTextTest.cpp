// Numbers and quoted text as board files and boardsim arguments take and show them.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Board/UserText.h"

namespace user_text_test {
namespace {

using sim::board::Escaped;
using sim::board::ParseNumber;
using sim::board::Quoted;

TEST(ParseNumber, TakesDecimalOrPrefixedHexAndNothingElse) {
  const struct {
    const char* text;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"0", 0},
      {"010", 10},  // not octal
      {"08", 8},
      {"0x1F", 0x1F},
      {"0X1f", 0x1F},
      {"18446744073709551615", 0xFFFFFFFFFFFFFFFF},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"0x", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1e3", std::nullopt},
      {"0b1", std::nullopt},
      {"1F", std::nullopt},
      {"0x-1", std::nullopt},
      {"0x 1", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseNumber(c.text), c.value) << '"' << c.text << '"';
  }
  EXPECT_EQ(ParseNumber("256", 0xFF), std::nullopt);
  EXPECT_EQ(ParseNumber("0xFF", 0xFF), 0xFFu);
  // Option numbers: bare digits are hex.
  EXPECT_EQ(ParseNumber("0010", 0xFFFF, true), 0x10u);
  EXPECT_EQ(ParseNumber("0x10", 0xFFFF, true), 0x10u);
  EXPECT_EQ(ParseNumber("-10", 0xFFFF, true), std::nullopt);
}

TEST(QuotedText, IsEscapedAndCutShort) {
  EXPECT_EQ(Quoted("plain \\EFI\\x \"q\""), "\"plain \\EFI\\x \"q\"\"");
  EXPECT_EQ(Quoted("a\nb\tc\r\x1b[2J\x7f"), "\"a\\nb\\tc\\r\\e[2J\\x7F\"");
  EXPECT_EQ(Quoted("caf\xC3\xA9 \xC2\x9B \xFF"),
            "\"caf\xC3\xA9 \\u009B \\xFF\"");  // UTF-8 stays, C1 and bad bytes do not

  const std::string longText(10000, 'x');
  EXPECT_EQ(Quoted(longText), "\"" + std::string(sim::board::kShownCharacters, 'x') + "...\"");
  // Cut by characters, never inside one.
  std::string accents;
  for (int i = 0; i < 100; ++i) {
    accents += "\xC3\xA9";
  }
  EXPECT_EQ(Escaped(accents, 3), "\xC3\xA9\xC3\xA9\xC3\xA9...");
  EXPECT_EQ(Escaped(longText, sim::board::kUnlimited), longText);
}

}  // namespace
}  // namespace user_text_test
