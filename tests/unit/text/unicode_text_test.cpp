/*
 * Tests the Unicode text helpers: the White_Space property for single code points, trimming and
 * splitting off the first token of UTF-8 text, and full lower-case mapping. Invalid bytes go
 * through each operation unchanged, never treated as white space and never mapped.
 */
#include "common/text/unicode_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace talo {
namespace {

TEST(UnicodeText, WhiteSpaceIsTheUnicodeProperty) {
  for (char32_t c : {0x9, 0xA, 0xB, 0xC, 0xD, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028,
                     0x2029, 0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  }
  // The rejected values include neighbours of the accepted ones, such as 0x8 and 0xE beside 0x9 to
  // 0xD, 0x21 beside 0x20, and the top code point.
  for (char32_t c : {0x0, 0x8, 0xE, 0x1C, 0x1F, 0x21, 0x180E, 0x200B, 0x2060, 0xFEFF, 0x10FFFF}) {
    EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  }
}

// Multi-byte white space counts for trimming and for ending a token, while characters outside the
// property stay part of the text even at its edges.
TEST(UnicodeText, TrimsAndFindsTheFirstToken) {
  struct Case {
    std::string text, trimmed, token;
  } cases[] = {
      {"", "", ""},
      {" \t\r\n", "", ""},
      {"abc", "abc", "abc"},
      {"\xE3\x80\x80 a b\xC2\x85", "a b", "a"},
      {"a\xE2\x80\x83"
       "b",
       "a\xE2\x80\x83"
       "b",
       "a"},
      {"\xEF\xBB\xBF"
       "x ",
       "\xEF\xBB\xBF"
       "x",
       "\xEF\xBB\xBF"
       "x"},
      // Invalid bytes are not white space and stay where they are.
      {" \xFF \xE2\x80", "\xFF \xE2\x80", "\xFF"},
      {"\xA0 x", "\xA0 x", "\xA0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(trim_white_space(c.text), c.trimmed);
    // first_token skips leading white space and stops at the next white space, so "a b" yields
    // "a".
    EXPECT_EQ(first_token(c.text), c.token);
  }
}

TEST(UnicodeText, LowerCasesByTheFullMapping) {
  struct Case {
    std::string text, lower;
  } cases[] = {
      {"ABCDEF0123456789abcdef", "abcdef0123456789abcdef"},
      {"\xC3\x84\xC3\x96\xC3\x9C\xC3\x9F", "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F"},  // ÄÖÜß
      {"\xC4\xB0", "i\xCC\x87"},                                                 // İ
      {"\xC5\xB8", "\xC3\xBF"},                                                  // Ÿ -> ÿ
      {"\xC4\x80\xC4\x81\xC4\x82", "\xC4\x81\xC4\x81\xC4\x83"},                  // Ā ā Ă
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},                                  // ΣΑ
      {"\xD0\x96", "\xD0\xB6"},                                                  // Ж
      {"\xE2\x84\xAA", "k"},                                                     // Kelvin sign
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                                  // Deseret
      {"\xEF\xBC\xA1", "\xEF\xBD\x81"},                                          // fullwidth A
      {"a\xFF"
       "B\xE2\x80",
       "a\xFF"
       "b\xE2\x80"},
  };
  // In the last case the invalid bytes are copied as they are, while the ASCII letter between them
  // is still lowered.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(to_lower(c.text), c.lower);
  }
}

}  // namespace
}  // namespace talo
