/*
 * Checks how talo::read_json reads the release records from JSON text: PlatformAsset, Manifest and
 * GitHubRelease in full, and GitHubAsset and every other record through the null test. Each record
 * can come from an object with named keys or from an array holding its fields in order. Each table
 * test hands its Case list to check_cases, which reads every text with the record type and
 * compares either the record or the exact error message, line and column included. The corpus test
 * runs the JSON parsing corpus through read_json_record: texts marked valid may fail only as
 * refused records, and texts marked invalid must fail.
 */
#include "updater/src/update/release_records.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "common/files/path_text.hpp"
#include "tests/support/corpus.hpp"
#include "tests/support/temp_dir.hpp"

namespace talo_updater {
namespace {

namespace fs = std::filesystem;

// A case of one record type: the text and either the record read or the error.
template <class T>
struct Case {
  // Label shown in the trace, so a failing row can be found by name.
  std::string name;
  // The whole JSON text handed to the reader, also shown in the trace.
  std::string text;
  // Holds a T when the text must read to that record, or the full error message when it must fail;
  // check_cases picks its branch by which alternative is held.
  std::variant<T, std::string> expected;
};

// Runs every case with the one record type. An ASSERT failure returns from this function and skips
// the remaining cases, so a case whose outcome is the wrong kind (record instead of error, or the
// reverse) hides later rows until it is fixed.
template <class T>
void check_cases(const talo::RecordType<T>& type, const std::vector<Case<T>>& cases) {
  for (const auto& c : cases) {
    // Both the name and the text go into the trace, because the column numbers in the messages can
    // only be checked against the text itself.
    SCOPED_TRACE(c.name + ": " + c.text);
    auto read = talo::read_json(c.text, type);
    if (const T* expected = std::get_if<T>(&c.expected)) {
      // gtest builds the streamed message only when the assertion fails, so read.error() is
      // reached only when there is an error.
      ASSERT_TRUE(read.has_value()) << read.error().message();
      EXPECT_EQ(*read, *expected);
    } else {
      ASSERT_FALSE(read.has_value());
      // The whole message is compared, so any change in wording or in the reported position breaks
      // these rows.
      EXPECT_EQ(read.error().message(), std::get<std::string>(c.expected));
    }
  }
}

// The record that the three required keys read to: size defaults to 0 and both installer texts
// stay empty. Only size varies, because the alias and array rows differ from the plain text only
// there.
PlatformAsset asset(std::uint64_t size = 0) {
  return PlatformAsset{.binary = "b.exe", .download_url = "u", .sha256 = "s", .size = size};
}

// req holds the required keys without braces, so rows can add keys after it. It is 48 characters
// long, so "{" + req + "}" is 50 and the " x" of the trailing-data row puts the x at column 52.
TEST(ReleaseRecords, PlatformAsset) {
  const std::string req = R"("binary":"b.exe","download_url":"u","sha256":"s")";
  // Columns point at the end of the token where the fault was found. In "binary and filename" the
  // key "filename" ends at column 24 and is reported as a duplicate `binary`, so an alias and its
  // field count as one field in either order. In "missing sha256" the text is 33 characters long,
  // so the missing field is reported at the closing brace. 18446744073709551615 is the largest u64
  // and is read, while one more is reported as a floating point number. Array forms take 3 to 6
  // elements.
  check_cases<PlatformAsset>(
      platform_asset_type(),
      {
          {"required fields only: size 0, installer texts empty", "{" + req + "}", asset()},
          {"every field",
           R"({"binary":"b","download_url":"d","sha256":"S","size":18446744073709551615,)"
           R"("installer":"i","installer_url":"iu"})",
           PlatformAsset{"b", "d", "S", 18446744073709551615u, "i", "iu"}},
          {"aliases filename and size_bytes",
           R"({"filename":"b.exe","download_url":"u","sha256":"s","size_bytes":5})", asset(5)},
          {"unknown keys of any value skipped",
           "{" + req + R"(,"extra":null,"nested":{"binary":1},"Size":"x"})", asset()},
          {"array form short", R"(["b.exe","u","s"])", asset()},
          {"array form long", R"(["b.exe","u","s",7,"i","iu"])",
           PlatformAsset{"b.exe", "u", "s", 7, "i", "iu"}},
          {"binary and filename", R"({"binary":"a","filename":"b"})",
           "duplicate field `binary` at line 1 column 24"},
          {"filename and binary", R"({"filename":"a","binary":"b"})",
           "duplicate field `binary` at line 1 column 24"},
          {"size and size_bytes", "{" + req + R"(,"size":1,"size_bytes":2})",
           "duplicate field `size` at line 1 column 71"},
          {"sha256 twice", "{" + req + R"(,"sha256":"t"})",
           "duplicate field `sha256` at line 1 column 58"},
          {"missing sha256", R"({"binary":"b","download_url":"u"})",
           "missing field `sha256` at line 1 column 33"},
          {"missing binary", R"({"download_url":"u","sha256":"s"})",
           "missing field `binary` at line 1 column 33"},
          {"keys are case-sensitive", R"({"Binary":"b","download_url":"u","sha256":"s"})",
           "missing field `binary` at line 1 column 46"},
          {"array form ends before a required field", R"(["b.exe","u"])",
           "invalid length 2, expected struct PlatformAsset with 6 elements at line 1 column 13"},
          {"array form too long", R"(["b.exe","u","s",7,"i","iu","x"])",
           "invalid length 7, expected struct PlatformAsset with 6 elements at line 1 column 32"},
          {"size as text", "{" + req + R"(,"size":"5"})",
           R"(invalid type: string "5", expected u64 at line 1 column 60)"},
          {"negative size", "{" + req + R"(,"size":-5})",
           "invalid value: integer `-5`, expected u64 at line 1 column 59"},
          {"size with a fraction", "{" + req + R"(,"size":5.0})",
           "invalid type: floating point `5.0`, expected u64 at line 1 column 60"},
          {"size beyond 64 bits", "{" + req + R"(,"size":18446744073709551616})",
           "invalid type: floating point `18446744073709551616`, expected u64 at line 1 column "
           "77"},
          {"sha256 as a number", R"({"binary":"b","download_url":"u","sha256":5})",
           "invalid type: integer `5`, expected a string at line 1 column 43"},
          {"not an object or array", R"("b.exe")",
           R"(invalid type: string "b.exe", expected struct PlatformAsset at line 1 column 7)"},
          {"trailing data", "{" + req + "} x",
           "parse error at line 1, column 52: syntax error while parsing value - invalid literal"},
          {"two values", "{" + req + "}{}",
           "parse error at line 1, column 51: syntax error while parsing value - unexpected '{'; "
           "expected end of input"},
      });
}

// null is refused for every key, aliases included. Only the start of the message is checked,
// because the expected type named after it differs from field to field.
TEST(ReleaseRecords, NullIsRefusedForEveryField) {
  // Generic over the record type, so one lambda serves all four types.
  auto refuses_null = [](auto& type, const std::string& key) {
    SCOPED_TRACE(key);
    // The key is spliced between `{"` and `":null}`, so a key holding quotes can reach deeper into
    // the text.
    auto read = talo::read_json(R"({")" + key + R"(":null})", type);
    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(read.error().message().starts_with("invalid type: null, expected "))
        << read.error().message();
  };
  for (const char* key : {"binary", "filename", "download_url", "sha256", "size", "size_bytes",
                          "installer", "installer_url"}) {
    refuses_null(platform_asset_type(), key);
  }
  for (const char* key : {"version", "released_at", "platforms", "changelog"}) {
    refuses_null(manifest_type(), key);
  }
  for (const char* key : {"tag_name", "html_url", "published_at", "assets"}) {
    refuses_null(github_release_type(), key);
  }
  for (const char* key : {"name", "size", "browser_download_url"}) {
    refuses_null(github_asset_type(), key);
  }
  // Inside the collections too.
  refuses_null(manifest_type(), "platforms\":{\"windows_x64");
  // Spliced, this reads `{"assets":[null],"x":null}`: the null inside the array is met before the
  // trailing key, so the refusal comes from the asset element.
  refuses_null(github_release_type(), "assets\":[null],\"x");
}

// Every row reads version "1.0.0", so the helper takes only the fields that vary.
TEST(ReleaseRecords, Manifest) {
  const std::string entry = R"({"binary":"b.exe","download_url":"u","sha256":"s"})";
  // Builds the expected Manifest; released_at and changelog default to empty, which matches what
  // the reader gives when those keys are absent.
  auto manifest = [](std::map<std::string, PlatformAsset> platforms, std::string released = "",
                     std::string changelog = "") {
    return Manifest{"1.0.0", std::move(released), std::move(platforms), std::move(changelog)};
  };
  // Duplicate keys inside the platforms map are allowed and the later entry wins, while a
  // duplicate field of a record is an error. A number beyond every range is skipped under an
  // unknown key but fails the parse as a field's value. The array form needs version, released_at
  // and platforms, so 3 elements are accepted and 2 are not. Only JSON white space (space, tab,
  // CR, LF) may surround the value; the trailing form feed is refused.
  check_cases<Manifest>(
      manifest_type(),
      {
          {"required fields only", R"({"version":"1.0.0","platforms":{}})", manifest({})},
          {"every field",
           R"({"version":"1.0.0","released_at":"r","platforms":{"windows_x64":)" + entry +
               R"(},"changelog":"c"})",
           manifest({{"windows_x64", asset()}}, "r", "c")},
          {"a platform given twice: the later entry wins",
           R"({"version":"1.0.0","platforms":{"windows_x64":)" + entry +
               R"(,"windows_x64":["b.exe","u","s",9]}})",
           manifest({{"windows_x64", asset(9)}})},
          {"unknown keys skipped", R"({"x":[1,{"version":2}],"version":"1.0.0","platforms":{}})",
           manifest({})},
          {"numbers beyond every range under unknown keys skipped",
           R"({"x":)" + std::string(400, '9') +
               R"(,"version":"1.0.0","y":[-1e999999],)"
               R"("platforms":{"windows_x64":{"binary":"b.exe","z":1E+400,"download_url":"u",)"
               R"("sha256":"s"}}})",
           manifest({{"windows_x64", asset()}})},
          {"a number beyond every range as a field's value",
           R"({"version":"1.0.0","platforms":{"windows_x64":{"binary":"b.exe","download_url":"u",)"
           R"("sha256":"s","size":1e400}}})",
           "number overflow parsing '1e400'"},
          {"array form short", R"(["1.0.0","",{}])", manifest({})},
          {"array form long", R"(["1.0.0","r",{"p":)" + entry + R"(},"c"])",
           manifest({{"p", asset()}}, "r", "c")},
          {"array form ends before platforms", R"(["1.0.0","r"])",
           "invalid length 2, expected struct Manifest with 4 elements at line 1 column 13"},
          {"array form empty", "[]",
           "invalid length 0, expected struct Manifest with 4 elements at line 1 column 2"},
          {"array form too long", R"(["1.0.0","",{},"",1])",
           "invalid length 5, expected struct Manifest with 4 elements at line 1 column 20"},
          {"missing version", R"({"platforms":{}})", "missing field `version` at line 1 column 16"},
          {"missing platforms", R"({"version":"1.0.0"})",
           "missing field `platforms` at line 1 column 19"},
          {"version twice", R"({"version":"1","version":"2","platforms":{}})",
           "duplicate field `version` at line 1 column 24"},
          {"a broken entry under another key",
           R"({"version":"1.0.0","platforms":{"windows_x64":)" + entry +
               R"(,"linux":{"binary":"b"}}})",
           "missing field `download_url` at line 1 column 119"},
          {"an entry holding both size keys",
           R"({"version":"1.0.0","platforms":{"windows_x64":{"binary":"b","download_url":"u",)"
           R"("sha256":"s","size":1,"size_bytes":1}}})",
           "duplicate field `size` at line 1 column 113"},
          {"platforms as an array", R"({"version":"1.0.0","platforms":[]})",
           "invalid type: sequence, expected a map at line 1 column 32"},
          {"version as a number", R"({"version":1,"platforms":{}})",
           "invalid type: integer `1`, expected a string at line 1 column 12"},
          {"changelog as an array", R"({"version":"1","platforms":{},"changelog":[]})",
           "invalid type: sequence, expected a string at line 1 column 43"},
          {"trailing comma", R"({"version":"1","platforms":{},})",
           "parse error at line 1, column 31: syntax error while parsing object key - unexpected "
           "'}'; expected string literal"},
          {"JSON white space around it", " \t\r\n{\"version\":\"1.0.0\",\"platforms\":{}}\r\n\t ",
           manifest({})},
          {"other white space after it", "{\"version\":\"1.0.0\",\"platforms\":{}}\f",
           "parse error at line 1, column 35: syntax error while parsing value - invalid literal"},
      });
}

// Unlike PlatformAsset and Manifest, GitHubRelease and GitHubAsset have no optional fields, so
// their array forms must hold exactly 4 and 3 elements. One assets array may mix the object and
// the array form, and the assets keep their order.
TEST(ReleaseRecords, GitHubRelease) {
  const std::string head = R"("tag_name":"v1","html_url":"h","published_at":"p")";
  // Fixes the three head fields so each row states only its assets.
  auto release = [](std::vector<GitHubAsset> assets) {
    return GitHubRelease{"v1", "h", "p", std::move(assets)};
  };
  check_cases<GitHubRelease>(
      github_release_type(),
      {
          {"no assets", "{" + head + R"(,"assets":[]})", release({})},
          {"assets in order, unknown keys skipped",
           "{" + head +
               R"(,"id":5,"author":{"login":"x"},"assets":[{"name":"a","size":1,)"
               R"("browser_download_url":"ua","state":"uploaded"},["b",2,"ub"]],"draft":false})",
           release({{"a", 1, "ua"}, {"b", 2, "ub"}})},
          {"array form", R"(["v1","h","p",[]])", release({})},
          {"array form short", R"(["v1","h","p"])",
           "invalid length 3, expected struct GitHubRelease with 4 elements at line 1 column 14"},
          {"array form long", R"(["v1","h","p",[],1])",
           "invalid length 5, expected struct GitHubRelease with 4 elements at line 1 column 19"},
          {"missing published_at", R"({"tag_name":"v1","html_url":"h","assets":[]})",
           "missing field `published_at` at line 1 column 44"},
          {"missing assets", "{" + head + "}", "missing field `assets` at line 1 column 51"},
          {"tag_name twice", "{" + head + R"(,"assets":[],"tag_name":"v2"})",
           "duplicate field `tag_name` at line 1 column 73"},
          {"assets as an object", "{" + head + R"(,"assets":{}})",
           "invalid type: map, expected a sequence at line 1 column 61"},
          {"an asset without size",
           "{" + head + R"(,"assets":[{"name":"a","browser_download_url":"u"}]})",
           "missing field `size` at line 1 column 100"},
          {"an asset in a short array form", "{" + head + R"(,"assets":[["a",1]]})",
           "invalid length 2, expected struct GitHubAsset with 3 elements at line 1 column 68"},
          {"an asset in a long array form", "{" + head + R"(,"assets":[["a",1,"u",2]]})",
           "invalid length 4, expected struct GitHubAsset with 3 elements at line 1 column 74"},
          {"an asset size as text", "{" + head + R"(,"assets":[["a","1","u"]]})",
           R"(invalid type: string "1", expected u64 at line 1 column 69)"},
          {"an asset as a string", "{" + head + R"(,"assets":["a"]})",
           R"(invalid type: string "a", expected struct GitHubAsset at line 1 column 64)"},
          {"duplicate asset field", "{" + head + R"(,"assets":[{"name":"a","name":"b"}]})",
           "duplicate field `name` at line 1 column 79"},
      });
}

// Valid corpus texts that are not releases must fail only with the refused kind, never as a syntax
// error. Every text marked invalid must be refused by both record types.
TEST(ReleaseRecordsCorpus, RefusesEveryTextThatJsonRefuses) {
  const std::optional<fs::path> dir = talo_test::corpus_dir("json/test_parsing", "y_object.json");
  // When corpus_dir yields no directory, the test ends here and passes without any check.
  if (!dir) return;
  int refused = 0;
  for (const auto& entry : fs::directory_iterator(*dir)) {
    const std::string name = talo::path_to_utf8(entry.path().filename());
    // Only .json files are read; anything else in the directory is skipped.
    if (!name.ends_with(".json")) continue;
    SCOPED_TRACE(name);
    const std::string text = talo_test::read_file_or_empty(entry.path());
    // read_json_record, unlike read_json, reports a failure kind, which is what separates a
    // refused record from a parse failure.
    auto manifest = talo::read_json_record(text, manifest_type());
    auto release = talo::read_json_record(text, github_release_type());
    if (name.starts_with("y_")) {
      // Valid JSON that is no manifest is refused for what it holds, never for its syntax.
      if (!manifest) {
        // Reached only when the manifest read failed; a y_ text that happens to read as a manifest
        // passes.
        EXPECT_EQ(manifest.error().kind, talo::JsonFailure::Kind::refused);
      }
      if (!release) {
        EXPECT_EQ(release.error().kind, talo::JsonFailure::Kind::refused);
      }
    }
    // Files with other prefixes are checked only by the y_ branch above, which does not apply to
    // them.
    if (!name.starts_with("n_")) continue;
    // Refused, for its syntax or for what the record met before the fault.
    EXPECT_FALSE(manifest.has_value());
    EXPECT_FALSE(release.has_value());
    ++refused;
  }
  // Pins how many n_ files were seen, so a corpus with files missing or names changed fails here
  // instead of passing on fewer checks.
  EXPECT_EQ(refused, 188);
}

}  // namespace
}  // namespace talo_updater
