/*
 * Checks the conversions between paths and UTF-8 text. path_to_utf8 replaces what is not Unicode,
 * quoted_path escapes it, and encode_native and decode_native give native text back exactly.
 * kWideNames selects the expected results for platforms whose names are wide characters rather
 * than bytes. The last test checks that command_line_arguments begins with the test program
 * itself.
 */
#include "common/files/path_text.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/error.hpp"
#include "common/system/process.hpp"
#include "common/text/utf8.hpp"
#include "tests/support/native_text.hpp"

namespace talo {
namespace {

namespace fs = std::filesystem;
using talo_test::kUnpaired;
using talo_test::kUnpairedQuoted;

TEST(PathText, TextThatIsNotUnicodeConvertsWithoutThrowing) {
  const fs::path odd = fs::path(talo_test::native("C:\\T")) / talo_test::native("a\xed\xa0\x80z");
  // Confirms that the name really is not Unicode; otherwise the checks below would only test the
  // plain case.
  ASSERT_FALSE(is_unicode(odd.native()));
  // Plain: U+FFFD in place of what is not Unicode (one for a surrogate, one per byte of the
  // broken sequence where names are bytes).
  const std::string replaced =
      talo_test::kWideNames ? "\xef\xbf\xbd" : "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd";
  const std::string separator = talo_test::kWideNames ? "\\" : "/";
  EXPECT_EQ(path_to_utf8(odd), "C:\\T" + separator + "a" + replaced + "z");
  // Quoted: an escape.
  const std::string quoted_separator = talo_test::kWideNames ? "\\\\" : "/";
  EXPECT_EQ(quoted_path(odd),
            "\"C:\\\\T" + quoted_separator + "a" + std::string(kUnpairedQuoted) + "z\"");
  // Exact: the encoded form gives the same path back.
  EXPECT_TRUE(decode_native(encode_native(odd.native())) == odd.native());
  EXPECT_EQ(encode_native(odd.native()).find(kUnpaired), encode_native(odd.native()).size() - 4);
}

TEST(PathText, UnicodeTextIsTheSameEveryWay) {
  const std::string text = "C:\\Talo\\caf\xc3\xa9\\\xf0\x9f\x98\x80.toml";
  const fs::path p = path_from_utf8(text);
  EXPECT_TRUE(is_unicode(p.native()));
  EXPECT_EQ(path_to_utf8(p), text);
  EXPECT_EQ(encode_native(p.native()), text);
  EXPECT_TRUE(decode_native(text) == p.native());
  // For valid Unicode, quoting the path gives the same result as quoting its UTF-8 text, with each
  // backslash doubled.
  EXPECT_EQ(quoted_path(p), talo::quoted(text));
  EXPECT_EQ(quoted_path(p), "\"C:\\\\Talo\\\\caf\xc3\xa9\\\\\xf0\x9f\x98\x80.toml\"");
}

TEST(PathText, InvalidUtf8MakesAPathWithoutThrowing) {
  const fs::path p = path_from_utf8(
      "a\xff"
      "b");
  // An invalid byte in the UTF-8 input still makes a path, and it comes back as a replacement
  // sequence rather than an exception.
  EXPECT_EQ(path_to_utf8(p),
            "a\xef\xbf\xbd"
            "b");
  EXPECT_EQ(native_to_utf8(native_from_utf8("ok")), "ok");
}

TEST(Process, CommandLineStartsWithTheProgram) {
  const std::vector<NativeString> args = command_line_arguments();
  ASSERT_FALSE(args.empty());
  // args[0] may be a full path with an extension, so only its stem is compared.
  EXPECT_EQ(path_to_utf8(fs::path(args[0]).stem()), "unit_tests") << native_to_utf8(args[0]);
}

}  // namespace
}  // namespace talo
