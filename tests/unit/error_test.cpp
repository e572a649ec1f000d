/*
 * Checks talo::Error's two renderings, its OS code, its kind tags and the multi-line report,
 * together with the escaping done by quoted and quoted_wtf8. The plain {} format shows only the
 * outermost message, while {:#} joins the whole chain with ": " from outer to inner. format_report
 * prints the outer message after "Error: " and lists the causes below it, numbering them only when
 * there are two or more.
 */
#include "common/error.hpp"

#include <gtest/gtest.h>

namespace talo {
namespace {

TEST(Error, RendersPlainAndChain) {
  // The OS code of the inner error is still readable through the added context.
  Error e = Error::os(2, "The system cannot find the file specified.")
                .context("Failed to read \"C:\\\\Talo\\\\config\\\\agent.toml\"");
  EXPECT_EQ(fmt::format("{}", e), "Failed to read \"C:\\\\Talo\\\\config\\\\agent.toml\"");
  EXPECT_EQ(fmt::format("{:#}", e),
            "Failed to read \"C:\\\\Talo\\\\config\\\\agent.toml\": The system cannot find the "
            "file specified. (os error 2)");
  EXPECT_EQ(e.os_code(), 2u);
}

TEST(Error, FromAnErrorCodeKeepsItsTextAndValue) {
  const std::error_code code = std::make_error_code(std::errc::no_such_file_or_directory);
  // os_error keeps the error_code's text and adds its value as the " (os error N)" suffix.
  Error e = os_error(code);
  EXPECT_EQ(e.message(), code.message() + " (os error " + std::to_string(code.value()) + ")");
  EXPECT_EQ(e.os_code(), static_cast<std::uint32_t>(code.value()));
}

// Two enumerations with the same values show that a kind is matched by its type, not by its
// number.
enum class FirstKinds { a, b };
enum class OtherKinds { a, b };

TEST(Error, KindStaysThroughContextAndBelongsToItsEnumeration) {
  Error plain("root");
  EXPECT_EQ(plain.kind<FirstKinds>(), std::nullopt);

  // A kind set before context is still read through it.
  Error marked = Error("root").with_kind(FirstKinds::b).context("outer");
  EXPECT_EQ(marked.kind<FirstKinds>(), FirstKinds::b);
  // Another enumeration's values never match, whatever their numbers.
  EXPECT_EQ(marked.kind<OtherKinds>(), std::nullopt);
  // The chain holds the outer context and the root.
  EXPECT_EQ(marked.chain().size(), 2u);

  // with_kind on a copy replaces the kind with one from another enumeration; equality compares
  // kinds too, so the two errors differ.
  Error remarked = Error(marked).with_kind(OtherKinds::a);
  EXPECT_EQ(remarked.kind<OtherKinds>(), OtherKinds::a);
  EXPECT_EQ(remarked.kind<FirstKinds>(), std::nullopt);
  EXPECT_NE(remarked, marked);
  EXPECT_NE(Error("root").with_kind(FirstKinds::a), Error("root"));
}

TEST(Error, ReportWithoutCauses) {
  EXPECT_EQ(format_report(Error("IPC query timed out")), "Error: IPC query timed out\n");
}

TEST(Error, ReportWithOneCauseIndentsContinuationLines) {
  // Every line of a multi-line cause gets the four-space indent.
  Error e = Error("line one\nline two").context("Failed to parse \"a.toml\"");
  EXPECT_EQ(format_report(e),
            "Error: Failed to parse \"a.toml\"\n\nCaused by:\n    line one\n    line two\n");
}

TEST(Error, ReportNumbersTwoOrMoreCauses) {
  // Two causes, numbered 0 and 1 from the outermost cause inward.
  Error e = Error::os(5, "Access is denied.").context("IO error in winapi call").context("outer");
  EXPECT_EQ(format_report(e),
            "Error: outer\n\nCaused by:\n    0: IO error in winapi call\n"
            "    1: Access is denied. (os error 5)\n");
}

TEST(Error, ReportNumbersPastTenKeepTheColumn) {
  Error e("root");
  // Eleven contexts make c10 the outer message, c9 cause 0 down to c0 cause 9, and root cause 10;
  // the numbers are right-aligned, so 10 takes one space less.
  for (int i = 0; i < 11; ++i) e = std::move(e).context(fmt::format("c{}", i));
  std::string r = format_report(e);
  EXPECT_NE(r.find("\n   10: root\n"), std::string::npos) << r;
  EXPECT_NE(r.find("\n    0: c9\n"), std::string::npos) << r;
}

TEST(Quoted, EscapesLikeADebugString) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"C:\\Talo\\bin", "\"C:\\\\Talo\\\\bin\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\tb\nc\rd", "\"a\\tb\\nc\\rd\""},
      {std::string_view("\0x", 2), "\"\\0x\""},
      {"\x1b[0m", "\"\\u{1b}[0m\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"", "\"\""},
      {"it's", "\"it's\""},
      {"a b", "\"a b\""},
      // Controls: C0, DEL and C1.
      {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
      {"a\xc2\x85z", "\"a\\u{85}z\""},
      // Format characters, separators and spaces other than U+0020.
      {"soft\xc2\xadhyphen", "\"soft\\u{ad}hyphen\""},
      {"zero\xe2\x80\x8bwidth", "\"zero\\u{200b}width\""},
      {"\xef\xbb\xbf"
       "bom",
       "\"\\u{feff}bom\""},
      {"rtl\xe2\x80\xaeoverride", "\"rtl\\u{202e}override\""},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", "\"line\\u{2028}para\\u{2029}\""},
      {"nb\xc2\xa0sp\xe3\x80\x80", "\"nb\\u{a0}sp\\u{3000}\""},
      {"tag\xf3\xa0\x80\x81", "\"tag\\u{e0001}\""},
      // Private use and noncharacters.
      {"\xee\x80\x80\xef\xbf\xbf", "\"\\u{e000}\\u{ffff}\""},
      // A combining mark shows with the character before it, but not at the start.
      {"e\xcc\x81", "\"e\xcc\x81\""},
      {"\xcc\x81"
       "e",
       "\"\\u{301}e\""},
      // Printable characters outside ASCII, one of them unassigned, stay as they are.
      {"\xe4\xb8\x96\xf0\x9f\x98\x80\xcd\xb8", "\"\xe4\xb8\x96\xf0\x9f\x98\x80\xcd\xb8\""},
      // Bytes that are not UTF-8, a surrogate's form among them.
      {"a\xff", "\"a\\xFF\""},
      {"a\xc3", "\"a\\xC3\""},
      {"\xed\xa0\x80", "\"\\xED\\xA0\\x80\""},
  };
  // PrintToString shows the failing input in a readable form.
  for (const auto& c : cases) EXPECT_EQ(quoted(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(Quoted, WritesUnpairedSurrogatesOfWtf8AsEscapes) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"C:\\T\xed\xa0\x80lo", "\"C:\\\\T\\u{d800}lo\""},
      {"\xed\xbf\xbf", "\"\\u{dfff}\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xed\xa0", "\"\\xED\\xA0\""},
      {"tab\t\xc2\xad", "\"tab\\t\\u{ad}\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoted_wtf8(c.in), c.out) << testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace talo
