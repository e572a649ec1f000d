#include "common/text/ascii_case.hpp"

#include <gtest/gtest.h>

namespace talo {
namespace {

// Only A to Z change: the characters beside them ('@', '[', '`', '{') and every byte of UTF-8
// sequences stay, so that "\xc3\x84" (Ä) is not turned into another character.
TEST(AsciiCase, LowerCasesOnlyAsciiCapitals) {
  EXPECT_EQ(ascii_lower("AZaz09@[`{ \xc3\x84\xc3\xa4"), "azaz09@[`{ \xc3\x84\xc3\xa4");
  EXPECT_EQ(ascii_lower(""), "");
  EXPECT_TRUE(equals_ignoring_ascii_case("HTTPS", "https"));
  EXPECT_TRUE(equals_ignoring_ascii_case("", ""));
  EXPECT_FALSE(equals_ignoring_ascii_case("http", "https"));
  EXPECT_FALSE(equals_ignoring_ascii_case("@", "`"));
  EXPECT_FALSE(equals_ignoring_ascii_case("\xc3\x84", "\xc3\xa4"));
}

}  // namespace
}  // namespace talo
