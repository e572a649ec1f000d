#include "common/text/printable.hpp"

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

// A text within the bound stays as it is; a longer one keeps its longest prefix that fits and
// splits no character, followed by the mark with the whole length.
TEST(CutText, KeepsTheLongestWholePrefixAndMarksTheCut) {
  const std::string e_acute = "\xc3\xa9";          // 2 bytes
  const std::string world = "\xe4\xb8\x96";        // 3 bytes
  const std::string grin = "\xf0\x9f\x98\x80";     // 4 bytes
  const std::string mark = "\xe2\x80\xa6 (cut: ";  // U+2026
  struct Case {
    std::string name;
    std::string text;
    std::size_t max;
    std::string out;
  } cases[] = {
      {"empty", "", 0, ""},
      {"empty, bound above", "", 5, ""},
      {"shorter", "abc", 5, "abc"},
      {"exactly at the bound", "abcde", 5, "abcde"},
      {"one byte over", "abcdef", 5, "abcde" + mark + "6 bytes in all)"},
      {"a bound of nothing", "abc", 0, mark + "3 bytes in all)"},
      {"two-byte character across the edge", "abcd" + e_acute, 5,
       "abcd" + mark + "6 bytes in all)"},
      {"two-byte character ending at the edge", "abc" + e_acute + "x", 5,
       "abc" + e_acute + mark + "6 bytes in all)"},
      {"three-byte character across the edge, one byte in", "abcd" + world, 5,
       "abcd" + mark + "7 bytes in all)"},
      {"three-byte character across the edge, two bytes in", "abc" + world, 5,
       "abc" + mark + "6 bytes in all)"},
      {"four-byte character across the edge, three bytes in", "a" + grin + "b", 4,
       "a" + mark + "6 bytes in all)"},
      {"four-byte character ending at the edge", grin + "b", 4, grin + mark + "5 bytes in all)"},
      {"a whole character over the bound", world + "z", 2, mark + "4 bytes in all)"},
      // Bytes that are no UTF-8 sequence are characters of their own: nothing is dropped for
      // them but what the bound leaves out.
      {"stray continuation bytes", "ab\x80\x80\x80\x80\x80", 5,
       "ab\x80\x80\x80" + mark + "7 bytes in all)"},
      {"a lead byte without its continuation", "abcd\xe4x", 5,
       "abcd\xe4" + mark + "6 bytes in all)"},
      {"controls are cut as bytes, before escaping", std::string(10, '\x7f'), 4,
       std::string(4, '\x7f') + mark + "10 bytes in all)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cut_text(c.text, c.max), c.out);
  }
}

}  // namespace
}  // namespace talo
