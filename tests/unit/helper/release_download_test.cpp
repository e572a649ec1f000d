/*
 * Tests the helper's release download: it fetches the latest release record through a faked HTTP
 * client, picks the windows-x64 ZIP asset and an optional .sha256 companion, streams and verifies
 * the archive, and extracts it under a version directory of a work directory. The fixture routes
 * every client the helper builds to one FakeHttp, so each run's requests, client settings and
 * logged lines can be checked in order. Tests that loop over cases replace `http` and clear
 * `lines` first, so earlier responses and log lines don't leak into later cases. The free-standing
 * tests call the record reading, the choice, the extraction and the archive-root helpers directly,
 * without transfers.
 */
#include "update-helper/src/release_download.hpp"

#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/net/digest_companion.hpp"
#include "common/sha256.hpp"
#include "tests/support/fake_http_client.hpp"
#include "tests/support/file_tree.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/zip_builder.hpp"
#include "update-helper/src/installation.hpp"

namespace talo_helper {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using talo_test::FileTree;

// The helper is expected to send its release query to the API base plus a fixed path;
// serve_release answers exactly this URL, so a change of base or path must be made in both.
const std::string kApi = "https://api.test";
const std::string kQuery = kApi + "/repos/drumet/talo-zyr-releases/releases/latest";
// The companion's URL is the archive's URL with ".sha256" appended, matching the asset names
// serve_archive lists.
const std::string kArchiveUrl = "https://dl.test/pkg-windows-x64.zip";
const std::string kCompanionUrl = "https://dl.test/pkg-windows-x64.zip.sha256";

// Hex text of the SHA-256 of `bytes`; it builds companions and predicts the "got" half of a
// mismatch error.
std::string hex_digest(std::string_view bytes) { return talo::to_hex(*talo::sha256(bytes)); }

// Each char is cast to unsigned char before std::toupper, since a negative char value is undefined
// there; used to show a companion's digest is matched whatever its case.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The archive of a release packed in one folder: four entries, two of them files.
std::string sample_archive() {
  // Two directory entries and two file entries, one deflated and one stored, so extraction goes
  // through both methods; the log's "Extracted 4 files" counts all four entries, directories
  // included.
  return talo_test::ZipBuilder()
      .directory("pkg/")
      .directory("pkg/bin/")
      .deflated("pkg/bin/talo-agent.exe", talo_test::sample_bytes(5000, 1))
      .stored("pkg/bin/talo-tray.exe", "tray")
      .build();
}

// Carries only the two keys the choice reads from an asset.
json asset(std::string name, std::string url) {
  return {{"name", std::move(name)}, {"browser_download_url", std::move(url)}};
}

// The default tag v1.4.0 yields version 1.4.0, the directory name most tests expect under work().
json release_with(json assets, std::string tag = "v1.4.0") {
  return {{"tag_name", std::move(tag)}, {"assets", std::move(assets)}};
}

class ReleaseDownload : public ::testing::Test {
 protected:
  // The http factory wraps the FakeHttp's own factory in a BlockingHttpClient and ignores the
  // thread pool; both lambdas capture `this`, so a later `http = ...` is what the next run uses,
  // and the settings the helper asks for reach the fake, which records them in clients_built.
  ReleaseDownloadPlatform platform() {
    return {.http =
                [this](talo::HttpClientSettings settings) {
                  return talo::BlockingHttpClient::create(
                      [this, settings](asio::thread_pool&) { return http.factory()(settings); });
                },
            .api_base = kApi};
  }

  // Runs the whole fetch into work(), appending each logged line to `lines` in call order.
  talo::Result<fs::path> run() {
    return fetch_and_extract_release(
        work(), [this](std::string_view line) { lines.emplace_back(line); }, platform());
  }

  // Nothing makes this directory beforehand; the first test shows the fetch creates it along with
  // the version directory.
  fs::path work() const { return temp / "updates"; }

  // Status 200 and the record's JSON text, under the query URL only.
  void serve_release(const json& release) { http.respond(kQuery, 200, release.dump()); }
  // Serves a release whose archive is `archive`, with a companion holding `companion` when set.
  void serve_archive(const std::string& archive, std::optional<std::string> companion = {}) {
    // A Linux asset comes first so the choice has to pass over a non-matching name; the companion,
    // when wanted, is listed before the archive, so pairing it does not depend on order.
    json assets = json::array({asset("app-linux.zip", "https://dl.test/app-linux.zip")});
    if (companion) assets.push_back(asset("pkg-windows-x64.zip.sha256", kCompanionUrl));
    assets.push_back(asset("pkg-windows-x64.zip", kArchiveUrl));
    serve_release(release_with(assets));
    // The companion is both listed and answered only when one is given; without it no companion
    // URL exists in the record.
    http.respond(kArchiveUrl, 200, archive);
    if (companion) http.respond(kCompanionUrl, 200, *companion);
  }

  // Every request the fake saw, in the order the helper sent them.
  std::vector<std::string> request_urls() const {
    std::vector<std::string> urls;
    for (const auto& r : http.requests) urls.push_back(r.url);
    return urls;
  }

