#include "common/printable.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace talo {
namespace {

using namespace std::string_view_literals;

TEST(EscapeControls, EscapesC0DelAndC1AndKeepsEverythingElse) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      // A line break that would forge a line of a report or a log.
      {"0.4.23\r\nStatus:          Up to date", "0.4.23\\r\\nStatus:          Up to date"},
      // Terminal sequences: clear the screen, set the title (ended by BEL), a hyperlink.
      {"\x1b[2J\x1b]0;owned\x07", "\\u{1b}[2J\\u{1b}]0;owned\\u{7}"},
      {"\x1b]8;;http://x\x1b\\link", "\\u{1b}]8;;http://x\\u{1b}\\link"},
      {"a\0b\tc\x1f"sv, "a\\0b\\tc\\u{1f}"},
      {"del\x7f", "del\\u{7f}"},
      // C1, the single-character CSI among them, and its edges.
      {"\xc2\x9b"
       "2J",
       "\\u{9b}2J"},
      {"\xc2\x80\xc2\x85\xc2\x9f", "\\u{80}\\u{85}\\u{9f}"},
      // Printable characters stay, non-ASCII and backslashes and quotes included; so do
      // characters that are not printable but no controls (U+00A0, U+200B, U+2028).
      {"caf\xc3\xa9 \xe4\xb8\x96 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe4\xb8\x96 \xf0\x9f\x98\x80"},
      {"C:\\Talo \"x\"", "C:\\Talo \"x\""},
      {"\xc2\xa0\xe2\x80\x8b\xe2\x80\xa8", "\xc2\xa0\xe2\x80\x8b\xe2\x80\xa8"},
      // Bytes that are not UTF-8 are no characters: a lone C1 byte, a lead byte at the end.
      {"\x9b\xff\xc2", "\x9b\xff\xc2"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(escape_controls(c.in), c.out);
    EXPECT_EQ(has_controls(c.in), c.in != c.out);
  }
}

}  // namespace
}  // namespace talo
