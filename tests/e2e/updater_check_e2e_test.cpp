// `talo-updater.exe check` against a manifest and a releases API served by the local test
// server (tests/support/http_test_server.py): the report after the header for each outcome,
// and exit code 0 whatever the check found.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/files/path_text.hpp"
#include "common/system/system.hpp"
#include "tests/support/long_texts.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/win/support/agent_service.hpp"
#include "tests/win/support/http_test_server.hpp"
#include "tests/win/support/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;

// Where the configuration points the manifest.
enum class Manifest { NotConfigured, Unreachable, Served };

// Each case gets its own repository id and data directory, so what one case serves or writes never
// reaches another.
struct CheckCase {
  const char* name;
  // The first case writes "0.4.22\r\n" and expects the report to show 0.4.22, so the line ending
  // must not reach the report.
  std::optional<std::string> installed;  // current-version.txt; none: no file
  Manifest manifest;
  std::string manifest_json;                // when Served
  std::optional<std::string> release_json;  // the releases API's answer; none: 404
  std::string report;                       // what follows the header; {manifest} is the URL
};

// Builds a releases API answer with exactly one asset. The doubled braces are fmt escapes for
// literal braces in the JSON.
std::string release(std::string_view tag, std::string_view asset_name, std::uint64_t size) {
  return fmt::format(
      R"({{"tag_name":"{}","html_url":"http://127.0.0.1/r","published_at":"2026-12-01T00:00:00Z",)"
      R"("assets":[{{"name":"{}","size":{},"browser_download_url":"http://127.0.0.1/a.zip"}}],)"
      R"("draft":false}})",
      tag, asset_name, size);
}

// `size_field` is spliced in raw after the sha256 member, so it must be empty or start with a
// comma, as in R"(,"size_bytes":2048)".
std::string manifest(std::string_view version, std::string_view size_field) {
  return fmt::format(
      R"({{"version":"{}","released_at":"2026-12-01","platforms":{{"windows_x64":{{)"
      R"("binary":"talo-agent.exe","download_url":"http://127.0.0.1/a.zip","sha256":"ab"{}}}}}}})",
      version, size_field);
}

// The lines of a report that names the latest version.
struct Report {
  std::string current;
  std::string latest;
  std::string source;
  // When empty, the "{manifest}" placeholder is not used either, because the cases that omit the
  // line pass "".
  std::string manifest_url;  // empty: no "Manifest URL:" line
  std::string status;
  // A size of 0 still prints a line: the "manifest without a size" case expects "Download size:
  // 0 bytes". Cases built with kUpToDate leave this member out, so it is nullopt and the line is
  // missing.
  std::optional<std::uint64_t> download_size;  // none: no "Download size:" line
};
// Status texts compared verbatim against the program's output.
constexpr const char* kAvailable = "UPDATE AVAILABLE";
constexpr const char* kUpToDate = "Up to date";

// Returns the text of `r`, line by line as the check prints it.
std::string report(const Report& r) {
  // Each label is padded to 17 characters so the values line up in one column.
  std::string text = fmt::format("Current version: {}\nLatest version:  {}\nSource:          {}\n",
                                 r.current, r.latest, r.source);
  if (!r.manifest_url.empty()) text += fmt::format("Manifest URL:    {}\n", r.manifest_url);
  text += fmt::format("Status:          {}\n", r.status);
  if (r.download_size) text += fmt::format("Download size:   {} bytes\n", *r.download_size);
  return text;
}

class UpdaterCheck : public testing::Test {
 protected:
  // The servers and the environment are shared by the whole suite, so they live behind static
  // pointers. A start failure is kept as a message that fails every test's SetUp instead of
  // leaving servers_ null for the tests to dereference.
  static void SetUpTestSuite() {
    env_ = new talo_test::ScopedEnv(talo_test::ScopedEnv::without_proxies());
    auto started = talo_test::HttpTestServers::start("check-servers");
    if (!started) {
      setup_error_ = new std::string(started.error());
      return;
    }
    servers_ = new talo_test::HttpTestServers(*started);
    // The releases API is served from the served folder: /served/repos/OWNER/NAME/releases/latest.
    env_->set("TALO_RELEASES_API_URL", servers_->http_url("/served"));
  }

  static void TearDownTestSuite() {
    // The servers are stopped before they are deleted. The pointers are reset so that a second
    // suite run starts from null.
    if (servers_ != nullptr) servers_->stop();
    delete servers_;
    delete setup_error_;
    delete env_;
    servers_ = nullptr;
    setup_error_ = nullptr;
    env_ = nullptr;
  }

  // gtest evaluates the streamed message only when the assertion fails, so *setup_error_ is read
  // only when it is set.
  void SetUp() override { ASSERT_EQ(setup_error_, nullptr) << *setup_error_; }

  // Serves `text` at /served/`relative`.
  static void serve(const std::string& relative, const std::string& text) {
    // Relative paths such as case3/manifest.json or repos/e2e/case0/releases/latest need their
    // parent directories created first.
    fs::path path = servers_->served(relative);
    fs::create_directories(path.parent_path());
    talo_test::write_file(path, text);
  }

