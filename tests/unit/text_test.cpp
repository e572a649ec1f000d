/*
 * Tests Windows argument quoting, command-line building and lossy UTF-8 repair through the
 * common/command_line.hpp and common/utf8.hpp headers. It uses the same cases as the tests that
 * include the headers under common/system and common/text.
 */
#include <gtest/gtest.h>

#include "common/command_line.hpp"
#include "common/utf8.hpp"

namespace talo {
namespace {

// Empty text must become a pair of quotes so that it still counts as one argument. A backslash is
// doubled only when a quote follows it.
TEST(QuoteWindowsArg, FollowsTheCommandLineRules) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"C:\\Talo\\bin\\talo-updater.exe", "C:\\Talo\\bin\\talo-updater.exe"},
      {"C:\\Program Files\\Talo\\talo-updater.exe", "\"C:\\Program Files\\Talo\\talo-updater.exe\""},
      {"", "\"\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},          // backslash before a quote is doubled
      {"dir with space\\", "\"dir with space\\\\\""},  // trailing backslash before closing quote
      {"a\\\\b c", "\"a\\\\b c\""},  // backslashes not before a quote stay
      {"tab\there", "\"tab\there\""},
      {"line\nfeed", "\"line\nfeed\""},
      {"v\vt", "\"v\vt\""},
      {"reset=", "reset="},
      {"restart/5000/restart/10000/restart/30000", "restart/5000/restart/10000/restart/30000"},
  };
  // The input is streamed into the failure message to name the failing case.
  for (const auto& c : cases) EXPECT_EQ(quote_windows_arg(c.in), c.out) << c.in;
}

TEST(QuoteWindowsArg, BuildsACommandLine) {
  // Arguments follow the program path with single spaces between them; only "a b" holds a blank
  // and is quoted.
  std::vector<std::string> args = {"failure", "TaloUpdater", "reset=", "60", "a b"};
  EXPECT_EQ(build_windows_command_line("C:\\Windows\\system32\\sc.exe", args),
            "C:\\Windows\\system32\\sc.exe failure TaloUpdater reset= 60 \"a b\"");
}

TEST(Utf8Lossy, ReplacesEachInvalidSequence) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"\xff", "\xEF\xBF\xBD"},
      {"a\xc3", "a\xEF\xBF\xBD"},                   // truncated at the end
      {"\xe2\x82x", "\xEF\xBF\xBDx"},               // broken three-byte sequence counts once
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: not UTF-8
      {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},     // overlong
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\xf4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
  };
  // Lossy output equals the input only when nothing was invalid, so the same comparison gives the
  // expected is_valid_utf8 result.
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << testing::PrintToString(std::string(c.in));
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

}  // namespace
}  // namespace talo
