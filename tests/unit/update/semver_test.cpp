// The semantic-version parser and order, on crafted cases and on the shared SemVer corpus.

#include "updater/src/update/semver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/corpus.hpp"

namespace talo_updater {
namespace {

namespace fs = std::filesystem;

// Returns the lines of a file of the semver corpus verbatim (only the line feed removed), or
// nothing when the corpus is missing (the test is then skipped, or failed under CI).
std::optional<std::vector<std::string>> corpus_lines(const char* name) {
  // Yields no directory when the corpus is not present; the test then returns early.
  const std::optional<fs::path> dir = talo_test::corpus_dir("semver", name);
  if (!dir) return std::nullopt;
  // Binary mode keeps any carriage return in a line, so such a line is tested with it.
  std::ifstream in(*dir / name, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::pair<std::string, std::string> split(const std::string& line, std::string_view sep) {
  std::size_t at = line.find(sep);
  // Without the separator both halves are empty; these fail to parse, and the ASSERT reports the
  // line.
  if (at == std::string::npos) return {};
  return {line.substr(0, at), line.substr(at + sep.size())};
}

TEST(Semver, ParsesTheParts) {
  // Hyphens inside pre-release identifiers belong to the identifier, and leading zeros are kept in
  // build metadata.
  auto v = parse_semver("1.20.300-rc.1.x-y+build.007");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 20u);
  EXPECT_EQ(v->patch, 300u);
  EXPECT_EQ(v->pre, "rc.1.x-y");
  EXPECT_EQ(v->build, "build.007");
  // The largest 64-bit value is still accepted as a core number.
  EXPECT_EQ(parse_semver("18446744073709551615.0.0")->major, UINT64_MAX);
}

TEST(Semver, RefusesWhatTheStrictGrammarRefuses) {
  // Core numbers one past the 64-bit range (18446744073709551616), or far beyond it, are refused,
  // as are prefixes, whitespace and leading zeros in core numbers.
  for (const char* text : {
           "",
           "1",
           "1.2",
           "1.2.3.4",
           "v1.2.3",
           "V1.2.3",
           "=1.2.3",
           " 1.2.3",
           "1.2.3 ",
           "1.2.3\n",
           "01.2.3",
           "1.02.3",
           "1.2.03",
           "1.2.3-",
           "1.2.3+",
           "1.2.3-01",
           "1.2.3-rc..1",
           "1.2.3-rc.",
           "1.2.3+a..b",
           "1.2.3-rc_1",
           "1.2.3+b+c",
           "18446744073709551616.0.0",
           "1.18446744073709551616.0",
           "1.0.99999999999999999999",
           "1.2.3-\xc3\xa9",
           "-1.2.3",
           "1.-2.3",
           "\xef\xbb\xbf"
           "1.2.3",
       }) {
    EXPECT_FALSE(parse_semver(text)) << '"' << text << '"';
  }
  // Leading zeros are allowed in build metadata and in alphanumeric pre-release identifiers.
  EXPECT_TRUE(parse_semver("1.2.3-0a.00-1+001"));
}

TEST(Semver, TextsThatDoNotParseCountAsZero) {
  // Unparsable text is treated as the zero version, so it sorts below 0.0.1 and compares equal to
  // 0.0.0.
  EXPECT_EQ(parse_semver_or_zero("v1.2.3"), SemVer{});
  EXPECT_EQ(parse_semver_or_zero("letters"), SemVer{});
  EXPECT_GT(parse_semver_or_zero("0.0.1"), parse_semver_or_zero("garbage"));
  EXPECT_TRUE((parse_semver_or_zero("0.0.0") <=> parse_semver_or_zero("x")) == 0);
}

TEST(Semver, OrdersPrecedenceThenBuildMetadata) {
  struct Case {
    const char* lower;
    const char* higher;
  };
  // Numeric identifiers compare as numbers (2 < 10, 9 < 10), and numeric ones rank below
  // alphanumeric ones. Pre-release numbers beyond 64 bits still order by value. Build metadata
  // breaks ties after precedence, e.g. 1.0.0 < 1.0.0+2 and +1 < +01, but 1.2.3+zzz still ranks
  // below 1.2.4.
  for (const Case& c : std::initializer_list<Case>{
           {"0.4.22", "0.4.23"},
           {"0.9.0", "0.10.0"},
           {"1.2.3-rc.1", "1.2.3"},
           {"1.0.0-rc.1", "1.0.0"},
           {"1.0.0-alpha", "1.0.0-alpha.1"},
           {"1.0.0-2", "1.0.0-10"},
           {"1.0.0-999", "1.0.0-a"},
           {"1.0.0-beta.18446744073709551616", "1.0.0-beta.99999999999999999999"},
           {"1.0.0", "1.0.0+2"},
           {"1.2.3+build.1", "1.2.3+build.2"},
           {"1.2.3+build", "1.2.3+build.1"},
           {"1.2.3+9", "1.2.3+10"},
           {"1.2.3+1", "1.2.3+01"},
           {"1.2.3+10", "1.2.3+a"},
           {"1.2.3-rc.1+zzz", "1.2.3-rc.2+aaa"},
           {"1.2.3+zzz", "1.2.4"},
       }) {
    // Each case text is known to parse, so the optional is dereferenced directly.
    SemVer lo = *parse_semver(c.lower);
    SemVer hi = *parse_semver(c.higher);
    EXPECT_LT(lo, hi) << c.lower << " < " << c.higher;
    EXPECT_GT(hi, lo) << c.higher << " > " << c.lower;
  }
}

TEST(Semver, CorpusValidEntriesParse) {
  auto lines = corpus_lines("valid.txt");
  if (!lines) return;
  // An empty corpus file would otherwise pass without checking anything.
  ASSERT_FALSE(lines->empty());
  for (const auto& line : *lines) EXPECT_TRUE(parse_semver(line)) << '"' << line << '"';
}

TEST(Semver, CorpusInvalidEntriesAreRefused) {
  auto lines = corpus_lines("invalid.txt");
  if (!lines) return;
  ASSERT_FALSE(lines->empty());
  for (const auto& line : *lines) EXPECT_FALSE(parse_semver(line)) << '"' << line << '"';
}

// Valid by the grammar; numbers of major, minor or patch beyond 64 bits are refused (the limit
// of the version record), long texts and large pre-release numbers are accepted.
TEST(Semver, CorpusImplementationLimits) {
  auto lines = corpus_lines("implementation-limits.txt");
  if (!lines) return;
  ASSERT_FALSE(lines->empty());
  for (const auto& line : *lines) {
    // Keeps only major.minor.patch by cutting at the first - or +.
    std::string core = line.substr(0, line.find_first_of("-+"));
    bool core_fits = true;
    std::size_t start = 0;
    for (int i = 0; i < 3; ++i) {
      std::size_t dot = core.find('.', start);
      std::string number = core.substr(start, dot == std::string::npos ? core.npos : dot - start);
      // Fewer than 20 digits always fits in 64 bits. At 20 digits the text comparison with
      // UINT64_MAX is valid because the lengths match, e.g. 18446744073709551616 compares greater
      // and is refused.
      core_fits = core_fits &&
                  (number.size() < 20 || (number.size() == 20 && number <= "18446744073709551615"));
      start = dot + 1;
    }
    EXPECT_EQ(bool(parse_semver(line)), core_fits) << line;
  }
}

TEST(Semver, CorpusOrdering) {
  auto lines = corpus_lines("ordering.txt");
  if (!lines) return;
  ASSERT_FALSE(lines->empty());
  for (const auto& line : *lines) {
    // Each corpus line holds two versions joined by " < ".
    auto [a, b] = split(line, " < ");
    auto va = parse_semver(a);
    auto vb = parse_semver(b);
    ASSERT_TRUE(va && vb) << line;
    EXPECT_LT(*va, *vb) << line;
    EXPECT_GT(*vb, *va) << line;
  }
}

// Equal precedence: equal once the build metadata is set aside; with it, equal only when the
// texts are the same (build metadata breaks the tie).
TEST(Semver, CorpusEqualPrecedence) {
  auto lines = corpus_lines("equal.txt");
  if (!lines) return;
  ASSERT_FALSE(lines->empty());
  for (const auto& line : *lines) {
    auto [a, b] = split(line, " == ");
    auto va = parse_semver(a);
    auto vb = parse_semver(b);
    ASSERT_TRUE(va && vb) << line;
    SemVer pa = *va, pb = *vb;
    // Clearing build metadata leaves precedence alone to compare.
    pa.build.clear();
    pb.build.clear();
    EXPECT_TRUE((pa <=> pb) == 0) << line;
    // With metadata kept, two versions are equal only when their texts match exactly.
    EXPECT_EQ((*va <=> *vb) == 0, a == b) << line;
  }
}

TEST(Semver, StagingNamesSortByVersionWithOtherNamesBelow) {
  std::vector<std::string> names = {"0.11.0", "zeta",  "0.9.0",  "0.10.0",  "1.0.0-rc.1",
                                    "1.0.0",  "alpha", "v2.0.0", "0.10.0+1"};
  // Parsable names sort by version order. The others sort below all of them, in text order among
  // themselves: alpha, v2.0.0, zeta.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return compare_staging_names(a, b) < 0;
  });
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "v2.0.0", "zeta", "0.9.0", "0.10.0",
                                             "0.10.0+1", "0.11.0", "1.0.0-rc.1", "1.0.0"}));
  // Identical names compare equal, so the order is consistent for std::sort.
  EXPECT_TRUE(compare_staging_names("1.0.0", "1.0.0") == 0);
}

}  // namespace
}  // namespace talo_updater