  // Runs the check for `c` with the repository e2e/`id`; returns its exit code and output.
  talo::ToolOutput run_check(const CheckCase& c, const std::string& id, std::string& url) {
    const fs::path data = tmp_ / id / "data";
    fs::create_directories(data / "updates");
    // Without `installed` no file is written. The "no version file" case then expects current
    // version 0.4.22, the same version the header prints.
    if (c.installed) talo_test::write_file(data / "updates" / "current-version.txt", *c.installed);
    switch (c.manifest) {
      case Manifest::NotConfigured:
        url = "";
        break;
      case Manifest::Unreachable:
        // Port 1 on loopback is expected to refuse the connection, so the manifest fetch fails
        // quickly.
        url = "http://127.0.0.1:1/manifest.json";  // nothing listens there
        break;
      case Manifest::Served:
        url = servers_->http_url("/served/" + id + "/manifest.json");
        serve(id + "/manifest.json", c.manifest_json);
        break;
    }
    // Without release_json nothing exists at that path, and the releases API answers 404.
    if (c.release_json) serve("repos/e2e/" + id + "/releases/latest", *c.release_json);
    return run_updater_check(id, data, url);
  }

  // Runs `talo-updater.exe check` with the data directory `data`, the manifest URL `url` and
  // the repository e2e/`id`; returns its exit code and output.
  talo::ToolOutput run_updater_check(const std::string& id, const fs::path& data,
                                     const std::string& url) {
    const fs::path config = tmp_ / id / "agent.toml";
    talo_test::write_file(
        config, fmt::format("[agent]\nagent_id = \"e2e-check\"\ndata_dir = {}\n"
                            "[update]\nreleases_repo = \"e2e/{}\"\nmanifest_url = {}\n",
                            talo::quoted(talo::path_to_utf8(data)), id, talo::quoted(url)));
    // The configuration fixes the agent id to e2e-check and the repository to e2e/<id>; the header
    // checked by the test depends on both.
    auto r = talo::run_program(talo_test::sibling_executable("talo-updater.exe"),
                               std::vector<std::string>{"-c", talo::path_to_utf8(config), "check"});
    EXPECT_TRUE(r) << talo::format_chain(r.error());
    // If the program cannot be launched, 0xFFFFFFFF makes the exit-code check against 0 fail as
    // well.
    return r ? *r : talo::ToolOutput{.exit_code = 0xFFFFFFFF};
  }

  // A fresh temporary directory for each test instance. All case directories are created under it.
  talo_test::TempDir tmp_;
  static inline talo_test::HttpTestServers* servers_ = nullptr;
  static inline std::string* setup_error_ = nullptr;
  static inline talo_test::ScopedEnv* env_ = nullptr;
};

// The program exits with 0 for every outcome, including both failure lines.
TEST_F(UpdaterCheck, PrintsTheReportAfterTheHeaderAndExitsWithZero) {
  const std::string zip = "talo-0.4.23-windows-x64.zip";
  const CheckCase cases[] = {
      {"no manifest, a v tag on the releases API", "0.4.22\r\n", Manifest::NotConfigured, "",
       release("v0.4.23", zip, 73400320),
       report({"0.4.22", "0.4.23", "github", "", kAvailable, 73400320})},
      {"manifest unreachable", "0.4.22", Manifest::Unreachable, "", release("v0.4.23", zip, 5),
       report({"0.4.22", "0.4.23", "github", "{manifest}", kAvailable, 5})},
      {"manifest served", "0.4.22", Manifest::Served, manifest("0.4.23", R"(,"size_bytes":2048)"),
       std::nullopt, report({"0.4.22", "0.4.23", "manifest", "{manifest}", kAvailable, 2048})},
      {"manifest without a size", "0.4.22", Manifest::Served, manifest("0.4.24", ""), std::nullopt,
       report({"0.4.22", "0.4.24", "manifest", "{manifest}", kAvailable, 0})},
      {"both sources fail", "0.4.22", Manifest::Unreachable, "", std::nullopt,
       "Failed to check for updates: GitHub API returned 404 Not Found: no such file\n"},
      {"no qualifying archive", "0.4.22", Manifest::NotConfigured, "",
       release("v0.4.23", "talo-0.4.23-linux-x64.zip", 5),
       "Failed to check for updates: No windows ZIP asset found\n"},
      {"equal", "0.4.23", Manifest::NotConfigured, "", release("v0.4.23", zip, 5),
       report({"0.4.23", "0.4.23", "github", "", kUpToDate})},
      {"installed newer", "0.5.0", Manifest::NotConfigured, "", release("v0.4.23", zip, 5),
       report({"0.5.0", "0.4.23", "github", "", kUpToDate})},
      {"installed text hand-edited", "edited by hand", Manifest::NotConfigured, "",
       release("v0.0.1", zip, 5), report({"edited by hand", "0.0.1", "github", "", kAvailable, 5})},
      {"manifest version with a v", "0.4.22", Manifest::Served, manifest("v0.4.23", ""),
       std::nullopt, report({"0.4.22", "v0.4.23", "manifest", "{manifest}", kUpToDate})},
      {"no version file", std::nullopt, Manifest::NotConfigured, "", release("v0.4.22", zip, 5),
       report({"0.4.22", "0.4.22", "github", "", kUpToDate})},
      {"pre-release of the installed version", "1.0.0", Manifest::NotConfigured, "",
       release("v1.0.0-rc.1", zip, 5), report({"1.0.0", "1.0.0-rc.1", "github", "", kUpToDate})},
      {"pre-release of a newer minor", "1.0.0", Manifest::NotConfigured, "",
       release("v1.1.0-rc.1", zip, 5),
       report({"1.0.0", "1.1.0-rc.1", "github", "", kAvailable, 5})},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // "case0", "case1", and so on: distinct repository names, manifest paths and data directories
    // for each case.
    const std::string id = "case" + std::to_string(index++);
    std::string url;
    talo::ToolOutput r = run_check(c, id, url);
    EXPECT_EQ(r.exit_code, 0u) << r.standard_error;
    EXPECT_EQ(r.standard_error, "");
    const std::string header =
        "Talo Updater v0.4.22\nAgent ID:  e2e-check\nRepo:      e2e/" + id + "\n\nTaloAgent: ";
    ASSERT_TRUE(r.standard_output.starts_with(header)) << r.standard_output;
    // The search starts after the header so that no earlier line break is matched. Adding 2 skips
    // the blank line itself.
    const std::size_t report_at = r.standard_output.find("\n\n", header.size());
    ASSERT_NE(report_at, std::string::npos) << r.standard_output;
    std::string expected = c.report;
    if (auto at = expected.find("{manifest}"); at != std::string::npos) {
      // 10 is the length of "{manifest}". Only its first occurrence is replaced.
      expected.replace(at, 10, url);
    }
    EXPECT_EQ(r.standard_output.substr(report_at + 2), expected);
  }
}

