/*
 * Tests the updater's release sources. read_current_version reads the version file under the data
 * directory. fetch_manifest reads the windows_x64 entry of the configured manifest.
 * fetch_latest_release picks a Windows ZIP asset and its .sha256 companion from the releases API.
 * release_sources bundles the three. All HTTP goes through FakeHttp: its factory records every
 * client built and every request sent, and answers with scripted responses or errors. run_task
 * drives each coroutine to its result. Outcome turns a result into either the record or the text
 * of the whole error chain, so one EXPECT_EQ can compare a row of either kind.
 */
#include "updater/src/update/release_sources.hpp"

#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/net/digest_companion.hpp"
#include "tests/support/fake_http_client.hpp"
#include "tests/support/long_texts.hpp"
#include "tests/support/run_task.hpp"
#include "tests/support/temp_dir.hpp"

namespace talo_updater {

// Shows a record in the failures of the tests.
void PrintTo(const UpdateInfo& i, std::ostream* os) {
  *os << "UpdateInfo{" << i.version << ", " << i.download_url << ", "
      << (i.sha256 ? *i.sha256 : "<none>") << ", " << i.size << "}";
}

namespace {

using talo_test::FakeHttp;
using talo_test::run_task;

// --- read_current_version ---------------------------------------------------------------------

class CurrentVersion : public ::testing::Test {
 protected:
  // Returns the version read with `bytes` as the version file, or without the file.
  std::string read_with(std::optional<std::string> bytes) {
    // nullopt writes nothing, which is how a row tests the missing file.
    if (bytes) {
      // The version file is read from updates/current-version.txt under the data directory, so the
      // directory is made before writing.
      std::filesystem::create_directories(dir_ / "updates");
      talo_test::write_file(dir_ / "updates" / "current-version.txt", *bytes);
    }
    // The read runs on the one-thread pool; run_task waits for it to finish.
    return run_task(read_current_version(dir_.path(), pool_.get_executor()));
  }