  // temp holds the work directory, http is the fake every client comes from, and lines gathers the
  // log.
  talo_test::TempDir temp;
  talo_test::FakeHttp http;
  std::vector<std::string> lines;
};

TEST_F(ReleaseDownload, StagesTheLatestReleaseAfterCheckingItsDigest) {
  const std::string archive = sample_archive();
  // An upper-case digest followed by the file name, as sha256sum writes it.
  serve_archive(archive, upper(hex_digest(archive)) + "  pkg-windows-x64.zip\n");

  // The default fixture serves a release whose companion digest is upper-case and followed by a
  // file name.
  auto extracted = run();
  ASSERT_TRUE(extracted) << talo::format_chain(extracted.error());
  // The result is <work>/<version>/extracted, where the version 1.4.0 is the tag v1.4.0 without
  // its leading v.
  EXPECT_EQ(*extracted, work() / "1.4.0" / "extracted");
  // The log is compared line by line, so any added or reworded message in the helper must be
  // mirrored here; the byte count is archive.size().
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Downloading latest release from GitHub...",
                       "Fetching release info from GitHub...",
                       "Latest release: v1.4.0 (1.4.0)",
                       "Downloading pkg-windows-x64.zip ...",
                       fmt::format("Downloaded {} bytes", archive.size()),
                       "SHA256 checksum verified",
                       "Extracting...",
                       "Extracted 4 files",
                   }));
  // read_tree lists directories with a trailing slash and empty content; the downloaded archive
  // stays beside its extraction.
  EXPECT_EQ(talo_test::read_tree(work()),
            (FileTree{{"1.4.0/", ""},
                      {"1.4.0/pkg-windows-x64.zip", archive},
                      {"1.4.0/extracted/", ""},
                      {"1.4.0/extracted/pkg/", ""},
                      {"1.4.0/extracted/pkg/bin/", ""},
                      {"1.4.0/extracted/pkg/bin/talo-agent.exe", talo_test::sample_bytes(5000, 1)},
                      {"1.4.0/extracted/pkg/bin/talo-tray.exe", "tray"}}));

  // One client, built with the helper's user agent and time-out, served all three requests.
  ASSERT_EQ(http.clients_built.size(), 1u);
  // The settings every client is built with, seen through the fake's record of the built client.
  EXPECT_EQ(http.clients_built[0].user_agent, "talo-update-helper/1.0");
  EXPECT_EQ(http.clients_built[0].timeout, std::chrono::seconds(300));
  // The archive is fetched before its companion, and the release query comes first.
  EXPECT_EQ(request_urls(), (std::vector<std::string>{kQuery, kArchiveUrl, kCompanionUrl}));
  // The archive was streamed into its file, bounded.
  const auto& download = http.requests[1];
  // The archive goes straight to its file in the version directory, with at most kMaxArchiveBytes;
  // require_success being false means a non-success status doesn't fail the transfer itself, which
  // is why an error page only fails later, at extraction.
  EXPECT_EQ(download.download_path, work() / "1.4.0" / "pkg-windows-x64.zip");
  ASSERT_TRUE(download.options);
  EXPECT_EQ(download.options->max_bytes, kMaxArchiveBytes);
  EXPECT_FALSE(download.options->require_success);

  // What the rest of the run derives from the staging.
  const fs::path root = find_archive_root(*extracted);
  // One top folder holding bin makes pkg the root; bin_source is its bin, and count_new_files
  // counts the two files there.
  EXPECT_EQ(root, *extracted / "pkg");
  EXPECT_EQ(bin_source(root), *extracted / "pkg" / "bin");
  EXPECT_EQ(count_new_files(root), 2u);
}

TEST_F(ReleaseDownload, GoesOnWithoutAUsableCompanion) {
  const std::string archive = sample_archive();
  // A case either lists a companion and scripts its answer, or lists none.
  struct Case {
    const char* what;
    std::function<void(talo_test::FakeHttp&)> companion;  // nullptr: none listed
  };
  const Case cases[] = {
      {"no companion listed", nullptr},
      {"companion without a token", [](auto& h) { h.respond(kCompanionUrl, 200, " \n\t "); }},
      {"companion answering 404", [](auto& h) { h.respond(kCompanionUrl, 404, "Not Found"); }},
      {"companion without an answer", [](auto&) {}},
      // Its digest, a wrong one, is never compared.
      {"companion past the bound of a companion",
       [](auto& h) {
         // 64 zeros plus kMaxCompanionBytes spaces is 64 bytes over the bound; the run still skips
         // verification instead of failing, so an oversized companion is treated like a missing
         // one.
         h.respond(kCompanionUrl, 200,
                   std::string(64, '0') + std::string(talo::kMaxCompanionBytes, ' '));
       }},
  };
  // Every case, including a listed companion the fake never answers, must end with verification
  // skipped and extraction done.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    talo_test::FakeHttp fresh;
    // A fresh fake drops the previous case's responses and requests; the platform lambdas read the
    // member, so the next run sees it.
    http = std::move(fresh);
    lines.clear();
    json assets = json::array({asset("pkg-windows-x64.zip", kArchiveUrl)});
    if (c.companion) {
      assets.push_back(asset("pkg-windows-x64.zip.sha256", kCompanionUrl));
      c.companion(http);
    }
    serve_release(release_with(assets));
    http.respond(kArchiveUrl, 200, archive);

    auto extracted = run();
    ASSERT_TRUE(extracted) << talo::format_chain(extracted.error());
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[5], "No SHA256 checksum — skipping verification");
    EXPECT_EQ(lines[7], "Extracted 4 files");
  }
}

