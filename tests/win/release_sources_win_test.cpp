// The release sources end to end under Wine: the WinHTTP client against the local servers
// (tests/win/support/http_test_server.hpp), the releases API reached through
// TALO_RELEASES_API_URL.
#include <gtest/gtest.h>
#include <windows.h>

#include <asio/thread_pool.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "common/net/http_client.hpp"
#include "common/system/environment.hpp"
#include "common/system/system.hpp"
#include "tests/support/log_text.hpp"
#include "tests/support/long_texts.hpp"
#include "tests/support/run_task.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/win/support/scoped_env.hpp"
#include "tests/win/support/shared_servers_test.hpp"
#include "updater/src/logging/logging.hpp"
#include "updater/src/update/release_sources.hpp"
#include "updater/src/update/update_check.hpp"

namespace talo_updater {
namespace {

using namespace std::chrono_literals;
using talo_test::run_task;

class ReleaseSourcesWin : public talo_test::SharedServersTest {
 protected:
  talo::HttpClientFactory factory() {
    return [this](const talo::HttpClientSettings& settings) {
      return talo::system_http_client(settings, pool_);
    };
  }

  talo::Result<std::optional<UpdateInfo>> manifest_at(const std::string& url) {
    UpdaterConfig config;
    config.update.manifest_url = url;
    return run_task(fetch_manifest(config, factory()));
  }

  // Fetches the latest release of `repo` from the API that TALO_RELEASES_API_URL names.
  talo::Result<UpdateInfo> latest_release(const std::string& api, const std::string& repo) {
    env_.set("TALO_RELEASES_API_URL", api);
    UpdaterConfig config;
    config.update.releases_repo = repo;
    return run_task(fetch_latest_release(config, factory(),
                                         talo::releases_api_base(talo::environment_variable)));
  }

  // Serves a release of `repo` under the API at /served/api whose assets are `assets`
  // (name, and the file under /served/dl that its download URL names).
  std::string serve_release(const std::string& repo, const std::string& tag,
                            const std::vector<std::string>& assets) {
    std::string list;
    for (const auto& name : assets) {
      list += fmt::format(R"({}{{"name":"{}","size":{},"browser_download_url":"{}"}})",
                          list.empty() ? "" : ",", name, name.size(),
                          servers_->http_url("/served/dl/" + name));
    }
    serve("api/repos/" + repo + "/releases/latest",
          fmt::format(R"({{"tag_name":"{}","html_url":"h","published_at":"p",)"
                      R"("assets":[{}],"id":1}})",
                      tag, list));
    return servers_->http_url("/served/api");
  }

  // Writes `body` as the file that /served/`path` answers with, and `status` as its status.
  static void serve(const std::string& path, std::string_view body, int status = 200) {
    const std::filesystem::path file = servers_->served(path);
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(body.data(), static_cast<std::streamsize>(body.size()));
    if (status != 200) {
      std::ofstream(std::filesystem::path(file) += ".status", std::ios::trunc) << status;
    }
  }

