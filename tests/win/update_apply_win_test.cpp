// The update of an installation against the real system: the agent fixture installed as
// TaloAgent from a test installation directory, the release served by the local HTTP server,
// the tools, the pipe and the clock of the system. Each case ends with the agent running and
// the installation's files byte-identical to the old or to the new release.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <array>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/files/backup_state.hpp"
#include "common/log.hpp"
#include "common/sha256.hpp"
#include "common/system/system.hpp"
#include "common/win/handle_win.hpp"
#include "common/win/text_win.hpp"
#include "tests/support/capturing_sink.hpp"
#include "tests/support/file_tree.hpp"
#include "tests/support/run_task.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/zip_builder.hpp"
#include "tests/win/support/agent_service.hpp"
#include "tests/win/support/shared_servers_test.hpp"
#include "updater/src/update/update_apply.hpp"

namespace talo_updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using talo_test::FileTree;

// The installed release and the offered one: the agent fixture with a mark after its image
// (Windows loads it all the same), and plain files beside it. The trees write the image as
// kImage, which real() and tagged() exchange for its bytes and back.
constexpr std::string_view kImage = "<agent image>";

const std::string& agent_image() {
  static const std::string image =
      talo_test::read_file(talo_test::sibling_executable("talo-agent.exe"));
  return image;
}

FileTree real(FileTree tree) {
  for (auto& [name, data] : tree) {
    if (data.starts_with(kImage)) data = agent_image() + data.substr(kImage.size());
  }
  return tree;
}

FileTree tagged(FileTree tree) {
  for (auto& [name, data] : tree) {
    if (data.starts_with(agent_image())) {
      data = std::string(kImage) + data.substr(agent_image().size());
    } else if (data.size() > 200) {
      data = "<" + std::to_string(data.size()) + " bytes>";
    }
  }
  return tree;
}

FileTree old_release() {
  return {{"bin/", ""},
          {"bin/talo-agent.exe", std::string(kImage) + "release 1.1.0"},
          {"bin/talo-tray.exe", "tray 1.1.0"},
          {"bin/agent.dll", "agent 1.1.0"},
          {"bin/extra.dll", "extra 1.1.0"},
          {"python/", ""},
          {"python/x.py", "x 1.1.0"}};
}
FileTree new_release() {
  return {{"bin/", ""},
          {"bin/talo-agent.exe", std::string(kImage) + "release 1.2.0"},
          {"bin/talo-tray.exe", "tray 1.2.0"},
          {"bin/agent.dll", "agent 1.2.0"},
          {"bin/extra.dll", "extra 1.2.0"},
          {"python/", ""},
          {"python/x.py", "x 1.2.0"}};
}

std::string zip_of(const FileTree& tree) {
  talo_test::ZipBuilder zip;
  for (const auto& [name, data] : real(tree)) {
    if (name.ends_with('/')) {
      zip.directory(name);
    } else {
      zip.deflated(name, data);
    }
  }
  return zip.build();
}

// Holds `path` open for reading, sharing reading only (or, with `share` 0, nothing), so that it
// cannot be replaced (nor read).
class LockedFile {
 public:
  explicit LockedFile(const fs::path& path, DWORD share = FILE_SHARE_READ)
      : file_(CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  bool locked() const { return file_.get() != INVALID_HANDLE_VALUE; }

 private:
  talo::win::unique_file file_;
};

// Keeps the events and shows each message to `on_event` as it is logged, so that a test can act
// at a given step of the update.
class WatchingSink final : public talo::log::Sink {
 public:
  std::function<void(std::string_view message)> on_event;

  bool enabled(talo::log::Level, std::string_view) const override { return true; }
  void write(talo::log::Level level, std::string_view target, std::string_view message,
             std::span<const talo::log::Field> fields) override {
    kept_.write(level, target, message, fields);
    if (on_event) on_event(message);
  }
  std::vector<talo_test::Event> events() const { return kept_.events(); }

 private:
  talo_test::CapturingSink kept_;
};

class UpdateApplyWin : public talo_test::SharedServersTest {
 protected:
  static std::string url(std::string_view target) { return servers_->http_url(target); }