TEST_F(ReleaseDownload, ADigestMismatchEndsTheRunBeforeExtracting) {
  const std::string archive = sample_archive();
  // 64 hex digits, the length of a SHA-256 in hex, so it reads as a digest and can fail only by
  // comparison.
  const std::string wrong(64, '0');
  serve_archive(archive, wrong + "\n");

  auto extracted = run();
  ASSERT_FALSE(extracted);
  // The companion's digest is reported as expected and the archive's own as got.
  EXPECT_EQ(talo::format_chain(extracted.error()),
            fmt::format("SHA256 mismatch: expected {}, got {}", wrong, hex_digest(archive)));
  // Nothing after the download is logged: neither a verification nor an extraction message
  // appears.
  EXPECT_EQ(lines.back(), fmt::format("Downloaded {} bytes", archive.size()));
  // The archive stays for inspection; nothing was extracted.
  EXPECT_EQ(talo_test::read_tree(work()),
            (FileTree{{"1.4.0/", ""}, {"1.4.0/pkg-windows-x64.zip", archive}}));
}

TEST_F(ReleaseDownload, RefusesEntriesThatWouldLeaveTheExtractionDirectory) {
  // A parent prefix, an absolute path, and a path that first descends and then climbs two levels
  // above.
  for (const char* name : {"../evil.dll", "/evil.dll", "pkg/../../evil.dll"}) {
    SCOPED_TRACE(name);
    // A fresh scratch directory per case keeps trees from piling up.
    talo_test::TempDir scratch;
    http = talo_test::FakeHttp();
    serve_archive(talo_test::ZipBuilder().stored(name, "evil").build());
    auto extracted = fetch_and_extract_release(
        scratch / "updates", [](std::string_view) {}, platform());
    ASSERT_FALSE(extracted);
    // The extractor's own text comes back with no context added by the helper.
    EXPECT_EQ(talo::format_chain(extracted.error()), "invalid Zip archive: Invalid file path");
    // Nothing landed beside or above the extraction directory.
    FileTree tree = talo_test::read_tree(scratch.path());
    // updates/, 1.4.0/, extracted/ and the archive: the extraction directory exists before the bad
    // entry is refused.
    EXPECT_EQ(tree.size(), 4u);
    EXPECT_TRUE(tree.contains("updates/1.4.0/extracted/"));
    EXPECT_TRUE(tree.contains("updates/1.4.0/pkg-windows-x64.zip"));
    EXPECT_FALSE(fs::exists(scratch / "evil.dll"));
    EXPECT_FALSE(fs::exists(scratch / "updates" / "evil.dll"));
  }
}