  // Each test gets its own directory, so files written here do not leak into other tests.
  talo_test::TempDir dir_;
  // One worker thread is enough, since each read is awaited before the next starts.
  asio::thread_pool pool_{1};
};

// White space is trimmed by the Unicode definition: NBSP, ideographic space, line separator and
// NEL are all removed. A byte-order mark and a zero-width space are kept. Empty or blank text
// gives "", not the fallback. The fallback 0.4.22 appears only when the file is missing or is not
// valid UTF-8, and a cut-off sequence at the end counts as invalid.
TEST_F(CurrentVersion, TrimsUnicodeWhiteSpaceAndFallsBackOnlyWhenUnreadable) {
  struct Case {
    std::string name;
    std::optional<std::string> bytes;
    std::string expected;
  } cases[] = {
      {"a line end", "0.4.21\n", "0.4.21"},
      {"CR LF and blanks at both ends", " \t0.4.21 \r\n", "0.4.21"},
      {"Unicode spaces (NBSP, ideographic space, line separator, NEL)",
       "\xC2\xA0\xE3\x80\x80"
       "1.0.0\xE2\x80\xA8\xC2\x85",
       "1.0.0"},
      {"inner white space kept", "1.0 .0\n", "1.0 .0"},
      {"a byte-order mark is not white space",
       "\xEF\xBB\xBF"
       "1.2.3\n",
       "\xEF\xBB\xBF"
       "1.2.3"},
      {"a zero-width space is not white space",
       "\xE2\x80\x8B"
       "1.2.3",
       "\xE2\x80\x8B"
       "1.2.3"},
      {"empty file", "", ""},
      {"white space only", " \r\n\t\xE2\x80\x83", ""},
      {"any text is taken as it is", "v9-not a version", "v9-not a version"},
      {"not UTF-8", "1.2.3\xFF", "0.4.22"},
      {"a broken sequence at the end", "1.2.3\xE2\x80", "0.4.22"},
      {"no file", std::nullopt, "0.4.22"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared before each row, so the no-file row does not see a file left by the row before it.
    std::filesystem::remove_all(dir_ / "updates");
    EXPECT_EQ(read_with(c.bytes), c.expected);
  }
}

// A directory at the file's path cannot be read as text, so it gives the same fallback as a
// missing file.
TEST_F(CurrentVersion, FallsBackWhenThePathIsADirectory) {
  std::filesystem::create_directories(dir_ / "updates" / "current-version.txt");
  EXPECT_EQ(run_task(read_current_version(dir_.path(), pool_.get_executor())), "0.4.22");
}

// --- fetch_manifest ---------------------------------------------------------------------------

constexpr const char* kManifestUrl = "http://updates.example:8080/manifest.json";

// Sets only the two fields these functions read. The default repo "owner/repo" is what kLatest is
// built from.
UpdaterConfig config_with(std::string manifest_url, std::string repo = "owner/repo") {
  UpdaterConfig config;
  config.update.manifest_url = std::move(manifest_url);
  config.update.releases_repo = std::move(repo);
  return config;
}

// more is placed right after the entry inside the platforms object, so it must start with a comma.
std::string manifest_body(const std::string& version, const std::string& entry,
                          const std::string& more = "") {
  return R"({"version":")" + version + R"(","platforms":{"windows_x64":)" + entry + more + "}}";
}

// An entry with every field that fetch_manifest copies into UpdateInfo, so the rows can check each
// one.
const std::string kEntry =
    R"({"binary":"talo.exe","download_url":"http://dl/t.zip","sha256":"ab12","size":42})";

// The outcome of a fetch: the record, or the error's whole chain.
using Outcome = std::variant<UpdateInfo, std::string>;

// For UpdateInfo results, returns the record. For fetch_manifest's optional result, returns the
// record or "<nothing>" when no manifest was fetched.
template <class T>
Outcome outcome_of(const talo::Result<T>& result) {
  // format_chain gives every message of the chain, so the expected strings include each context
  // prefix.
  if (!result) return talo::format_chain(result.error());
  if constexpr (std::is_same_v<T, UpdateInfo>) {
    return *result;
  } else {
    if (!*result) return std::string("<nothing>");
    return **result;
  }
}

// Builds the expected record; sha is optional because a release without a companion has no digest.
UpdateInfo info(std::string version, std::string url, std::optional<std::string> sha,
                std::uint64_t size) {
  return UpdateInfo{std::move(version), std::move(url), std::move(sha), size};
}

// The entry is taken verbatim: no trimming, no v removed, no lower-casing. Any 2xx status is read.
// Other statuses give "Manifest returned" with the reason phrase, and the body is not parsed. A
// broken entry under another platform still fails the whole parse. Columns count in the full body:
// in "no digest" the prefix up to "windows_x64": is 46 characters and the 33-character entry ends
// at column 79. A body of exactly kMaxResponseBytes is read; one byte more is refused.
TEST(FetchManifest, ReadsTheWindowsEntry) {
  const std::string parse = "Failed to parse manifest JSON: error decoding response body: ";
  struct Case {
    std::string name;
    talo::Result<talo::HttpResponse> answer;
    Outcome expected;
  } cases[] = {
      {"the entry as given", talo::HttpResponse{200, manifest_body("1.5.0", kEntry)},
       info("1.5.0", "http://dl/t.zip", "ab12", 42)},
      {"version and digest unchanged: v kept, upper case kept, blanks kept",
       talo::HttpResponse{200, manifest_body(" v1.4.0 ", R"({"binary":"b","download_url":"u",)"
                                                         R"("sha256":" ABCDEF "})")},
       info(" v1.4.0 ", "u", " ABCDEF ", 0)},
      {"an empty digest is still a digest",
       talo::HttpResponse{200, manifest_body("1.0.0", R"({"binary":"b","download_url":"u",)"
                                                      R"("sha256":""})")},
       info("1.0.0", "u", "", 0)},
      {"aliases filename and size_bytes",
       talo::HttpResponse{200, manifest_body("1.0.0", R"({"filename":"b","download_url":"u",)"
                                                      R"("sha256":"s","size_bytes":7})")},
       info("1.0.0", "u", "s", 7)},
      {"other platforms read and not used, a 2xx status other than 200",
       talo::HttpResponse{203, manifest_body("1.0.0", kEntry, R"(,"linux":["b","v","w"])")},
       info("1.0.0", "http://dl/t.zip", "ab12", 42)},
      {"the later of two windows_x64 entries",
       talo::HttpResponse{200, manifest_body("1.0.0", kEntry, R"(,"windows_x64":["b","v","w"])")},
       info("1.0.0", "v", "w", 0)},
      {"both size and size_bytes",
       talo::HttpResponse{200, manifest_body("1.0.0", R"({"binary":"b","download_url":"u",)"
                                                      R"("sha256":"s","size":1,"size_bytes":1})")},
       parse + "duplicate field `size` at line 1 column 113"},
      {"no digest",
       talo::HttpResponse{200, manifest_body("1.0.0", R"({"binary":"b","download_url":"u"})")},
       parse + "missing field `sha256` at line 1 column 79"},
      {"a broken entry under another key",
       talo::HttpResponse{200, manifest_body("1.0.0", kEntry, R"(,"macos":{"binary":5})")},
       parse + "invalid type: integer `5`, expected a string at line 1 column 146"},
      {"no windows_x64 entry",
       talo::HttpResponse{200, R"({"version":"1.0.0","platforms":{"Windows_x64":)" + kEntry + "}}"},
       std::string("No windows_x64 platform in manifest")},
      {"not JSON", talo::HttpResponse{200, "<html>"},
       parse +
           "parse error at line 1, column 1: syntax error while parsing value - invalid literal"},
      {"an empty body", talo::HttpResponse{200, ""},
       parse +
           "parse error at line 1, column 1: syntax error while parsing value - unexpected end of "
           "input; expected '[', '{', or a literal"},
      {"404 with a body that is not read", talo::HttpResponse{404, "{not json"},
       std::string("Manifest returned 404 Not Found")},
      {"an unknown status", talo::HttpResponse{599, manifest_body("1.0.0", kEntry)},
       std::string("Manifest returned 599 <unknown status code>")},
      {"a redirect that was not followed", talo::HttpResponse{304, ""},
       std::string("Manifest returned 304 Not Modified")},
      {"the time-out", talo::fail(talo_test::http_timed_out(kManifestUrl)),
       "Failed to fetch manifest: error sending request for url (" + std::string(kManifestUrl) +
           "): operation timed out"},
      {"the body cannot be read",
       talo::fail(talo_test::http_body_error(kManifestUrl,
                                             talo::Error("connection closed after 3 of 10 bytes"))),
       "Failed to parse manifest JSON: error reading response body for url (" +
           std::string(kManifestUrl) + "): connection closed after 3 of 10 bytes"},
      {"a body larger than any manifest",
       talo::HttpResponse{200, std::string(talo::kMaxResponseBytes + 1, ' ')},
       "Failed to parse manifest JSON: error reading response body for url (" +
           std::string(kManifestUrl) +
           "): response body is larger than the limit of 16777216 bytes"},
      {"a body of the largest size is read",
       talo::HttpResponse{
           200,
           manifest_body("1.0.0", kEntry) +
               std::string(talo::kMaxResponseBytes - manifest_body("1.0.0", kEntry).size(), ' ')},
       info("1.0.0", "http://dl/t.zip", "ab12", 42)},
  };
  // A new FakeHttp for each row, so requests and clients are counted per row.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttp http;
    http.respond(kManifestUrl, c.answer);
    // fetch_manifest yields a Result holding an optional record; outcome_of flattens both layers.
    auto result = run_task(fetch_manifest(config_with(kManifestUrl), http.factory()));
    EXPECT_EQ(outcome_of(result), c.expected);
    // Exactly one request per row: there are no retries, and no redirect is followed for the 304
    // row.
    ASSERT_EQ(http.requests.size(), 1u);
    EXPECT_EQ(http.requests[0].url, kManifestUrl);
    // The body of an answer outside 2xx is not read.
    ASSERT_TRUE(http.requests[0].get_options);
    // require_success is set on every request, which is how the body of a non-2xx answer goes
    // unread.
    EXPECT_TRUE(http.requests[0].get_options->require_success);
  }
}

// The manifest client is built once with the "talo-updater" user agent and a 10 second time-out.
TEST(FetchManifest, BuildsOneClientWithTheUserAgentAndTheTenSecondTimeOut) {
  FakeHttp http;
  http.respond(kManifestUrl, 200, manifest_body("1.0.0", kEntry));
  ASSERT_TRUE(run_task(fetch_manifest(config_with(kManifestUrl), http.factory())).has_value());
  ASSERT_EQ(http.clients_built.size(), 1u);
  EXPECT_EQ(http.clients_built[0].user_agent, "talo-updater");
  EXPECT_EQ(http.clients_built[0].timeout, std::chrono::milliseconds(10000));
}

// With an empty manifest URL the result is success holding nothing. Construction is scripted to
// fail, so a success also shows the factory was never used.
TEST(FetchManifest, SendsNothingWithoutAManifestUrl) {
  FakeHttp http;
  http.fail_construction(talo::Error("must not be built"));
  auto result = run_task(fetch_manifest(config_with(""), http.factory()));
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
  EXPECT_TRUE(http.requests.empty());
}

// A failure to build the client comes back without the "Failed to fetch manifest" prefix; a
// failure to send is wrapped in it.
TEST(FetchManifest, PassesClientErrorsOn) {
  FakeHttp http;
  http.fail_construction(talo::Error::os(12004, "An internal error occurred"));
  auto built = run_task(fetch_manifest(config_with(kManifestUrl), http.factory()));
  EXPECT_EQ(outcome_of(built), Outcome("An internal error occurred (os error 12004)"));

  // With nothing scripted, FakeHttp answers the request with a connection error.
  FakeHttp refused;  // no answer scripted: the connection is refused
  auto sent = run_task(fetch_manifest(config_with(kManifestUrl), refused.factory()));
  EXPECT_EQ(outcome_of(sent),
            Outcome("Failed to fetch manifest: error sending request for url (" +
                    std::string(kManifestUrl) +
                    "): A connection with the server could not be established (os error 12029)"));
}

// --- fetch_latest_release ---------------------------------------------------------------------

constexpr const char* kApi = "https://api.example";
// kApi followed by /repos/<releases_repo>/releases/latest, with the default repo of config_with.
constexpr const char* kLatest = "https://api.example/repos/owner/repo/releases/latest";

std::string asset_json(const std::string& name, std::uint64_t size = 1) {
  return fmt::format(R"({{"name":"{}","size":{},"browser_download_url":"https://dl/{}"}})", name,
                     size, name);
}

// Each asset's size is the length of its name, so the expected sizes are name lengths:
// "first-windows.zip" gives 17 and "windowsfoo.zip" gives 14.
std::string release_json(const std::string& tag, const std::vector<std::string>& names) {
  std::string assets;
  // Commas go only between assets, so an empty list gives "assets":[].
  for (const auto& n : names) assets += (assets.empty() ? "" : ",") + asset_json(n, n.size());
  return R"({"tag_name":")" + tag +
         R"(","html_url":"h","published_at":"2024-01-01T00:00:00Z","assets":[)" + assets + "]}";
}