  void SetUp() override {
    SharedServersTest::SetUp();
    if (HasFatalFailure()) return;
    talo_test::make_tree(install, real(old_release()));
    agent.emplace("", "TaloAgent", install / "bin" / "talo-agent.exe");
    ASSERT_TRUE(agent->installed());
    ASSERT_EQ(talo_test::start_service("TaloAgent"), 0u);
    ASSERT_TRUE(talo_test::await_service_state("TaloAgent", SERVICE_RUNNING));
    config.agent.data_dir = data_dir;
    serve("release-1.2.0.zip", zip_of(new_release()));
    release = UpdateInfo{.version = "1.2.0",
                         .download_url = url("/served/release-1.2.0.zip?sig=a:b&exp=1"),
                         .sha256 = talo::to_hex(*talo::sha256(zip_of(new_release()))),
                         .size = 1};
  }
  void TearDown() override {
    // The installation may only be left old or new, with the agent running.
    EXPECT_TRUE(talo_test::await_service_state("TaloAgent", SERVICE_RUNNING, 5s));
    agent.reset();
  }

  static void serve(const std::string& name, const std::string& bytes) {
    talo_test::write_file(servers_->served(name), bytes);
  }

  // Offers the new release with an agent that Windows cannot start.
  void offer_an_agent_that_cannot_start() {
    FileTree broken = new_release();
    broken["bin/talo-agent.exe"] = "MZ this is no program";
    serve("broken.zip", zip_of(broken));
    release.download_url = url("/served/broken.zip");
    release.sha256.reset();
  }

  talo::Result<bool> apply() {
    WatchingSink sink;
    sink.on_event = on_event;
    EXPECT_TRUE(talo::log::install_sink(&sink));
    asio::thread_pool pool(2);
    talo::HttpClientFactory http = [&pool](const talo::HttpClientSettings& settings) {
      return talo::system_http_client(settings, pool);
    };
    ApplyPlatform platform{talo::system_service_manager(),
                           talo::system_pipe_connector(),
                           talo::system_tool_runner(),
                           talo::system_clock(),
                           http,
                           pool.get_executor(),
                           limits};
    auto result = talo_test::run_task(apply_update(config, install, "1.1.0", release, platform));
    talo::log::remove_sink(&sink);
    pool.join();
    events = sink.events();
    messages.clear();
    for (const auto& e : events) messages.push_back(e.message);
    return result;
  }

  bool logged(std::string_view message) const {
    return std::find(messages.begin(), messages.end(), message) != messages.end();
  }

  // Returns the record's status and message, or nothing when there is none.
  std::optional<std::pair<std::string, std::string>> record() const {
    auto text = talo_test::read_file_or_empty(data_dir / "updates" / "last-update-result.json");
    if (text.empty()) return std::nullopt;
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object()) return std::pair<std::string, std::string>{"unreadable", text};
    return std::pair<std::string, std::string>{json["status"], json["message"]};
  }

  FileTree installed() const { return tagged(talo_test::read_tree(install)); }
  std::string current_version() const {
    return talo_test::read_file_or_empty(data_dir / "updates" / "current-version.txt");
  }

  // Checks an update that ended before the agent was stopped.
  void expect_untouched(const talo::Result<bool>& result, std::string_view message) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), message) << talo::format_chain(result.error());
    EXPECT_EQ(installed(), old_release());
    EXPECT_EQ(record(), std::nullopt);
    EXPECT_EQ(current_version(), "");
    EXPECT_FALSE(logged("Stopping TaloAgent service"));
    EXPECT_EQ(talo_test::service_state("TaloAgent"), SERVICE_RUNNING);
  }

  talo_test::TempDir tmp;
  const fs::path install = tmp / "install";
  const fs::path data_dir = tmp / "data";
  UpdaterConfig config;
  UpdateInfo release;
  DownloadLimits limits;
  // Sees each message of the update as it is logged.
  std::function<void(std::string_view message)> on_event;
  std::optional<talo_test::InstalledAgent> agent;
  std::vector<talo_test::Event> events;
  std::vector<std::string> messages;
};