TEST_F(ReleaseDownload, TakesTheVersionFromTheTag) {
  const struct {
    const char* tag;
    const char* version;
  } cases[] = {
      {"v1.4.0", "1.4.0"}, {"vv2.0", "2.0"}, {"V3.1", "V3.1"}, {"1.0.0-rc.1", "1.0.0-rc.1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    http = talo_test::FakeHttp();
    lines.clear();
    serve_release(release_with(json::array({asset("pkg-windows-x64.zip", kArchiveUrl)}), c.tag));
    http.respond(kArchiveUrl, 200, sample_archive());
    auto extracted = run();
    ASSERT_TRUE(extracted) << talo::format_chain(extracted.error());
    EXPECT_EQ(lines[2], fmt::format("Latest release: {} ({})", c.tag, c.version));
    // The version also names the directory, so the stripped form is what lands on disk.
    EXPECT_EQ(*extracted, work() / c.version / "extracted");
  }
}

// A tag of any length is shown in 256 bytes each as the tag and as the version (with the mark
// of the cut); the release's choice takes the version whole from it all the same.
TEST_F(ReleaseDownload, ShowsALongTagCut) {
  // 1 << 20 is 1048576 bytes; with the v the tag is 1048577, the two totals the cut marks report.
  const std::string dels(1 << 20, '\x7f');
  // A record without assets ends the run right after the release line, which is all this half
  // needs.
  http.respond(kQuery, 200, json{{"tag_name", "v" + dels}}.dump());
  auto extracted = run();
  ASSERT_FALSE(extracted);
  EXPECT_EQ(talo::format_chain(extracted.error()), "No assets in release");
  ASSERT_EQ(lines.size(), 3u);
  // The tag keeps its v plus 255 more bytes, 256 in all, and the version keeps 256, each followed
  // by the ellipsis and its full length.
  EXPECT_EQ(lines[2], "Latest release: v" + dels.substr(0, 255) +
                          "\u2026 (cut: 1048577 bytes in all) (" + dels.substr(0, 256) +
                          "\u2026 (cut: 1048576 bytes in all))");

  // The record is read and chosen from directly, to show the chosen version keeps all 1048576
  // bytes.
  auto record = read_release_record(
      release_with(json::array({asset("pkg-windows-x64.zip", kArchiveUrl)}), "v" + dels).dump());
  ASSERT_TRUE(record) << talo::format_chain(record.error());
  auto chosen = choose_release(*record);
  ASSERT_TRUE(chosen) << talo::format_chain(chosen.error());
  EXPECT_EQ(chosen->version.size(), dels.size());
  // EXPECT_TRUE with a short message, so a failure does not print two megabyte-long strings.
  EXPECT_TRUE(chosen->version == dels) << "the version is no run of DEL characters";
}

TEST_F(ReleaseDownload, ChoosesTheFirstWindowsX64ZipAsset) {
  const struct {
    std::vector<const char*> names;
    const char* chosen;  // nullptr: none qualifies
  } cases[] = {
      {{"pkg-windows-x64.zip"}, "pkg-windows-x64.zip"},
      {{"pkg-x64-windows.zip"}, "pkg-x64-windows.zip"},
      {{"x64windows.zip"}, "x64windows.zip"},
      {{"pkg-windows-x64.zip.sha256"}, nullptr},
      {{"pkg-Windows-x64.zip"}, nullptr},
      {{"pkg-windows-X64.zip"}, nullptr},
      {{"pkg-windows-x64.ZIP"}, nullptr},
      {{"pkg-windows-arm64.zip"}, nullptr},
      {{"pkg-windows-x86_64.zip"}, nullptr},
      {{"pkg-linux-x64.zip"}, nullptr},
      {{}, nullptr},
      {{"pkg-windows-x64.zip.sha256", "b-windows-x64.zip", "a-windows-x64.zip"},
       "b-windows-x64.zip"},
  };
  for (const auto& c : cases) {
    // The last listed name labels the case, since the first-listed match decides in the multi-name
    // case.
    SCOPED_TRACE(c.names.empty() ? "(none)" : c.names.back());
    http = talo_test::FakeHttp();
    lines.clear();
    json assets = json::array();
    for (const char* name : c.names)
      assets.push_back(asset(name, std::string("https://dl.test/") + name));
    serve_release(release_with(assets));
    // Every listed asset is answered with a good archive, so only the choice decides whether the
    // run succeeds.
    for (const char* name : c.names) {
      http.respond(std::string("https://dl.test/") + name, 200, sample_archive());
    }
    auto extracted = run();
    if (c.chosen == nullptr) {
      ASSERT_FALSE(extracted);
      EXPECT_EQ(talo::format_chain(extracted.error()), "No windows-x64 ZIP asset found");
      // Without a match, only the release query is ever sent.
      EXPECT_EQ(http.requests.size(), 1u);
    } else {
      ASSERT_TRUE(extracted) << talo::format_chain(extracted.error());
      // The fourth log line names the chosen asset, and the archive is saved under that same name.
      EXPECT_EQ(lines[3], fmt::format("Downloading {} ...", c.chosen));
      EXPECT_TRUE(fs::exists(work() / "1.4.0" / c.chosen));
    }
  }
}

// Each failure of the release record or the transfers, with the whole error chain and the
// last line logged before it.
TEST_F(ReleaseDownload, ReportsEachFailureWithItsText) {
  // The fake answers any URL it was given no response for with this error, as the cases with an
  // empty script show.
  const std::string connection_refused =
      "A connection with the server could not be established (os error 12029)";
  // The client's error when the body stops arriving.
  auto body_timeout = [](const std::string& url) { return talo_test::http_body_timed_out(url); };
  // One qualifying asset with a served URL, used by the cases that fail after the choice.
  const json good_assets = json::array({asset("pkg-windows-x64.zip", kArchiveUrl)});
  struct Case {
    const char* what;
    std::function<void(talo_test::FakeHttp&)> script;
    std::string error;
    std::string last_line;
  };
  // The cases roughly follow a run: client construction, the query, parsing the body, the record's
  // fields, the choice, the transfer, the extraction, and the version and name checks.
  const Case cases[] = {
      {"client cannot be built",
       [](auto& h) { h.fail_construction(talo::Error::os(5, "Access is denied.")); },
       "Access is denied. (os error 5)", "Downloading latest release from GitHub..."},
      {"no answer to the release query", [](auto&) {},
       fmt::format("Failed to fetch release info: error sending request for url ({}): {}", kQuery,
                   connection_refused),
       "Fetching release info from GitHub..."},
      {"release body unreadable",
       [&](auto& h) { h.respond(kQuery, talo::fail(body_timeout(kQuery))); },
       "Failed to parse release JSON: " + talo::format_chain(body_timeout(kQuery)),
       "Fetching release info from GitHub..."},
      {"release body larger than any release record",
       [](auto& h) { h.respond(kQuery, 200, std::string(talo::kMaxResponseBytes + 1, ' ')); },
       fmt::format("Failed to parse release JSON: error reading response body for url ({}): "
                   "response body is larger than the limit of 16777216 bytes",
                   kQuery),
       "Fetching release info from GitHub..."},
      {"release body not JSON", [](auto& h) { h.respond(kQuery, 502, "<html>Bad Gateway</html>"); },
       "Failed to parse release JSON: parse error at line 1, column 1: syntax error while parsing "
       "value - invalid literal",
       "Fetching release info from GitHub..."},
      {"release body with trailing text",
       [](auto& h) { h.respond(kQuery, 200, "{\"tag_name\":\"v1\"} x"); },
       "Failed to parse release JSON: parse error at line 1, column 19: syntax error while "
       "parsing value - invalid literal",
       "Fetching release info from GitHub..."},
      {"error status with a JSON body",
       [](auto& h) { h.respond(kQuery, 403, R"({"message":"API rate limit exceeded"})"); },
       "No tag_name in release", "Fetching release info from GitHub..."},
      {"tag_name a number",
       [](auto& h) { h.respond(kQuery, 200, R"({"tag_name":140,"assets":[]})"); },
       "No tag_name in release", "Fetching release info from GitHub..."},
      {"record not an object", [](auto& h) { h.respond(kQuery, 200, R"(["v1.4.0"])"); },
       "No tag_name in release", "Fetching release info from GitHub..."},
      {"assets missing", [](auto& h) { h.respond(kQuery, 200, R"({"tag_name":"v1.4.0"})"); },
       "No assets in release", "Latest release: v1.4.0 (1.4.0)"},
      {"assets an object",
       [](auto& h) {
         // A lone object where an array belongs counts as no assets, even though it carries a
         // qualifying name.
         h.respond(kQuery, 200, R"({"tag_name":"v1.4.0","assets":{"name":"a-windows-x64.zip"}})");
       },
       "No assets in release", "Latest release: v1.4.0 (1.4.0)"},
      {"assets a string",
       [](auto& h) { h.respond(kQuery, 200, R"({"tag_name":"v1.4.0","assets":"a"})"); },
       "No assets in release", "Latest release: v1.4.0 (1.4.0)"},
      {"names of other types and elements that are no objects are skipped",
       [](auto& h) {
         // An array name, a bare string element, and an object without a name are each passed
         // over, so nothing qualifies.
         h.respond(
             kQuery, 200,
             R"({"tag_name":"v1.4.0","assets":[{"name":["a-windows-x64.zip"]},"b-windows-x64.zip",
                   {"browser_download_url":"https://dl.test/c"}]})");
       },
       "No windows-x64 ZIP asset found", "Latest release: v1.4.0 (1.4.0)"},
      {"the first qualifying asset has no URL",
       [&](auto& h) {
         // The first qualifying asset has a numeric URL; the run fails with that rather than
         // falling through to the second asset, whose archive is even served.
         h.respond(
             kQuery, 200,
             release_with(json::array({{{"name", "a-windows-x64.zip"}, {"browser_download_url", 7}},
                                       asset("b-windows-x64.zip", kArchiveUrl)}))
                 .dump());
         // This answer is never requested; it only shows the second asset would have worked.
         h.respond(kArchiveUrl, 200, sample_archive());
       },
       "No download URL", "Latest release: v1.4.0 (1.4.0)"},
      {"no answer to the download",
       [&](auto& h) { h.respond(kQuery, 200, release_with(good_assets).dump()); },
       fmt::format("Failed to download ZIP: error sending request for url ({}): {}", kArchiveUrl,
                   connection_refused),
       "Downloading pkg-windows-x64.zip ..."},
      {"download body unreadable",
       [&](auto& h) {
         h.respond(kQuery, 200, release_with(good_assets).dump());
         // The body fails while arriving; its error passes up with no context added.
         h.respond(kArchiveUrl, talo::fail(body_timeout(kArchiveUrl)));
       },
       talo::format_chain(body_timeout(kArchiveUrl)), "Downloading pkg-windows-x64.zip ..."},
      {"an error page in place of the archive",
       [&](auto& h) {
         h.respond(kQuery, 200, release_with(good_assets).dump());
         // The 404 body is saved as the archive and only fails when it is opened as a ZIP, after
         // "Extracting...".
         h.respond(kArchiveUrl, 404, "Not Found");
       },
       "invalid Zip archive: Could not find the end of central directory record", "Extracting..."},
      {"record a string", [](auto& h) { h.respond(kQuery, 200, R"("v1.4.0")"); },
       "No tag_name in release", "Fetching release info from GitHub..."},
      {"a later tag_name that is no string",
       [](auto& h) {
         // With a key repeated, the later value decides, here null in place of a good tag.
         h.respond(kQuery, 200, R"({"tag_name":"v1.4.0","assets":[],"tag_name":null})");
       },
       "No tag_name in release", "Fetching release info from GitHub..."},
      {"a later assets that is an object",
       [](auto& h) {
         // The later, empty object replaces the good assets array.
         h.respond(kQuery, 200,
                   R"({"tag_name":"v1.4.0","assets":[{"name":"a-windows-x64.zip",)"
                   R"("browser_download_url":"https://dl.test/a"}],"assets":{}})");
       },
       "No assets in release", "Latest release: v1.4.0 (1.4.0)"},
      {"a later name in an asset that is no string",
       [](auto& h) {
         // The later numeric name replaces the qualifying one, so the only asset is skipped.
         h.respond(kQuery, 200,
                   R"({"tag_name":"v1.4.0","assets":[{"name":"a-windows-x64.zip",)"
                   R"("browser_download_url":"https://dl.test/a","name":7}]})");
       },
       "No windows-x64 ZIP asset found", "Latest release: v1.4.0 (1.4.0)"},
      {"a version that would leave the work directory",
       [](auto& h) { h.respond(kQuery, 200, release_with(json::array(), "v../../x").dump()); },
       R"(Invalid version "../../x" in release tag)", "Latest release: v../../x (../../x)"},
      {"an empty version",
       [](auto& h) { h.respond(kQuery, 200, release_with(json::array(), "vv").dump()); },
       R"(Invalid version "" in release tag)", "Latest release: vv ()"},
      {"an asset name that would leave the version directory",
       [](auto& h) {
         // The backslash in the name counts as a separator, so a parent step on it is refused
         // before any download.
         h.respond(kQuery, 200,
                   release_with(json::array({asset("..\\windows-x64.zip", kArchiveUrl)})).dump());
       },
       R"(Invalid asset name "..\\windows-x64.zip")", "Latest release: v1.4.0 (1.4.0)"},
  };
  // The version is checked after its log line but before the assets: an empty assets array still
  // fails on the version.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    http = talo_test::FakeHttp();
    lines.clear();
    c.script(http);
    auto extracted = run();
    ASSERT_FALSE(extracted);
    EXPECT_EQ(talo::format_chain(extracted.error()), c.error);
    // Every failure comes after at least one logged line, the first one included.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.last_line);
  }
}

