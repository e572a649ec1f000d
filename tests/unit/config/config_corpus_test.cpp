// The configuration reader against the toml-test corpus of TOML 1.0 documents.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/files/path_text.hpp"
#include "tests/support/corpus.hpp"
#include "tests/support/temp_dir.hpp"
#include "updater/src/config/config.hpp"
#include "updater/src/config/config_toml.hpp"

namespace talo_updater {
namespace {

namespace fs = std::filesystem;

// Returns the corpus files of one kind ("valid/" or "invalid/") from the corpus's own list.
std::vector<std::string> corpus_files(const fs::path& dir, std::string_view kind) {
  // A missing list file reads as empty, which yields no files. The count checks in the tests then
  // catch that case.
  std::vector<std::string> files;
  std::istringstream list(talo_test::read_file_or_empty(dir / "files-toml-1.0.0"));
  for (std::string line; std::getline(list, line);) {
    // Strips a carriage return so a list with CRLF endings still passes the ".toml" suffix check.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Only TOML documents of the requested kind are kept. Their JSON expectations are found later
    // by changing the extension.
    if (line.starts_with(kind) && line.ends_with(".toml")) files.push_back(line);
  }
  return files;
}

// Documents that are not UTF-8: refused while reading, before any TOML is parsed.
const std::set<std::string> not_utf8 = {
    "invalid/encoding/bad-codepoint.toml",
    "invalid/encoding/bad-utf8-at-end.toml",
    "invalid/encoding/bad-utf8-in-array.toml",
    "invalid/encoding/bad-utf8-in-comment.toml",
    "invalid/encoding/bad-utf8-in-multiline-literal.toml",
    "invalid/encoding/bad-utf8-in-multiline.toml",
    "invalid/encoding/bad-utf8-in-string-literal.toml",
    "invalid/encoding/bad-utf8-in-string.toml",
    "invalid/encoding/utf16-bom.toml",
};

// --- Comparing a parsed document with the corpus's tagged JSON ----------------------------

std::string two(int n) { return fmt::format("{:02}", n); }

std::string date_text(const toml::date& d) {
  // Zero-pads every field: year 987, month 5, day 7 gives "0987-05-07".
  return fmt::format("{:04}-{}-{}", d.year, two(d.month), two(d.day));
}

// Times to millisecond precision, further digits truncated.
std::string time_text(const toml::time& t) {
  // For example, 123456789 nanoseconds divided by 1'000'000 gives 123, printed as ".123".
  // 5'000'000 nanoseconds gives ".005".
  return fmt::format("{}:{}:{}.{:03}", two(t.hour), two(t.minute), two(t.second),
                     t.nanosecond / 1'000'000);
}

std::string offset_text(int minutes) {
  // Zero counts as positive, so an offset of 0 prints as "+00:00". An offset of -330 becomes
  // "-05:30".
  const char sign = minutes < 0 ? '-' : '+';
  minutes = std::abs(minutes);
  return fmt::format("{}{}:{}", sign, two(minutes / 60), two(minutes % 60));
}

// Returns the corpus's date/time text in the form of the functions above.
std::string normalized_date_time(std::string v) {
  // Traces "1979-05-27 07:32:00.9999Z" as follows. The date part gives "1979-05-27" and the
  // separator becomes 'T'. The time adds "07:32:00". The fraction ".9999" is truncated to ".999",
  // and "Z" becomes "+00:00". A bare "07:32:00" gets ".000" appended.
  std::string out;
  std::size_t i = 0;
  // A '-' at index 4 with at least ten characters marks text that starts with a date, as opposed
  // to a local time.
  if (v.size() >= 10 && v[4] == '-') {
    out = v.substr(0, 10);
    i = 10;
    if (i == v.size()) return out;
    out += 'T';
    // Skips the separator, whether it was 'T' or a space, since 'T' was already written in its
    // place.
    ++i;
  }
  out += v.substr(i, 8);
  i += 8;
  std::string fraction = ".";
  if (i < v.size() && v[i] == '.') {
    ++i;
    while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) fraction += v[i++];
  }
  // Pads or truncates the fraction to exactly three digits, matching time_text's millisecond form.
  fraction.resize(4, '0');
  out += fraction;
  if (i < v.size()) {
    std::string offset = v.substr(i);
    // These spellings all mean a zero offset, which offset_text always writes as "+00:00".
    out += (offset == "Z" || offset == "z" || offset == "-00:00") ? "+00:00" : offset;
  }
  return out;
}

// Returns empty text for nodes that are not dates or times. Callers check the node's kind first,
// so an empty match never counts.
std::string value_text(const toml::node& node) {
  if (const auto* d = node.as_date()) return date_text(d->get());
  if (const auto* t = node.as_time()) return time_text(t->get());
  if (const auto* dt = node.as_date_time()) {
    const toml::date_time& v = dt->get();
    std::string out = date_text(v.date) + "T" + time_text(v.time);
    if (v.offset) out += offset_text(v.offset->minutes);
    return out;
  }
  return "";
}

bool parse_double(const std::string& text, double& out) {
  // Every NaN spelling maps to a NaN, because the caller treats any two NaNs as equal regardless
  // of sign.
  if (text == "nan" || text == "+nan" || text == "-nan") {
    out = std::nan("");
    return true;
  }
  if (text == "inf" || text == "+inf") {
    out = INFINITY;
    return true;
  }
  if (text == "-inf") {
    out = -INFINITY;
    return true;
  }
  char* end = nullptr;
  out = std::strtod(text.c_str(), &end);
  // Succeeds only when strtod consumed the whole text, so "1.5x" is refused.
  return end != nullptr && *end == '\0';
}

bool is_tagged_scalar(const nlohmann::json& j) {
  // Only an object with exactly these two keys, both holding strings, counts as a tagged scalar.
  // Any other object is compared as a table.
  return j.is_object() && j.size() == 2 && j.contains("type") && j.contains("value") &&
         j["type"].is_string() && j["value"].is_string();
}

// Returns an empty text when `node` holds what `expected` describes, else where it differs.
std::string difference(const toml::node& node, const nlohmann::json& expected,
                       const std::string& at) {
  if (is_tagged_scalar(expected)) {
    const std::string type = expected["type"];
    const std::string value = expected["value"];
    if (type == "string") {
      if (node.is_string() && node.as_string()->get() == value) return "";
    } else if (type == "integer") {
      // Integers are compared as decimal text, so the expected value must be written in plain
      // decimal form.
      if (node.is_integer() && std::to_string(node.as_integer()->get()) == value) return "";
    } else if (type == "float") {
      double want = 0;
      if (node.is_floating_point() && parse_double(value, want)) {
        const double got = node.as_floating_point()->get();
        // NaN never equals itself, so two NaNs are accepted explicitly. Otherwise equality is
        // exact, which also lets -0.0 match 0.0.
        if ((std::isnan(want) && std::isnan(got)) || want == got) return "";
      }
    } else if (type == "bool") {
      if (node.is_boolean() && (node.as_boolean()->get() ? "true" : "false") == value) return "";
    } else if (type == "datetime" || type == "datetime-local") {
      // "datetime" requires an offset to be present, and "datetime-local" requires it to be
      // absent.
      const bool offset = type == "datetime";
      if (node.is_date_time() && node.as_date_time()->get().offset.has_value() == offset &&
          value_text(node) == normalized_date_time(value)) {
        return "";
      }
    } else if (type == "date-local") {
      if (node.is_date() && value_text(node) == normalized_date_time(value)) return "";
    } else if (type == "time-local") {
      if (node.is_time() && value_text(node) == normalized_date_time(value)) return "";
    }
    // Any mismatch, including an unrecognised type tag, ends up here.
    return fmt::format("{}: expected {} {}", at, type, value);
  }
  if (expected.is_array()) {
    const auto* array = node.as_array();
    if (array == nullptr || array->size() != expected.size()) {
      return fmt::format("{}: expected an array of {}", at, expected.size());
    }
    for (std::size_t i = 0; i < array->size(); ++i) {
      // Returns the first differing element, with its index added to the path.
      std::string d = difference(*array->get(i), expected[i], fmt::format("{}[{}]", at, i));
      if (!d.empty()) return d;
    }
    return "";
  }
  const auto* table = node.as_table();
  // Requiring equal sizes, together with finding every expected key below, makes the two tables
  // hold the same set of keys.
  if (table == nullptr || !expected.is_object() || table->size() != expected.size()) {
    return fmt::format("{}: expected a table of {}", at, expected.size());
  }
  for (const auto& [key, value] : expected.items()) {
    const toml::node* child = table->get(key);
    if (child == nullptr) return fmt::format("{}: missing key {:?}", at, key);
    std::string d = difference(*child, value, at + "." + key);
    if (!d.empty()) return d;
  }
  return "";
}

TEST(ConfigCorpus, ParsesEveryValidDocumentToItsExpectedValue) {
  // When the corpus is not available, the test returns early and passes without checking anything.
  const std::optional<fs::path> dir = talo_test::corpus_dir("toml", "files-toml-1.0.0");
  if (!dir) return;
  const auto files = corpus_files(*dir, "valid/");
  // Pinning the count means a missing or truncated list is noticed rather than silently checking
  // fewer documents.
  EXPECT_EQ(files.size(), 210u);
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    const fs::path path = *dir / talo::path_from_utf8(file);
    // Parses with parse_toml directly, skipping load_config's reading and checking of the file.
    auto parsed = detail::parse_toml(talo_test::read_file_or_empty(path));
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    const fs::path json_path = fs::path(path).replace_extension(".json");
    const auto expected =
        nlohmann::json::parse(talo_test::read_file_or_empty(json_path), nullptr, false);
    ASSERT_FALSE(expected.is_discarded()) << "unreadable " << talo::path_to_utf8(json_path);
    const toml::node* root = detail::TomlValueAccess::node(*parsed);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(difference(*root, expected, "<root>"), "");
  }
}