TEST_F(UpdateApplyWin, InstallsTheReleaseAndRestartsTheAgent) {
  const DWORD old_pid = talo_test::service_process_id("TaloAgent").value_or(0);
  auto result = apply();
  ASSERT_TRUE(result.has_value()) << talo::format_chain(result.error());
  EXPECT_TRUE(*result);
  EXPECT_EQ(installed(), new_release());
  EXPECT_EQ(talo_test::service_state("TaloAgent"), SERVICE_RUNNING);
  EXPECT_NE(talo_test::service_process_id("TaloAgent").value_or(0), old_pid);
  EXPECT_EQ(current_version(), "1.2.0");
  EXPECT_EQ(record(),
            (std::pair<std::string, std::string>{"completed", "Update applied successfully."}));
  EXPECT_TRUE(logged("SHA256 checksum verified"));
  EXPECT_TRUE(logged("Update applied successfully"));
  EXPECT_TRUE(fs::is_regular_file(data_dir / "updates" / "1.2.0" / "release-1.2.0.zip"));
  EXPECT_EQ(tagged(talo_test::read_tree(data_dir / "updates" / "backup"))["talo-agent.exe"],
            old_release().at("bin/talo-agent.exe"));
}

TEST_F(UpdateApplyWin, ADigestMismatchChangesNothing) {
  release.sha256 = std::string(64, '0');
  expect_untouched(apply(), "SHA256 mismatch: expected " + std::string(64, '0') + ", got " +
                                talo::to_hex(*talo::sha256(zip_of(new_release()))));
}

TEST_F(UpdateApplyWin, ATruncatedDownloadChangesNothing) {
  release.download_url = url("/served-cut/release-1.2.0.zip");
  expect_untouched(apply(), "Failed to read response");
  EXPECT_FALSE(fs::exists(data_dir / "updates" / "1.2.0" / "release-1.2.0.zip"));
}

TEST_F(UpdateApplyWin, AStalledServerEndsAtTheIdleTimeOut) {
  release.download_url = url("/stall-body?head=1000");
  limits.idle = 2s;
  const auto t0 = std::chrono::steady_clock::now();
  auto result = apply();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  expect_untouched(result, "Download failed");
  EXPECT_EQ(result.error().chain().back(), "operation timed out")
      << talo::format_chain(result.error());
}

TEST_F(UpdateApplyWin, ACorruptArchiveChangesNothing) {
  serve("corrupt.zip", zip_of(new_release()).substr(0, 200) + std::string(300, '\x5a'));
  release.download_url = url("/served/corrupt.zip");
  release.sha256.reset();
  expect_untouched(apply(), "Invalid ZIP");
}

TEST_F(UpdateApplyWin, AReleaseWithNothingToInstallChangesNothing) {
  serve("nested.zip",
        zip_of({{"talo/", ""},
                {"talo/app/", ""},
                {"talo/app/bin/", ""},
                {"talo/app/bin/talo-agent.exe", std::string(kImage) + "release 1.2.0"}}));
  release.download_url = url("/served/nested.zip");
  release.sha256.reset();
  expect_untouched(apply(), "No files found in staging: " +
                                talo::quoted_path(data_dir / "updates" / "1.2.0" / "extracted"));
  EXPECT_FALSE(fs::exists(data_dir / "updates" / "backup"));
}

TEST_F(UpdateApplyWin, ALockedFileTakesTheCopyFailureRoad) {
  LockedFile lock(install / "bin" / "extra.dll");
  ASSERT_TRUE(lock.locked());
  auto result = apply();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "Update failed during file copy: Failed to copy extra.dll");
  EXPECT_EQ(record(), (std::pair<std::string, std::string>{
                          "failed", "Copy failed: Failed to copy extra.dll"}));
  EXPECT_TRUE(logged("Failed to copy update files, rolling back"));
  EXPECT_FALSE(logged("Rollback also failed!"));
  EXPECT_EQ(installed(), old_release());
  EXPECT_EQ(current_version(), "");
}

TEST_F(UpdateApplyWin, AnAgentThatCannotStartIsRolledBack) {
  offer_an_agent_that_cannot_start();
  auto result = apply();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "Update failed: agent didn't start after update");
  auto recorded = record();
  ASSERT_TRUE(recorded.has_value());
  EXPECT_EQ(recorded->first, "failed");
  EXPECT_EQ(recorded->second, "Failed to start after update: Failed to start TaloAgent service");
  EXPECT_TRUE(logged("Failed to start agent after update, rolling back"));
  // Every installed file that the release replaced is back, its libraries too.
  EXPECT_EQ(installed(), old_release());
  EXPECT_FALSE(talo::backup_is_kept(data_dir / "updates" / "backup"));
}