// The archive is the first asset whose name holds lower-case "windows" anywhere and ends in
// lower-case ".zip"; "a-windows.zip.old" and "setup-windows.exe" are passed over. The companion is
// the asset named exactly archive + ".sha256", in any position in the list. Its first token,
// lower-cased in Unicode with invalid bytes replaced by U+FFFD, is the digest. A failing, 404,
// empty, blank or oversized companion gives no digest but still a release.
TEST(FetchLatestRelease, ChoosesTheArchiveAndItsDigestCompanion) {
  const std::string zip = "app-windows-x64.zip";
  const std::string sha = "https://dl/app-windows-x64.zip.sha256";
  struct Case {
    std::string name;
    std::vector<std::string> assets;
    // nullopt also means no second request is expected.
    std::optional<talo::Result<talo::HttpResponse>> companion;  // the answer at `sha`
    Outcome expected;
  } cases[] = {
      {"the companion before the archive",
       {"app-linux.zip", zip + ".sha256", zip},
       talo::HttpResponse{200, "ABCDEF0123  app-windows-x64.zip\n"},
       info("1.2.0", "https://dl/" + zip, "abcdef0123", zip.size())},
      {"the first qualifying archive",
       {"a-windows.zip.old", "first-windows.zip", zip},
       std::nullopt,
       info("1.2.0", "https://dl/first-windows.zip", std::nullopt, 17)},
      {"\"windows\" anywhere in the name",
       {"x.zip", "setup-windows.exe", "windowsfoo.zip"},
       std::nullopt,
       info("1.2.0", "https://dl/windowsfoo.zip", std::nullopt, 14)},
      {"an upper-case W",
       {"app-Windows-x64.zip"},
       std::nullopt,
       std::string("No windows ZIP asset found")},
      {"an upper-case ZIP",
       {"app-windows-x64.ZIP"},
       std::nullopt,
       std::string("No windows ZIP asset found")},
      {"no assets", {}, std::nullopt, std::string("No windows ZIP asset found")},
      {"no companion: no digest and no second request",
       {zip, "app-windows-x64.sha256"},
       std::nullopt,
       info("1.2.0", "https://dl/" + zip, std::nullopt, zip.size())},
      {"the companion's name is case-sensitive",
       {zip, zip + ".SHA256"},
       std::nullopt,
       info("1.2.0", "https://dl/" + zip, std::nullopt, zip.size())},
      {"a companion that answers 404",
       {zip, zip + ".sha256"},
       talo::HttpResponse{404, "abcdef"},
       info("1.2.0", "https://dl/" + zip, std::nullopt, zip.size())},
      {"a companion that cannot be reached",
       {zip, zip + ".sha256"},
       talo::fail(talo_test::http_timed_out(sha)),
       info("1.2.0", "https://dl/" + zip, std::nullopt, zip.size())},
      {"an empty companion",
       {zip, zip + ".sha256"},
       talo::HttpResponse{200, ""},
       info("1.2.0", "https://dl/" + zip, std::nullopt, zip.size())},
      {"a companion of white space only",
       {zip, zip + ".sha256"},
       talo::HttpResponse{200, " \r\n\t\xE3\x80\x80"},
       info("1.2.0", "https://dl/" + zip, std::nullopt, zip.size())},
      {"leading white space, an ideographic space after the token",
       {zip, zip + ".sha256"},
       talo::HttpResponse{200,
                          "\n  DEAD\xE3\x80\x80"
                          "file"},
       info("1.2.0", "https://dl/" + zip, "dead", zip.size())},
      {"any token is taken, invalid bytes replaced, Unicode lower-casing",
       {zip, zip + ".sha256"},
       talo::HttpResponse{200, "Not-A-\xC3\x84igest\xFF\n"},
       info("1.2.0", "https://dl/" + zip, "not-a-\xC3\xA4igest\xEF\xBF\xBD", zip.size())},
      {"a companion past the bound of a companion counts as none",
       {zip, zip + ".sha256"},
       talo::HttpResponse{200, "abcdef  " + std::string(talo::kMaxCompanionBytes, 'x')},
       info("1.2.0", "https://dl/" + zip, std::nullopt, zip.size())},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttp http;
    http.respond(kLatest, 200, release_json("v1.2.0", c.assets));
    if (c.companion) http.respond(sha, *c.companion);
    // Empty manifest URL, default repo: only the releases API is used.
    auto result = run_task(fetch_latest_release(config_with(""), http.factory(), kApi));
    EXPECT_EQ(outcome_of(result), c.expected);
    // Two requests exactly when the companion is listed and scripted, so an unlisted .sha256 file
    // is never fetched.
    ASSERT_EQ(http.requests.size(), c.companion ? 2u : 1u);
    EXPECT_EQ(http.requests[0].url, kLatest);
    if (c.companion) {
      EXPECT_EQ(http.requests[1].url, sha);
      ASSERT_TRUE(http.requests[1].get_options);
      // The companion read is capped at kMaxCompanionBytes; the oversized row sends 8 bytes more
      // than that ("abcdef  " plus the cap), and its answer then counts as no companion.
      EXPECT_EQ(http.requests[1].get_options->max_bytes, talo::kMaxCompanionBytes);
      EXPECT_TRUE(http.requests[1].get_options->require_success);
    }
  }
}

