// The helper's release download through WinHTTP against a local server that stands in for the
// releases API and the download host (TALO_RELEASES_API_URL points the query at it).
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/net/http_client.hpp"
#include "common/sha256.hpp"
#include "common/system/environment.hpp"
#include "common/system/system.hpp"
#include "tests/support/file_tree.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/zip_builder.hpp"
#include "tests/win/support/scoped_env.hpp"
#include "tests/win/support/shared_servers_test.hpp"
#include "update-helper/src/installation.hpp"
#include "update-helper/src/release_download.hpp"

namespace talo_helper {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

class ReleaseDownloadWin : public talo_test::SharedServersTest {
 protected:
  void SetUp() override {
    SharedServersTest::SetUp();
    // A fatal assertion inside the base SetUp does not stop this function, so check
    // HasFatalFailure and return before servers_ is used to build the API URL.
    if (HasFatalFailure()) return;
    // Every test starts with the releases query pointed at the local server's /served/api tree.
    // env_ puts the variable back afterwards, so a test that repoints it does not affect the next
    // test.
    env_.set("TALO_RELEASES_API_URL", servers_->http_url("/served/api"));
  }

  // Serves a release tagged `tag` whose archive is `archive`, with the companion `companion`.
  void serve(const std::string& tag, const std::string& archive, const std::string& companion) {
    // The asset name is built from the tag as given: "v2.1.0" gives "talo-v2.1.0-windows-x64.zip",
    // and its digest companion is the same name plus ".sha256".
    const std::string name = "talo-" + tag + "-windows-x64.zip";
    // The record carries only the tag and two assets. Each asset's download URL points into
    // /served/dl, where the archive and companion are written below.
    json release = {
        {"tag_name", tag},
        {"assets",
         json::array({
             {{"name", name + ".sha256"},
              {"browser_download_url", servers_->http_url("/served/dl/" + name + ".sha256")}},
             {{"name", name}, {"browser_download_url", servers_->http_url("/served/dl/" + name)}},
         })}};
    // The record's path under the served root is the path the query appends to
    // TALO_RELEASES_API_URL.
    fs::create_directories(servers_->served("api/repos/drumet/talo-zyr-releases/releases"));
    fs::create_directories(servers_->served("dl"));
    // Each call overwrites the record and both downloads, so a later serve in the same test
    // replaces the earlier release.
    talo_test::write_file(servers_->served("api/repos/drumet/talo-zyr-releases/releases/latest"),
                          release.dump());
    talo_test::write_file(servers_->served("dl/" + name), archive);
    talo_test::write_file(servers_->served("dl/" + name + ".sha256"), companion);
  }

  // The API base is read from the environment on each call, so a change made through env_ before
  // run takes effect at once.
  talo::Result<fs::path> run(const fs::path& work_dir) {
    ReleaseDownloadPlatform platform{
        .http = talo::system_blocking_http_client,
        .api_base = talo::releases_api_base(talo::environment_variable),
    };
    // Each progress line the download reports is appended to lines, in order.
    return fetch_and_extract_release(
        work_dir, [this](std::string_view line) { lines.emplace_back(line); }, platform);
  }

  // Lines pile up over every run in one test and are never cleared.
  std::vector<std::string> lines;
  talo_test::ScopedEnv env_;  // TALO_RELEASES_API_URL, put back after each test
};

TEST_F(ReleaseDownloadWin, DownloadsChecksAndExtractsTheLatestRelease) {
  // The large agent is deflated and the tray is stored, so extraction goes through both entry
  // methods.
  const std::string agent = talo_test::sample_bytes(3'000'000, 7);
  const std::string archive = talo_test::ZipBuilder()
                                  .directory("talo/")
                                  .directory("talo/bin/")
                                  .deflated("talo/bin/talo-agent.exe", agent)
                                  .stored("talo/bin/talo-tray.exe", "tray")
                                  .build();
  std::string digest = talo::to_hex(*talo::sha256(archive));
  // The companion gives the digest in uppercase hex, with a '*' before the file name and a CRLF
  // ending. The check must still pass on it.
  for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  serve("v2.1.0", archive, digest + " *talo-v2.1.0-windows-x64.zip\r\n");

  talo_test::TempDir work;
  auto extracted = run(work.path());
  ASSERT_TRUE(extracted) << talo::format_chain(extracted.error());
  // The version directory drops the tag's leading "v": v2.1.0 goes to work/2.1.0/extracted.
  EXPECT_EQ(*extracted, work / "2.1.0" / "extracted");
  // "Extracted 4 files" counts every zip entry, the two directory entries included.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Downloading latest release from GitHub...",
                       "Fetching release info from GitHub...",
                       "Latest release: v2.1.0 (2.1.0)",
                       "Downloading talo-v2.1.0-windows-x64.zip ...",
                       fmt::format("Downloaded {} bytes", archive.size()),
                       "SHA256 checksum verified",
                       "Extracting...",
                       "Extracted 4 files",
                   }));
  // The downloaded archive stays beside the extracted tree.
  EXPECT_EQ(talo_test::read_tree(work.path()),
            (talo_test::FileTree{{"2.1.0/", ""},
                                 {"2.1.0/talo-v2.1.0-windows-x64.zip", archive},
                                 {"2.1.0/extracted/", ""},
                                 {"2.1.0/extracted/talo/", ""},
                                 {"2.1.0/extracted/talo/bin/", ""},
                                 {"2.1.0/extracted/talo/bin/talo-agent.exe", agent},
                                 {"2.1.0/extracted/talo/bin/talo-tray.exe", "tray"}}));
  // The archive's single top directory is the root, and only its two executables count as new
  // files.
  const fs::path root = find_archive_root(*extracted);
  EXPECT_EQ(root, *extracted / "talo");
  EXPECT_EQ(count_new_files(root), 2u);
}