TEST(ConfigCorpus, RefusesEveryInvalidDocument) {
  const std::optional<fs::path> dir = talo_test::corpus_dir("toml", "files-toml-1.0.0");
  if (!dir) return;
  const auto files = corpus_files(*dir, "invalid/");
  EXPECT_EQ(files.size(), 499u);
  std::set<std::string> refused_while_reading;
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    const fs::path path = *dir / talo::path_from_utf8(file);
    // Goes through the full load path, so refusals can come either from reading the file or from
    // parsing it.
    auto config = load_config(path);
    ASSERT_FALSE(config.has_value());
    const std::string shown = talo::quoted(talo::path_to_utf8(path));
    // Exactly one cause is expected for every refusal.
    ASSERT_EQ(config.error().causes().size(), 1u) << talo::format_chain(config.error());
    // A read failure is recognised by its message. The set collected here must match not_utf8
    // exactly, as checked at the end.
    if (config.error().message() == "Failed to read " + shown) {
      refused_while_reading.insert(file);
      EXPECT_EQ(config.error().causes()[0], "stream did not contain valid UTF-8");
      continue;
    }
    EXPECT_EQ(config.error().message(), "Failed to parse " + shown);
    // Keys defined twice are worded by the reader's own rule, never by toml++'s text.
    const std::string& cause = config.error().causes()[0];
    EXPECT_EQ(cause.find("cannot redefine"), std::string::npos) << cause;
    EXPECT_EQ(cause.find("into existing inline table"), std::string::npos) << cause;
    // Refused by the TOML parse itself, not only by the reading of the record.
    EXPECT_FALSE(detail::parse_toml(talo_test::read_file_or_empty(path)).has_value());
  }
  // Set equality catches both failures: a listed document that was not refused while reading, and
  // one refused while reading that is not listed.
  EXPECT_EQ(refused_while_reading, not_utf8);
}

}  // namespace
}  // namespace talo_updater
