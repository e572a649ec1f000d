#include "common/net/digest_companion.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace talo {
namespace {

TEST(DigestCompanion, NamesTheCompanionAfterTheArchive) {
  EXPECT_EQ(digest_companion_name("pkg-windows-x64.zip"), "pkg-windows-x64.zip.sha256");
}

TEST(DigestCompanion, TakesTheFirstTokenLowerCased) {
  const struct {
    const char* body;
    std::optional<std::string> digest;
  } cases[] = {
      {"abc123", "abc123"},
      {"ABC123DEF  pkg-windows-x64.zip\n", "abc123def"},
      {"\r\n\t  AbC\tname", "abc"},
      // Unicode white space separates too: an em space, a no-break space, U+3000.
      {"\xE2\x80\x83"
       "ab\xC2\xA0"
       "cd",
       "ab"},
      {"ab\xE3\x80\x80"
       "cd",
       "ab"},
      // Other characters belong to the token; invalid bytes become U+FFFD.
      {"ab\xFF"
       "cd ef",
       "ab\xEF\xBF\xBD"
       "cd"},
      // Lower-casing is Unicode's, of every letter: É, İ (to i and a combining dot), a final
      // Σ (to σ: no final-sigma rule), a full-width Ａ.
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},
      {"AB\xC4\xB0"
       "CD",
       "abi\xCC\x87"
       "cd"},
      {"\xCE\x91\xCE\xA3 x", "\xCE\xB1\xCF\x83"},
      {"\xEF\xBC\xA1"
       "1",
       "\xEF\xBD\x81"
       "1"},
      {"", std::nullopt},
      {" \n\t\xE2\x80\x83 ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(companion_digest(c.body), c.digest);
  }
}

}  // namespace
}  // namespace talo