// Directories that cannot be made and files that cannot be written fail with the system's
// error alone.
TEST_F(ReleaseDownload, PassesFileErrorsUpWithoutContext) {
  const std::string archive = sample_archive();
  const struct {
    const char* what;
    FileTree in_the_way;
    const char* last_line;
    bool system_error;  // the fake client's own file error carries no code
  } cases[] = {
      {"work directory is a file",
       {{"updates", "file"}},
       "Downloading pkg-windows-x64.zip ...",
       true},
      {"archive path is a directory",
       {{"updates/1.4.0/pkg-windows-x64.zip/", ""}},
       "Downloading pkg-windows-x64.zip ...",
       false},
      {"extraction directory is a file",
       {{"updates/1.4.0/extracted", "file"}},
       "Extracting...",
       true},
  };
  // Each case puts an obstacle in the way, with a fresh scratch directory and fake.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    talo_test::TempDir scratch;
    // A file at updates fails after the download line, so the directories are made only once the
    // download has begun.
    talo_test::make_tree(scratch.path(), c.in_the_way);
    http = talo_test::FakeHttp();
    lines.clear();
    serve_archive(archive);
    auto extracted = fetch_and_extract_release(
        scratch / "updates", [this](std::string_view line) { lines.emplace_back(line); },
        platform());
    ASSERT_FALSE(extracted);
    // One link in the chain: no context is wrapped around a file error.
    EXPECT_EQ(extracted.error().chain().size(), 1u) << talo::format_chain(extracted.error());
    // When the fake itself fails to write into a directory, there is no OS code; where the system
    // refuses, there is one.
    EXPECT_EQ(extracted.error().os_code().has_value(), c.system_error);
    EXPECT_EQ(lines.back(), c.last_line);
  }
}