TEST_F(ReleaseDownloadWin, RefusesAWrongDigestAndAnEscapingEntry) {
  const std::string good = talo_test::ZipBuilder().stored("talo-agent.exe", "agent").build();
  // The entry name climbs out with a backslash "..\\", the Windows separator.
  const std::string evil = talo_test::ZipBuilder().stored("..\\evil.dll", "evil").build();
  const struct {
    const char* what;
    std::string archive;
    std::string companion;
    std::string error;
  } cases[] = {
      {"digest mismatch", good, std::string(64, 'a'),
       fmt::format("SHA256 mismatch: expected {}, got {}", std::string(64, 'a'),
                   talo::to_hex(*talo::sha256(good)))},
      {"entry leaving the directory", evil, talo::to_hex(*talo::sha256(evil)),
       "invalid Zip archive: Invalid file path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    serve("v3.0.0", c.archive, c.companion);
    talo_test::TempDir work;
    auto extracted = run(work.path());
    ASSERT_FALSE(extracted);
    EXPECT_EQ(talo::format_chain(extracted.error()), c.error);
    // Neither failure may leave a file outside the version directory or inside it.
    EXPECT_FALSE(fs::exists(work / "evil.dll"));
    EXPECT_FALSE(fs::exists(work / "3.0.0" / "evil.dll"));
    // In both cases the archive was still downloaded and kept before the refusal.
    EXPECT_EQ(talo_test::read_file(work / "3.0.0" / "talo-v3.0.0-windows-x64.zip"), c.archive);
  }
}

// A releases API that answers without end is refused at the bound of a release record; a
// companion that answers without end counts as none.
TEST_F(ReleaseDownloadWin, BoundsTheReleaseRecordAndTheCompanion) {
  // The base ends in "?at=", so the appended release path falls into the query string and the
  // request still reaches the endless route.
  env_.set("TALO_RELEASES_API_URL", servers_->http_url("/endless-body?at="));
  talo_test::TempDir endless_work;
  auto endless = run(endless_work.path());
  ASSERT_FALSE(endless);
  // The bound is 16777216 bytes (16 MiB). The size error is wrapped as a JSON parse failure.
  EXPECT_EQ(talo::format_chain(endless.error()),
            fmt::format("Failed to parse release JSON: error reading response body for url "
                        "({}{}): response body is larger than the limit of 16777216 bytes",
                        servers_->http_url("/endless-body?at="), kLatestReleasePath));

  env_.set("TALO_RELEASES_API_URL", servers_->http_url("/served/api"));
  const std::string archive = talo_test::ZipBuilder().stored("talo-agent.exe", "agent").build();
  // The companion "unused" is replaced at once: the record rewritten below points the ".sha256"
  // asset at the endless route.
  serve("v3.2.0", archive, "unused");
  const std::string name = "talo-v3.2.0-windows-x64.zip";
  json release = {
      {"tag_name", "v3.2.0"},
      {"assets",
       json::array({
           {{"name", name + ".sha256"},
            {"browser_download_url", servers_->http_url("/endless-body")}},
           {{"name", name}, {"browser_download_url", servers_->http_url("/served/dl/" + name)}},
       })}};
  talo_test::write_file(servers_->served("api/repos/drumet/talo-zyr-releases/releases/latest"),
                        release.dump());
  talo_test::TempDir work;
  auto extracted = run(work.path());
  ASSERT_TRUE(extracted) << talo::format_chain(extracted.error());
  // The download still succeeds, and only the skip line shows that the endless companion was
  // treated as absent.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "No SHA256 checksum — skipping verification"),
            lines.end());
}

}  // namespace
}  // namespace talo_helper
