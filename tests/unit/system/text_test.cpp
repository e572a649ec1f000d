/*
 * Tests Windows argument quoting, UTF-8 validation and lossy repair, encoding single code points,
 * and conversions between wide strings and UTF-8 or WTF-8. The quoting cases pin when an argument
 * stays bare and how backslashes and quotes are escaped inside quotes. The conversion cases pair a
 * lossy UTF-8 form, where bad units become U+FFFD, with an exact WTF-8 form that keeps lone
 * surrogates. They also check that the WTF-8 form converts back to the same wide string whether
 * wchar_t has 16 or 32 bits.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>

#include "common/system/command_line.hpp"
#include "common/text/utf8.hpp"

namespace talo {
namespace {

// In these cases, arguments without blanks or quotes stay bare, even with '=' or '/'. Empty text
// and text with quotes, spaces, tabs, newlines or vertical tabs is quoted. Backslashes are doubled
// only where a quote follows them, including the closing one.
TEST(QuoteWindowsArg, FollowsTheCommandLineRules) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"C:\\Talo\\bin\\talo-updater.exe", "C:\\Talo\\bin\\talo-updater.exe"},
      {"C:\\Program Files\\Talo\\talo-updater.exe",
       "\"C:\\Program Files\\Talo\\talo-updater.exe\""},
      {"", "\"\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},                    // backslash before a quote is doubled
      {"dir with space\\", "\"dir with space\\\\\""},  // trailing backslash before closing quote
      {"a\\\\b c", "\"a\\\\b c\""},                    // backslashes not before a quote stay
      {"tab\there", "\"tab\there\""},
      {"line\nfeed", "\"line\nfeed\""},
      {"v\vt", "\"v\vt\""},
      {"reset=", "reset="},
      {"restart/5000/restart/10000/restart/30000", "restart/5000/restart/10000/restart/30000"},
  };
  // The input is streamed into the failure message so that a failing case names itself.
  for (const auto& c : cases) EXPECT_EQ(quote_windows_arg(c.in), c.out) << c.in;
}

TEST(QuoteWindowsArg, BuildsACommandLine) {
  // The program and arguments are joined with single spaces; only "a b" holds a blank, so only it
  // gains quotes.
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
      {"a\xc3", "a\xEF\xBF\xBD"},      // truncated at the end
      {"\xe2\x82x", "\xEF\xBF\xBDx"},  // broken three-byte sequence counts once
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: not UTF-8
      {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\xf4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
  };
  // A valid input comes out of lossy repair unchanged, so comparing in with out also gives the
  // expected result of is_valid_utf8.
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << testing::PrintToString(std::string(c.in));
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

// Appending after an existing "x" checks that append_utf8 extends the string rather than replacing
// it. The cases cover one to four bytes, the top code point and a surrogate.
TEST(AppendUtf8, EncodesEveryLength) {
  struct Case {
    char32_t in;
    std::string_view out;
  } cases[] = {
      {U'$', "$"},
      {0xA2, "\xc2\xa2"},
      {0x20AC, "\xe2\x82\xac"},
      {0x10348, "\xf0\x90\x8d\x88"},
      {0x10FFFF, "\xf4\x8f\xbf\xbf"},
      {0xD800, "\xed\xa0\x80"},  // the WTF-8 form of a surrogate
  };
  for (const auto& c : cases) {
    std::string out = "x";
    append_utf8(out, c.in);
    EXPECT_EQ(out, "x" + std::string(c.out)) << static_cast<std::uint32_t>(c.in);
  }
}

// Wide text as Windows gives it: UTF-16 units, some of them unpaired surrogates. Where wchar_t
// has 32 bits the same units are built, and a supplementary character is one unit.
TEST(WideText, ConvertsWithoutFailing) {
  // A four-byte sequence takes two units where wchar_t has 16 bits and one where it has 32; the
  // cases below rely on this.
  const std::wstring smile = utf8_to_wide("\xf0\x9f\x98\x80");
  ASSERT_EQ(smile.size(), sizeof(wchar_t) == 2 ? 2u : 1u);
  // Builds a wide string from raw unit values, the only way the cases get unpaired surrogates,
  // which a wide literal cannot spell.
  auto w = [](std::initializer_list<std::uint32_t> units) {
    std::wstring out;
    for (std::uint32_t u : units) out += static_cast<wchar_t>(u);
    return out;
  };
  struct Case {
    const char* label;
    std::wstring in;
    std::string utf8;  // lossy
    std::string wtf8;  // exact
  } cases[] = {
      {"ASCII", L"C:\\Talo", "C:\\Talo", "C:\\Talo"},
      {"accented", w({'c', 'a', 'f', 0xE9}), "caf\xc3\xa9", "caf\xc3\xa9"},
      {"surrogate pair", L"a" + smile, "a\xf0\x9f\x98\x80", "a\xf0\x9f\x98\x80"},
      {"lone high", w({'T', 0xD800, 'l', 'o'}), "T\xef\xbf\xbdlo", "T\xed\xa0\x80lo"},
      {"lone low", w({0xDC00}), "\xef\xbf\xbd", "\xed\xb0\x80"},
      {"high at the end", w({'a', 0xDBFF}), "a\xef\xbf\xbd", "a\xed\xaf\xbf"},
      {"reversed pair", w({0xDC00, 0xD800}), "\xef\xbf\xbd\xef\xbf\xbd",
       "\xed\xb0\x80\xed\xa0\x80"},
      {"lone high before a pair", w({0xD800}) + utf8_to_wide("\xf0\x90\x80\x80"),
       "\xef\xbf\xbd\xf0\x90\x80\x80", "\xed\xa0\x80\xf0\x90\x80\x80"},
      {"empty", L"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(wide_to_utf8(c.in), c.utf8);
    EXPECT_EQ(wide_to_wtf8(c.in), c.wtf8);
    // WTF-8 must convert back to the original units exactly, surrogates included.
    EXPECT_TRUE(wtf8_to_wide(c.wtf8) == c.in);
    // A wide string is valid exactly when the lossy and exact forms agree, that is when no unit
    // needed replacing.
    EXPECT_EQ(is_valid_wide(c.in), c.utf8 == c.wtf8);
    // Whatever the input, the lossy form must be valid UTF-8.
    EXPECT_TRUE(is_valid_utf8(wide_to_utf8(c.in)));
  }
  // Only a 32-bit wchar_t can hold a unit above the Unicode range; it becomes one replacement
  // character and makes the string invalid.
  if constexpr (sizeof(wchar_t) == 4) {
    EXPECT_EQ(wide_to_utf8(w({0x110000})), "\xef\xbf\xbd");
    EXPECT_FALSE(is_valid_wide(w({0x110000})));
  }
}

TEST(WideText, FromUtf8ReplacesInvalidSequences) {
  EXPECT_TRUE(utf8_to_wide("caf\xc3\xa9") == std::wstring(L"caf") + static_cast<wchar_t>(0xE9));
  const std::wstring replaced = std::wstring(L"a") + static_cast<wchar_t>(0xFFFD) + L"b";
  EXPECT_TRUE(utf8_to_wide("a\xff\x62") == replaced);
  // UTF-8 has no surrogates; WTF-8 has them.
  EXPECT_EQ(utf8_to_wide("\xed\xa0\x80").size(), 3u);
  EXPECT_TRUE(wtf8_to_wide("\xed\xa0\x80") == std::wstring(1, static_cast<wchar_t>(0xD800)));
  // A truncated sequence yields a single replacement unit, not one per byte.
  EXPECT_TRUE(wtf8_to_wide("\xed\xa0") == std::wstring(1, static_cast<wchar_t>(0xFFFD)));
}

}  // namespace
}  // namespace talo