TEST_F(ReleaseDownload, ASecondRunOverwritesTheArchiveAndExtractsOverTheFirst) {
  // A previous run's archive and extraction, plus a file the new archive does not contain.
  talo_test::make_tree(work(), {{"1.4.0/pkg-windows-x64.zip", "an older, longer download"},
                                {"1.4.0/extracted/pkg/bin/talo-agent.exe", "old agent"},
                                {"1.4.0/extracted/pkg/bin/stale.dll", "stale"}});
  const std::string archive = sample_archive();
  serve_archive(archive);
  auto extracted = run();
  ASSERT_TRUE(extracted) << talo::format_chain(extracted.error());
  FileTree tree = talo_test::read_tree(work());
  // The archive is replaced in full, and the agent is overwritten by the new content.
  EXPECT_EQ(tree["1.4.0/pkg-windows-x64.zip"], archive);
  EXPECT_EQ(tree["1.4.0/extracted/pkg/bin/talo-agent.exe"], talo_test::sample_bytes(5000, 1));
  // The extraction does not clear its directory, so files from an earlier run remain.
  EXPECT_EQ(tree["1.4.0/extracted/pkg/bin/stale.dll"], "stale");
}

// The record as the helper reads it and the choice made from it, without a transfer: the
// rules of an untyped JSON value (missing when absent, of another type, or looked up in what
// is no object; the later of two keys) decide.
TEST(ReleaseChoice, ChoosesFromTheRecordAsAnUntypedValueIsLookedAt) {
  const std::string zip = "pkg-windows-x64.zip";
  // Builds the expected choice: the asset name is always the archive's, with version 1.4.0 and no
  // companion unless given.
  auto chosen = [&](std::string url, std::optional<std::string> companion = std::nullopt,
                    std::string version = "1.4.0") {
    return ChosenRelease{std::move(version), zip, std::move(url), std::move(companion)};
  };
  struct Case {
    const char* what;
    std::string body;
    std::variant<ChosenRelease, std::string> expected;  // the choice or the error
  };
  // A companion is only the archive's exact name plus ".sha256" in lower case; of two, the first
  // decides even when its URL is unusable, leaving none.
  const Case cases[] = {
      {"the archive and its companion, listed before it",
       R"({"tag_name":"v1.4.0","assets":[{"name":"pkg-windows-x64.zip.sha256",)"
       R"("browser_download_url":"https://dl.test/sum"},{"name":"pkg-windows-x64.zip",)"
       R"("browser_download_url":"https://dl.test/zip"}]})",
       chosen("https://dl.test/zip", "https://dl.test/sum")},
      {"of two companions the first, also without a URL",
       R"({"tag_name":"v1.4.0","assets":[{"name":"pkg-windows-x64.zip",)"
       R"("browser_download_url":"https://dl.test/zip"},{"name":"pkg-windows-x64.zip.sha256",)"
       R"("browser_download_url":5},{"name":"pkg-windows-x64.zip.sha256",)"
       R"("browser_download_url":"https://dl.test/sum"}]})",
       chosen("https://dl.test/zip")},
      {"a companion named in another case is none",
       R"({"tag_name":"v1.4.0","assets":[{"name":"pkg-windows-x64.zip",)"
       R"("browser_download_url":"https://dl.test/zip"},{"name":"pkg-windows-x64.zip.SHA256",)"
       R"("browser_download_url":"https://dl.test/sum"}]})",
       chosen("https://dl.test/zip")},
      {"the later of two tags",
       R"({"tag_name":"v0.1","assets":[{"name":"pkg-windows-x64.zip",)"
       R"("browser_download_url":"https://dl.test/zip"}],"tag_name":"vv2.0"})",
       chosen("https://dl.test/zip", std::nullopt, "2.0")},
      {"the later of two assets arrays alone",
       R"({"tag_name":"v1.4.0","assets":[{"name":"pkg-windows-x64.zip",)"
       R"("browser_download_url":"https://dl.test/first"}],"assets":[{"name":"a-linux.zip",)"
       R"("browser_download_url":"https://dl.test/linux"}]})",
       std::string("No windows-x64 ZIP asset found")},
      {"the later of two URLs",
       R"({"tag_name":"v1.4.0","assets":[{"browser_download_url":"https://dl.test/a",)"
       R"("name":"pkg-windows-x64.zip","browser_download_url":"https://dl.test/b"}]})",
       chosen("https://dl.test/b")},
      {"a later URL that is no string",
       R"({"tag_name":"v1.4.0","assets":[{"browser_download_url":"https://dl.test/a",)"
       R"("name":"pkg-windows-x64.zip","browser_download_url":null}]})",
       std::string("No download URL")},
      {"elements that are no objects and names that are no strings are skipped",
       R"({"tag_name":"v1.4.0","assets":["pkg-windows-x64.zip",["pkg-windows-x64.zip",)"
       R"("https://dl.test/array"],{"name":{"name":"pkg-windows-x64.zip"}},)"
       R"({"name":"pkg-windows-x64.zip","browser_download_url":"https://dl.test/zip"}]})",
       chosen("https://dl.test/zip")},
      {"other keys of any value, numbers beyond every range too",
       R"({"id":1e999999,"author":{"tag_name":5},"tag_name":"v1.4.0","body":null,)"
       R"("assets":[{"size":-)" +
           std::string(400, '9') +
           R"(,"name":"pkg-windows-x64.zip","uploader":[],)"
           R"("browser_download_url":"https://dl.test/zip"}]})",
       chosen("https://dl.test/zip")},
      {"a tag that is no string", R"({"tag_name":["v1.4.0"],"assets":[]})",
       std::string("No tag_name in release")},
      {"a record that is an array", R"([{"tag_name":"v1.4.0","assets":[]}])",
       std::string("No tag_name in release")},
      {"a record that is a number", "140", std::string("No tag_name in release")},
      {"a record that is null", "null", std::string("No tag_name in release")},
      {"assets null", R"({"tag_name":"v1.4.0","assets":null})",
       std::string("No assets in release")},
      {"an empty assets array", R"({"tag_name":"v1.4.0","assets":[]})",
       std::string("No windows-x64 ZIP asset found")},
  };
  // Every body here parses as JSON, including the out-of-range numbers; each failure comes from
  // choose_release.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto record = read_release_record(c.body);
    ASSERT_TRUE(record) << talo::format_chain(record.error());
    auto choice = choose_release(*record);
    // Each field is compared separately, so a failure names the field that differs.
    if (const auto* expected = std::get_if<ChosenRelease>(&c.expected)) {
      ASSERT_TRUE(choice) << talo::format_chain(choice.error());
      EXPECT_EQ(choice->version, expected->version);
      EXPECT_EQ(choice->asset_name, expected->asset_name);
      EXPECT_EQ(choice->download_url, expected->download_url);
      EXPECT_EQ(choice->companion_url, expected->companion_url);
    } else {
      ASSERT_FALSE(choice);
      EXPECT_EQ(talo::format_chain(choice.error()), std::get<std::string>(c.expected));
    }
  }
}