TEST_F(UpdateApplyWin, ARestoreThatFailsStillStartsTheAgent) {
  // An entry of an earlier backup whose place in the installation is locked.
  talo_test::make_tree(data_dir / "updates", {{"backup/older.dll", "older"}});
  talo_test::make_tree(install, {{"bin/older.dll", "installed"}});
  LockedFile extra(install / "bin" / "extra.dll");
  LockedFile older(install / "bin" / "older.dll");
  ASSERT_TRUE(extra.locked() && older.locked());
  auto result = apply();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "Update failed during file copy: Failed to copy extra.dll");
  EXPECT_EQ(record(), (std::pair<std::string, std::string>{
                          "failed", "Copy failed: Failed to copy extra.dll"}));
  EXPECT_TRUE(logged("Rollback also failed!"));
  EXPECT_TRUE(talo::backup_is_kept(data_dir / "updates" / "backup"));
  // Each file is the old or the new one, whatever the restore reached.
  FileTree after = installed();
  FileTree old_files = old_release();
  FileTree new_files = new_release();
  old_files["bin/older.dll"] = new_files["bin/older.dll"] = "installed";
  ASSERT_EQ(after.size(), old_files.size());
  for (const auto& [name, bytes] : after) {
    EXPECT_TRUE(bytes == old_files[name] || bytes == new_files[name]) << name;
  }
}

TEST_F(UpdateApplyWin, AnAgentThatNeverRunsIsEndedRolledBackAndStartedAgain) {
  // The release's agent stays START_PENDING far longer than the 60-second wait and refuses the
  // stop: its process, which holds the executable the restore replaces, has to be ended.
  FileTree slow = new_release();
  slow["bin/talo-agent.exe"] += "\nTALO-FIXTURE-ARGS: --start-delay=600000 --ignore-stop\n";
  serve("slow.zip", zip_of(slow));
  release.download_url = url("/served/slow.zip");
  release.sha256.reset();
  const DWORD old_pid = talo_test::service_process_id("TaloAgent").value_or(0);

  const auto t0 = std::chrono::steady_clock::now();
  auto result = apply();
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(result.has_value()) << talo::format_chain(result.error());
  EXPECT_FALSE(*result);
  EXPECT_GE(took, 60s + 15s);
  EXPECT_EQ(record(), (std::pair<std::string, std::string>{
                          "rolled_back", "Agent didn't start after update; rolled back."}));
  EXPECT_EQ(current_version(), "");

  // The agent was ended before the restore, then started again on the restored files.
  const std::vector<std::string_view> watched = {"Stopping TaloAgent service",
                                                 "TaloAgent service stop requested",
                                                 "TaloAgent is now stopped",
                                                 "Timeout waiting for TaloAgent to stop",
                                                 "Starting TaloAgent service",
                                                 "TaloAgent service start requested",
                                                 "TaloAgent is now running",
                                                 "Timeout waiting for TaloAgent to start",
                                                 "Rolling back update from backup",
                                                 "Agent didn't reach Running state, rolling back",
                                                 "Rollback also failed!",
                                                 "Update applied successfully",
                                                 "Force-killing talo-agent.exe",
                                                 "talo-agent.exe killed",
                                                 "talo-agent.exe not running or already stopped"};
  constexpr std::array<std::string_view, 5> level_names = {"TRACE", "DEBUG", "INFO", "WARN",
                                                           "ERROR"};
  std::vector<std::string> seen;
  for (const auto& e : events) {
    if (std::ranges::find(watched, e.message) == watched.end()) continue;
    seen.push_back(std::string(level_names.at(static_cast<std::size_t>(e.level))) + " " +
                   e.message);
  }
  const std::vector<std::string> expected_log = {
      "INFO Stopping TaloAgent service",
      "INFO TaloAgent service stop requested",
      "DEBUG TaloAgent is now stopped",
      "INFO Starting TaloAgent service",
      "INFO TaloAgent service start requested",
      "WARN Timeout waiting for TaloAgent to start",
      "WARN Agent didn't reach Running state, rolling back",
      "INFO Stopping TaloAgent service",
      "WARN Timeout waiting for TaloAgent to stop",
      "INFO Force-killing talo-agent.exe",
      "INFO talo-agent.exe killed",
      "INFO Rolling back update from backup",
      "INFO Starting TaloAgent service",
      "INFO TaloAgent service start requested",
      "DEBUG TaloAgent is now running",
  };
  EXPECT_EQ(seen, expected_log);

  EXPECT_EQ(talo_test::service_state("TaloAgent"), SERVICE_RUNNING);
  EXPECT_NE(talo_test::service_process_id("TaloAgent").value_or(0), old_pid);
  EXPECT_EQ(installed(), old_release());
  EXPECT_TRUE(fs::is_regular_file(data_dir / "updates" / "1.2.0" / "slow.zip"));
  EXPECT_TRUE(
      fs::is_regular_file(data_dir / "updates" / "1.2.0" / "extracted" / "bin" / "talo-agent.exe"));
}

