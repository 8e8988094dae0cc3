/*
 * Checks the UTF-8 and UTF-16 converters. Well-formed text survives a round trip, malformed UTF-8
 * makes Utf8ToUtf16 throw std::invalid_argument, and a lone surrogate in UTF-16 is replaced rather
 * than refused.
 */
#include "Core/Unicode.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace sim {
namespace {

TEST(UnicodeTest, WellFormedTextRoundTrips) {
  // The samples cover one-, two-, three- and four-byte UTF-8 sequences.
  const std::string samples[] = {"Orvo", "caf\xC3\xA9", "\xE2\x82\xAC 5", "\xF0\x9F\x92\xBE disk"};
  for (const std::string& text : samples) {
    EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(text)), text) << text;
  }
  EXPECT_EQ(Utf8ToUtf16("\xF0\x9F\x92\xBE"), std::u16string(u"\xD83D\xDCBE"));  // a surrogate pair
}

TEST(UnicodeTest, MalformedUtf8IsRefused) {
  const std::string malformed[] = {
      "\xC0\x80",          // overlong NUL
      "\xE0\x80\xAF",      // overlong '/'
      "\xED\xA0\x80",      // an encoded surrogate
      "\xF4\x90\x80\x80",  // past U+10FFFF
      "\xE2\x82",          // cut short
      "\x80",              // a lone continuation byte
      "\xFF",
  };
  for (const std::string& text : malformed) {
    EXPECT_THROW(Utf8ToUtf16(text), std::invalid_argument);
  }
}

TEST(UnicodeTest, UnpairedSurrogatesBecomeReplacementCharacters) {
  // An unpaired surrogate, high or low, becomes U+FFFD, which is encoded as EF BF BD.
  EXPECT_EQ(Utf16ToUtf8(std::u16string(u"a\xD800" u"b")), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, u'\xDC00')), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace sim
