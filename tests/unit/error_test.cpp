#include "common/error.hpp"

#include <gtest/gtest.h>

namespace talo {
namespace {

TEST(Error, RendersPlainAndChain) {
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
  Error e = os_error(code);
  EXPECT_EQ(e.message(), code.message() + " (os error " + std::to_string(code.value()) + ")");
  EXPECT_EQ(e.os_code(), static_cast<std::uint32_t>(code.value()));
}

TEST(Error, ReportWithoutCauses) {
  EXPECT_EQ(format_report(Error("IPC query timed out")), "Error: IPC query timed out\n");
}

TEST(Error, ReportWithOneCauseIndentsContinuationLines) {
  Error e = Error("line one\nline two").context("Failed to parse \"a.toml\"");
  EXPECT_EQ(format_report(e),
            "Error: Failed to parse \"a.toml\"\n\nCaused by:\n    line one\n    line two\n");
}

TEST(Error, ReportNumbersTwoOrMoreCauses) {
  Error e = Error::os(5, "Access is denied.").context("IO error in winapi call").context("outer");
  EXPECT_EQ(format_report(e),
            "Error: outer\n\nCaused by:\n    0: IO error in winapi call\n"
            "    1: Access is denied. (os error 5)\n");
}

TEST(Error, ReportNumbersPastTenKeepTheColumn) {
  Error e("root");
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
  };
  for (const auto& c : cases) EXPECT_EQ(quoted(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace talo