// Every leading lower-case v is removed, and nothing else: "vv1.2.0" gives "1.2.0" and "v" gives
// "". An upper-case V or a leading space stops the removal, and trailing text is kept.
TEST(FetchLatestRelease, RemovesEveryLeadingLowerCaseV) {
  struct Case {
    std::string tag, version;
  } cases[] = {
      {"v1.2.0", "1.2.0"},       {"vv1.2.0", "1.2.0"},  {"1.2.0", "1.2.0"}, {"V1.2.0", "V1.2.0"},
      {" v1.2.0", " v1.2.0"},    {"v1.2.0 ", "1.2.0 "}, {"vV1", "V1"},      {"v", ""},
      {"1.0.0-rev", "1.0.0-rev"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    FakeHttp http;
    http.respond(kLatest, 200, release_json(c.tag, {"t-windows.zip"}));
    auto result = run_task(fetch_latest_release(config_with(""), http.factory(), kApi));
    ASSERT_TRUE(result.has_value()) << talo::format_chain(result.error());
    EXPECT_EQ(result->version, c.version);
  }
}

// A non-2xx status is reported as "GitHub API returned <code> <reason>: <body>", with the body
// decoded with replacement characters. Decoding failures get the "error decoding response body: "
// prefix. Transport and body-read errors pass through unchanged. Even the 200 body over
// kMaxResponseBytes is the client's own error, not a decoding one.
TEST(FetchLatestRelease, ReportsFailures) {
  const std::string forbidden =
      R"({"message":"API rate limit exceeded for 1.2.3.4.","documentation_url":"https://x"})";
  struct Case {
    std::string name;
    talo::Result<talo::HttpResponse> answer;
    std::string error;
  } cases[] = {
      {"403 with its whole body", talo::HttpResponse{403, forbidden},
       "GitHub API returned 403 Forbidden: " + forbidden},
      {"404 with an empty body", talo::HttpResponse{404, ""},
       "GitHub API returned 404 Not Found: "},
      {"an unknown status, the body decoded with replacements", talo::HttpResponse{520, "a\xFFz"},
       "GitHub API returned 520 <unknown status code>: a\xEF\xBF\xBDz"},
      {"a release without assets",
       talo::HttpResponse{200, R"({"tag_name":"v1","html_url":"h","published_at":"p"})"},
       "error decoding response body: missing field `assets` at line 1 column 51"},
      {"null for a dropped field",
       talo::HttpResponse{200,
                          R"({"tag_name":"v1","html_url":null,"published_at":"p","assets":[]})"},
       "error decoding response body: invalid type: null, expected a string at line 1 column 32"},
      {"trailing data", talo::HttpResponse{200, release_json("v1", {}) + "\n]"},
       "error decoding response body: parse error at line 2, column 1: syntax error while parsing "
       "value - unexpected ']'; expected end of input"},
      {"the time-out, unchanged", talo::fail(talo_test::http_timed_out(kLatest)),
       "error sending request for url (" + std::string(kLatest) + "): operation timed out"},
      {"the body cannot be read, unchanged", talo::fail(talo_test::http_body_timed_out(kLatest)),
       "error reading response body for url (" + std::string(kLatest) + "): operation timed out"},
      {"a body larger than any release record, unchanged",
       talo::HttpResponse{200, std::string(talo::kMaxResponseBytes + 1, ' ')},
       "error reading response body for url (" + std::string(kLatest) +
           "): response body is larger than the limit of 16777216 bytes"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttp http;
    http.respond(kLatest, c.answer);
    auto result = run_task(fetch_latest_release(config_with(""), http.factory(), kApi));
    EXPECT_EQ(outcome_of(result), Outcome(c.error));
  }
}

// The error carries at most 4 KiB of the body, cut on a character boundary and marked with
// the body's whole length.
TEST(FetchLatestRelease, CutsTheErrorBodyAt4KiB) {
  // 2000 three-byte characters make 6000 bytes. Since 4096 = 3 × 1365 + 1, byte 4096 falls inside
  // character 1366, so the cut steps back to 4095 bytes before the ellipsis.
  const std::string euros = [] {
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "\xe2\x82\xac";  // U+20AC, 3 bytes
    return text;
  }();
  // The error keeps exactly the first 4096 bytes of this body, so the cut must land on a character
  // boundary there.
  const std::string lines = talo_test::rate_limit_body(10'000'000);
  struct Case {
    std::string name;
    std::string body;
    std::string shown;
  } cases[] = {
      {"exactly 4 KiB", std::string(4096, 'x'), std::string(4096, 'x')},
      {"10 MB", lines,
       lines.substr(0, 4096) + "\u2026 (cut: " + std::to_string(lines.size()) + " bytes in all)"},
      {"a character across the edge", euros,
       euros.substr(0, 4095) + "\u2026 (cut: 6000 bytes in all)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttp http;
    http.respond(kLatest, 403, c.body);
    auto result = run_task(fetch_latest_release(config_with(""), http.factory(), kApi));
    EXPECT_EQ(outcome_of(result), Outcome("GitHub API returned 403 Forbidden: " + c.shown));
  }
}

// An error status whose body cannot be read (it fails, passes the client's bound or does not
// end in time) is reported with the empty body text; the body of a success that cannot be
// read is the client's error, unchanged.
TEST(FetchLatestRelease, ReportsAnErrorStatusWhoseBodyCannotBeRead) {
  // A std::string copy, so the expected messages can be built with +.
  const std::string latest = kLatest;
  struct Case {
    std::string name;
    std::uint16_t status;
    // nullopt scripts a body one byte over kMaxResponseBytes instead of a body error.
    std::optional<talo::Error> body_error;  // none: a body over the client's bound
    std::string error;
  } cases[] = {
      {"403, the body times out", 403, talo_test::http_body_timed_out(latest),
       "GitHub API returned 403 Forbidden: "},
      {"403, the body over the bound", 403, std::nullopt, "GitHub API returned 403 Forbidden: "},
      {"500, the connection closed in the body", 500,
       talo_test::http_body_error(latest, talo::Error("connection closed after 10 of 20 bytes")),
       "GitHub API returned 500 Internal Server Error: "},
      {"200, the body times out", 200, talo_test::http_body_timed_out(latest),
       "error reading response body for url (" + latest + "): operation timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttp http;
    if (c.body_error) {
      // The status arrives and the body then fails with the given error.
      http.respond_body_failure(kLatest, c.status, *c.body_error);
    } else {
      http.respond(kLatest, c.status, std::string(talo::kMaxResponseBytes + 1, 'x'));
    }
    auto result = run_task(fetch_latest_release(config_with(""), http.factory(), kApi));
    EXPECT_EQ(outcome_of(result), Outcome(c.error));
  }
}

// The API base may carry a path, and the repo comes from config. The archive and its companion are
// fetched through one client with the "talo-updater" user agent and a 15 second time-out, not the
// manifest's 10.
TEST(FetchLatestRelease, UsesOneClientForBothRequests) {
  FakeHttp http;
  http.respond("http://127.0.0.1:8080/mirror/repos/o/n/releases/latest", 200,
               release_json("v2.0.0", {"a-windows.zip", "a-windows.zip.sha256"}));
  http.respond("https://dl/a-windows.zip.sha256", 200, "ff");
  auto result = run_task(
      fetch_latest_release(config_with("", "o/n"), http.factory(), "http://127.0.0.1:8080/mirror"));
  ASSERT_TRUE(result.has_value()) << talo::format_chain(result.error());
  EXPECT_EQ(result->sha256, "ff");
  ASSERT_EQ(http.clients_built.size(), 1u);
  EXPECT_EQ(http.clients_built[0].user_agent, "talo-updater");
  EXPECT_EQ(http.clients_built[0].timeout, std::chrono::milliseconds(15000));
  EXPECT_EQ(http.requests.size(), 2u);
}

// A failure to build the client comes back without context, and no request is made.
TEST(FetchLatestRelease, PassesClientErrorsOnUnchanged) {
  FakeHttp http;
  http.fail_construction(talo::Error::os(12004, "An internal error occurred"));
  auto built = run_task(fetch_latest_release(config_with(""), http.factory(), kApi));
  EXPECT_EQ(outcome_of(built), Outcome("An internal error occurred (os error 12004)"));
  EXPECT_TRUE(http.requests.empty());
}

// --- release_sources --------------------------------------------------------------------------

// The sources over the functions above: the version file of the configured data directory,
// the configured manifest, and the releases API at the given base.
TEST(ReleaseSources, ReadTheVersionFileTheManifestAndTheReleasesApi) {
  // ReleaseSources binds the factory, the API base and the executor once; each member then takes
  // the configuration it reads from.
  talo_test::TempDir tmp;
  std::filesystem::create_directories(tmp / "updates");
  talo_test::write_file(tmp / "updates" / "current-version.txt", "0.4.21\n");
  UpdaterConfig config;
  config.agent.data_dir = tmp.path();
  config.update.manifest_url = "http://127.0.0.1:9/manifest.json";
  config.update.releases_repo = "o/r";
  FakeHttp http;
  http.respond(config.update.manifest_url, 503, "busy");
  http.respond("http://api.test/repos/o/r/releases/latest", 200,
               R"({"tag_name":"v0.4.23","html_url":"h","published_at":"p","assets":[)"
               R"({"name":"talo-windows.zip","size":9,"browser_download_url":"http://d/z"}]})");
  asio::thread_pool pool(1);
  const ReleaseSources sources =
      release_sources(http.factory(), "http://api.test", pool.get_executor());

  // Reads the file written above; the trailing line end is trimmed.
  EXPECT_EQ(run_task(sources.current_version(config.agent.data_dir)), "0.4.21");
  auto manifest = run_task(sources.manifest(config));
  ASSERT_FALSE(manifest);
  // message() is the outermost message only, so the 503 status with its reason phrase is checked
  // without the chain.
  EXPECT_EQ(manifest.error().message(), "Manifest returned 503 Service Unavailable");
  auto latest = run_task(sources.latest_release(config));
  ASSERT_TRUE(latest) << talo::format_chain(latest.error());
  // The tag v0.4.23 loses its leading v, and size comes from the asset record.
  EXPECT_EQ(latest->version, "0.4.23");
  EXPECT_EQ(latest->size, 9u);
}

}  // namespace
}  // namespace talo_updater