// The archive cannot be opened again for the extraction: the system's error alone.
TEST(ReleaseExtraction, FailsWithTheSystemsErrorWhenTheArchiveIsGone) {
  talo_test::TempDir dir;
  std::vector<std::string> lines;
  // No directory exists under dir, so the archive cannot be opened.
  auto extracted = extract_release(dir / "1.4.0" / "pkg-windows-x64.zip",
                                   [&](std::string_view line) { lines.emplace_back(line); });
  ASSERT_FALSE(extracted);
  // The system's error, with its code and no context, is the whole error.
  EXPECT_TRUE(extracted.error().os_code().has_value()) << talo::format_chain(extracted.error());
  EXPECT_EQ(extracted.error().chain().size(), 1u) << talo::format_chain(extracted.error());
  // Only the extraction's first line is logged before the failure.
  EXPECT_EQ(lines, (std::vector<std::string>{"Extracting..."}));
  // The extraction directory was made before the archive was opened.
  EXPECT_TRUE(fs::is_directory(dir / "1.4.0" / "extracted"));
}

// The single top-level entry becomes the root only when it is a folder holding a bin directory or
// an entry named with a stem and a lower-case .exe; any other shape leaves the source itself as
// the root.
TEST(ArchiveRoot, FindsTheFolderAReleaseIsPackedIn) {
  const struct {
    const char* what;
    FileTree tree;
    const char* root;  // relative to the source; "" for the source itself
  } cases[] = {
      {"one folder with bin", {{"pkg/bin/", ""}}, "pkg"},
      {"one folder with an executable", {{"pkg/talo-agent.exe", "x"}}, "pkg"},
      {"one folder with a directory named *.exe", {{"pkg/tool.exe/", ""}}, "pkg"},
      {"one folder with an upper-case EXE", {{"pkg/SETUP.EXE", "x"}}, ""},
      {"one folder with neither", {{"pkg/readme.txt", "x"}}, ""},
      {"one folder with a file named bin", {{"pkg/bin", "x"}}, ""},
      {"one folder with a file named .exe", {{"pkg/.exe", "x"}}, ""},
      {"one empty folder", {{"pkg/", ""}}, ""},
      {"a folder and a file", {{"pkg/bin/", ""}, {"readme.txt", "x"}}, ""},
      {"two folders", {{"a/bin/", ""}, {"b/bin/", ""}}, ""},
      {"a single file", {{"talo-agent.exe", "x"}}, ""},
      {"nothing", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    talo_test::TempDir source;
    talo_test::make_tree(source.path(), c.tree);
    // An empty root string stands for the source itself.
    const fs::path expected = *c.root ? source / c.root : source.path();
    EXPECT_EQ(find_archive_root(source.path()), expected);
  }
  talo_test::TempDir missing_parent;
  // A directory that doesn't exist yields itself rather than an error.
  EXPECT_EQ(find_archive_root(missing_parent / "missing"), missing_parent / "missing");
}

TEST(ArchiveRoot, BinSourceAndCount) {
  talo_test::TempDir root;
  // Without bin the root itself is the source; its directories are not copied and not counted.
  talo_test::make_tree(root.path(), {{"talo-agent.exe", "x"}, {"lib/", ""}, {"bin.txt", "y"}});
  EXPECT_EQ(bin_source(root.path()), root.path());
  // The two files, talo-agent.exe and bin.txt, are counted; the lib directory is not.
  EXPECT_EQ(count_new_files(root.path()), 2u);
  // Once a bin directory exists it becomes the source, and only its one file is counted.
  talo_test::make_tree(root.path(), {{"bin/talo-agent.exe", "x"}});
  EXPECT_EQ(bin_source(root.path()), root / "bin");
  EXPECT_EQ(count_new_files(root.path()), 1u);
  // A file named bin is no bin source.
  talo_test::TempDir other;
  // A file named bin is just a file: the root stays the source and that file is counted.
  talo_test::make_tree(other.path(), {{"bin", "x"}});
  EXPECT_EQ(bin_source(other.path()), other.path());
  EXPECT_EQ(count_new_files(other.path()), 1u);
  // What cannot be listed counts nothing.
  EXPECT_EQ(count_new_files(other / "missing"), 0u);
  // This bin is a file, so it cannot be listed either.
  EXPECT_EQ(count_new_files(other / "bin"), 0u);
  talo_test::make_tree(other.path(), {{"empty/", ""}});
  // An empty directory yields zero files.
  EXPECT_EQ(count_new_files(other / "empty"), 0u);
}

}  // namespace
}  // namespace talo_helper