// An agent that does not stop in time still holds its executable when the copy or the start
// fails: its process is ended before the restore, which then puts the old files back, and the
// agent runs on them again.
TEST_F(UpdateApplyWin, AnAgentThatDoesNotStopIsEndedBeforeTheRestore) {
  ASSERT_EQ(talo_test::control_service("TaloAgent", SERVICE_CONTROL_STOP), 0u);
  ASSERT_TRUE(talo_test::await_service_state("TaloAgent", SERVICE_STOPPED));
  FileTree slow_to_stop = old_release();
  slow_to_stop["bin/talo-agent.exe"] += "\nTALO-FIXTURE-ARGS: --stop-delay=600000\n";
  talo_test::make_tree(install, real(slow_to_stop));
  ASSERT_EQ(talo_test::start_service("TaloAgent"), 0u);
  ASSERT_TRUE(talo_test::await_service_state("TaloAgent", SERVICE_RUNNING));
  const DWORD old_pid = talo_test::service_process_id("TaloAgent").value_or(0);

  auto result = apply();
  ASSERT_FALSE(result.has_value());
  const auto killed = std::ranges::find(messages, "talo-agent.exe killed");
  ASSERT_NE(killed, messages.end()) << talo::format_chain(result.error());
  EXPECT_LT(killed - messages.begin(),
            std::ranges::find(messages, "Rolling back update from backup") - messages.begin());
  EXPECT_FALSE(logged("Rollback also failed!"));
  EXPECT_FALSE(talo::backup_is_kept(data_dir / "updates" / "backup"));
  EXPECT_EQ(installed(), slow_to_stop);
  EXPECT_TRUE(talo_test::await_service_state("TaloAgent", SERVICE_RUNNING));
  EXPECT_NE(talo_test::service_process_id("TaloAgent").value_or(0), old_pid);
}

// A file of the installation's python held open without sharing, by a process that outlived
// the agent, keeps the restore from that tree: the executables are restored all the same, and
// the backup is kept. The next attempt of the release goes on with that backup, and its
// restore, with nothing held any more, brings the original back whole.
TEST_F(UpdateApplyWin, ARestoreHeldUpByAnOpenFileKeepsTheBackupForTheNextAttempt) {
  offer_an_agent_that_cannot_start();
  const fs::path backup = data_dir / "updates" / "backup";
  std::optional<LockedFile> held;
  on_event = [&](std::string_view message) {
    if (message == "Failed to start agent after update, rolling back") {
      held.emplace(install / "python" / "x.py", 0);
    }
  };

  auto first = apply();
  ASSERT_TRUE(held && held->locked());
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message(), "Update failed: agent didn't start after update");
  EXPECT_EQ(record(),
            (std::pair<std::string, std::string>{
                "failed", "Failed to start after update: Failed to start TaloAgent service"}));
  EXPECT_TRUE(logged("Rollback also failed!"));
  EXPECT_TRUE(talo::backup_is_kept(backup));
  EXPECT_TRUE(talo_test::await_service_state("TaloAgent", SERVICE_RUNNING, 10s));
  held.reset();
  on_event = nullptr;
  FileTree half = old_release();
  half["python/x.py"] = "x 1.2.0";
  EXPECT_EQ(installed(), half);

  auto second = apply();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "Update failed: agent didn't start after update");
  EXPECT_TRUE(logged("Backup kept: the last restore from it failed"));
  EXPECT_FALSE(logged("Backed up directory"));
  EXPECT_FALSE(logged("Rollback also failed!"));
  EXPECT_EQ(installed(), old_release());
  EXPECT_FALSE(talo::backup_is_kept(backup));
  EXPECT_EQ(current_version(), "");
}

}  // namespace
}  // namespace talo_updater