// No report grows with an answer: a manifest whose version is nearly 16 MiB of DEL, and a
// releases API 403 whose body is 10 MB, each give a report of a few KiB that marks the cut.
TEST_F(UpdaterCheck, ReportsOfLongAnswersStaySmall) {
  // Unlike CheckCase, each entry names its own releases API URL. The long-answer paths point at
  // routes of the test server that generate their bodies.
  const struct {
    const char* name;
    std::string manifest_url;  // empty: none
    std::string releases_api;
    std::string report;  // what follows the header; {manifest} is the URL
  } cases[] = {
      {"a version of 16 MiB of DEL", servers_->http_url("/long-version/16776192/manifest.json"),
       servers_->http_url("/served"),
       "Current version: 0.4.22\nLatest version:  " + talo_test::escaped_dels(256) +
           "\u2026 (cut: 16776192 bytes in all)\nSource:          manifest\n"
           "Manifest URL:    {manifest}\nStatus:          Up to date\n"},
      {"a 403 with a body of 10 MB", "", servers_->http_url("/long-body/403/10000000"),
       // 4096 bytes of the body, each line feed escaped.
       "Failed to check for updates: GitHub API returned 403 Forbidden: " +
           talo_test::rate_limit_body(4096, "\\n") + "\u2026 (cut: 10000000 bytes in all)\n"},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "long" + std::to_string(index++);
    // The releases API is switched for this case only. It is reset on the line after the run,
    // before any ASSERT can leave the loop, so later cases and tests always see /served.
    env_->set("TALO_RELEASES_API_URL", c.releases_api);
    const fs::path data = tmp_ / id / "data";
    fs::create_directories(data / "updates");
    // The second case passes an empty manifest URL, so its configuration holds manifest_url = ""
    // and only the releases API is asked.
    talo::ToolOutput r = run_updater_check(id, data, c.manifest_url);
    env_->set("TALO_RELEASES_API_URL", servers_->http_url("/served"));
    EXPECT_EQ(r.exit_code, 0u) << r.standard_error.substr(0, 2000);
    EXPECT_EQ(r.standard_error, "");
    // The 8 KiB bound holds even though the answers are 16 MiB and 10 MB. Failure messages print
    // at most 2000 characters of the output.
    EXPECT_LT(r.standard_output.size(), 8u * 1024) << r.standard_output.substr(0, 2000);
    const std::size_t report_at =
        r.standard_output.find("\n\n", r.standard_output.find("TaloAgent: "));
    ASSERT_NE(report_at, std::string::npos) << r.standard_output.substr(0, 2000);
    std::string expected = c.report;
    if (auto at = expected.find("{manifest}"); at != std::string::npos) {
      // The placeholder is replaced by the configured URL itself, the same as in the check cases.
      expected.replace(at, 10, c.manifest_url);
    }
    EXPECT_EQ(r.standard_output.substr(report_at + 2), expected);
  }
}

}  // namespace