  talo_test::ScopedEnv env_;  // TALO_RELEASES_API_URL, put back after each test
  asio::thread_pool pool_{2};
};

TEST_F(ReleaseSourcesWin, ReadsTheManifestOverHttps) {
  serve("manifest.json", R"({"version":"v1.4.0","platforms":{"windows_x64":{"filename":"t.exe",)"
                         R"("download_url":"https://dl/t.zip","sha256":"ABC","size_bytes":9}}})");
  auto read = manifest_at(servers_->https_url("/served/manifest.json"));
  ASSERT_TRUE(read) << talo::format_chain(read.error());
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(**read, (UpdateInfo{"v1.4.0", "https://dl/t.zip", "ABC", 9}));
}

TEST_F(ReleaseSourcesWin, ReportsTheManifestsFailures) {
  auto missing = manifest_at(servers_->http_url("/status/404"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(talo::format_chain(missing.error()), "Manifest returned 404 Not Found");

  serve("no-sha.json", R"({"version":"1","platforms":{"windows_x64":{"binary":"b",)"
                       "\n"
                       R"("download_url":"u"}}})");
  auto unreadable = manifest_at(servers_->http_url("/served/no-sha.json"));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(talo::format_chain(unreadable.error()),
            "Failed to parse manifest JSON: error decoding response body: missing field "
            "`sha256` at line 2 column 19");

  // A body that ends before its length is a body that cannot be read.
  const std::string cut = servers_->http_url("/cut-body?head=10");
  auto short_body = manifest_at(cut);
  ASSERT_FALSE(short_body);
  EXPECT_EQ(talo::format_chain(short_body.error()),
            "Failed to parse manifest JSON: error reading response body for url (" + cut +
                "): connection closed after 10 of 20 bytes of the body");

  const std::string untrusted =
      fmt::format("https://localhost:{}/served/manifest.json", servers_->https_untrusted);
  auto refused = manifest_at(untrusted);
  ASSERT_FALSE(refused);
  ASSERT_GE(refused.error().chain().size(), 3u) << talo::format_chain(refused.error());
  EXPECT_EQ(refused.error().chain()[0], "Failed to fetch manifest");
  EXPECT_EQ(refused.error().chain()[1], "error sending request for url (" + untrusted + ")");
  // Windows reports 12175 (secure failure); Wine reports 12157 (secure channel error).
  EXPECT_TRUE(refused.error().os_code() == 12175u || refused.error().os_code() == 12157u)
      << talo::format_chain(refused.error());
}

// Answers far larger than any manifest are refused at the bound, with a Content-Length or
// without; the body of an error status is not read at all.
TEST_F(ReleaseSourcesWin, BoundsTheManifestsAnswer) {
  for (const std::string target : {"/large?size=16777217", "/large?size=16777217&chunked=1",
                                   "/endless-body", "/endless-body?length=300000000"}) {
    SCOPED_TRACE(target);
    const std::string url = servers_->http_url(target);
    auto large = manifest_at(url);
    ASSERT_FALSE(large);
    EXPECT_EQ(talo::format_chain(large.error()),
              "Failed to parse manifest JSON: error reading response body for url (" + url +
                  "): response body is larger than the limit of 16777216 bytes");
  }

  const auto started = std::chrono::steady_clock::now();
  auto missing = manifest_at(servers_->http_url("/endless-body?status=404"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(talo::format_chain(missing.error()), "Manifest returned 404 Not Found");
  // Reading the endless body up to the bound would have taken far longer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(ReleaseSourcesWin, TheManifestRequestEndsAtItsTenSecondTimeOut) {
  const std::string url = servers_->http_url("/stall");
  const auto started = std::chrono::steady_clock::now();
  auto stalled = manifest_at(url);
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(stalled);
  EXPECT_EQ(
      talo::format_chain(stalled.error()),
      "Failed to fetch manifest: error sending request for url (" + url + "): operation timed out");
  EXPECT_GE(waited, 9500ms);
  EXPECT_LT(waited, 25s);  // the server would stall for 60 s
}

TEST_F(ReleaseSourcesWin, ReadsTheLatestReleaseWithItsDigestCompanion) {
  const std::string zip = "app-windows-x64.zip";
  serve("dl/" + zip + ".sha256",
        "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF  " + zip + "\r\n");
  const std::string api =
      serve_release("owner/found", "v2.0.1", {"app-linux.zip", zip + ".sha256", zip});
  auto release = latest_release(api, "owner/found");
  ASSERT_TRUE(release) << talo::format_chain(release.error());
  EXPECT_EQ(
      *release,
      (UpdateInfo{"2.0.1", servers_->http_url("/served/dl/" + zip),
                  "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", zip.size()}));
}

TEST_F(ReleaseSourcesWin, LeavesTheDigestOutWhenTheCompanionGivesNone) {
  struct Case {
    std::string repo;
    std::string companion;  // the companion's body
    int status;             // its status; 0: not served (the route answers 404)
  } cases[] = {
      {"owner/missing", "", 0},
      {"owner/not-found", "abcdef", 404},
      {"owner/empty", "", 200},
      {"owner/blank", " \r\n", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repo);
    const std::string zip = c.repo.substr(6) + "-windows.zip";
    if (c.status != 0) serve("dl/" + zip + ".sha256", c.companion, c.status);
    const std::string api = serve_release(c.repo, "vv3.0.0", {zip, zip + ".sha256"});
    auto release = latest_release(api, c.repo);
    ASSERT_TRUE(release) << talo::format_chain(release.error());
    EXPECT_EQ(*release, (UpdateInfo{"3.0.0", servers_->http_url("/served/dl/" + zip), std::nullopt,
                                    zip.size()}));
  }
}

// A companion that answers with a body without end counts as none.
TEST_F(ReleaseSourcesWin, LeavesTheDigestOutWhenTheCompanionHasNoEnd) {
  const std::string zip = "endless-windows.zip";
  const std::string companion = servers_->http_url("/endless-body");
  serve("api/repos/owner/endless/releases/latest",
        fmt::format(R"({{"tag_name":"v3.1.0","html_url":"h","published_at":"p","assets":[)"
                    R"({{"name":"{}","size":5,"browser_download_url":"https://dl/z"}},)"
                    R"({{"name":"{}.sha256","size":1,"browser_download_url":"{}"}}]}})",
                    zip, zip, companion));
  auto release = latest_release(servers_->http_url("/served/api"), "owner/endless");
  ASSERT_TRUE(release) << talo::format_chain(release.error());
  EXPECT_EQ(*release, (UpdateInfo{"3.1.0", "https://dl/z", std::nullopt, 5}));
}

TEST_F(ReleaseSourcesWin, ReportsTheReleasesApisFailures) {
  const std::string body = R"({"message":"API rate limit exceeded","documentation_url":"x"})";
  serve("api/repos/owner/limited/releases/latest", body, 403);
  auto limited = latest_release(servers_->http_url("/served/api"), "owner/limited");
  ASSERT_FALSE(limited);
  EXPECT_EQ(talo::format_chain(limited.error()), "GitHub API returned 403 Forbidden: " + body);

  auto unknown = latest_release(servers_->http_url("/served/api"), "owner/unknown");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(talo::format_chain(unknown.error()), "GitHub API returned 404 Not Found: no such file");

  const std::string api =
      serve_release("owner/upper", "v1", {"app-Windows.zip", "app-windows.ZIP"});
  auto upper = latest_release(api, "owner/upper");
  ASSERT_FALSE(upper);
  EXPECT_EQ(talo::format_chain(upper.error()), "No windows ZIP asset found");

  // Nothing listens on port 1 of the loopback address: the client's error, unchanged.
  auto refused = latest_release("http://127.0.0.1:1", "owner/any");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "error sending request for url (http://127.0.0.1:1/repos/owner/any/releases/latest)");
  EXPECT_EQ(refused.error().os_code(), 12029u) << talo::format_chain(refused.error());
}

// An error status whose body has no end, or passes the client's bound, is reported with the
// empty body text; a 10 MB body is carried cut at 4 KiB.
TEST_F(ReleaseSourcesWin, ReportsAnErrorStatusWhoseBodyCannotBeReadOrIsLong) {
  for (const std::string kind : {"endless", "large"}) {
    SCOPED_TRACE(kind);
    auto failed = latest_release(servers_->http_url("/error-body/403/" + kind), "owner/any");
    ASSERT_FALSE(failed);
    EXPECT_EQ(talo::format_chain(failed.error()), "GitHub API returned 403 Forbidden: ");
  }

  auto long_body = latest_release(servers_->http_url("/long-body/403/10000000"), "owner/any");
  ASSERT_FALSE(long_body);
  EXPECT_EQ(talo::format_chain(long_body.error()),
            "GitHub API returned 403 Forbidden: " + talo_test::rate_limit_body(4096) +
                "\u2026 (cut: 10000000 bytes in all)");
}

// One update check with the real sources and the real log set-up: a manifest whose version is
// nearly 16 MiB of DEL leaves a log of a few KiB, its versions cut and marked.
TEST_F(ReleaseSourcesWin, TheUpdateChecksLogStaysSmallForALongVersion) {
  talo_test::TempDir dir;
  UpdaterConfig config;
  config.agent.data_dir = dir / "data";
  config.update.manifest_url = servers_->http_url("/long-version/16776192/manifest.json");
  int applied = 0;
  const ApplyUpdate apply = [&](const UpdaterConfig&, const std::filesystem::path&,
                                const std::string&,
                                const UpdateInfo&) -> asio::awaitable<talo::Result<bool>> {
    ++applied;
    co_return true;
  };
  {
    auto guard = init_logging(dir / "logs", {.filter_directives = ""});
    ASSERT_TRUE(guard) << talo::format_chain(guard.error());
    const ReleaseSources sources =
        release_sources(factory(), servers_->http_url("/status/404"), pool_.get_executor());
    auto checked = run_task(check_for_update(config, dir / "install", sources, apply));
    ASSERT_TRUE(checked) << talo::format_chain(checked.error());
    EXPECT_FALSE(*checked);  // DEL is no version: 0.0.0
    guard->release();
  }
  EXPECT_EQ(applied, 0);

  const std::string log = talo_test::read_logs(dir / "logs");
  EXPECT_LT(log.size(), 8u * 1024) << log.substr(0, 2000);
  const std::string shown = talo_test::escaped_dels(256) + "\u2026 (cut: 16776192 bytes in all)";
  EXPECT_NE(log.find(" INFO Update info fetched source=manifest version=" + shown + "\n"),
            std::string::npos)
      << log.substr(0, 2000);
  EXPECT_NE(log.find(" INFO Update check current=0.4.22 latest=" + shown + "\n"), std::string::npos)
      << log.substr(0, 2000);
}

}  // namespace
}  // namespace talo_updater
