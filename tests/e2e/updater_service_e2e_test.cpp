// talo-updater.exe as the Windows service TaloUpdater and in the foreground, from a test
// installation "C:\Talo E2E" (bin\talo-updater.exe, config\agent.toml, logs), under Wine's
// Service Control Manager and console.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/files/path_text.hpp"
#include "common/system/command_line.hpp"
#include "common/system/tool_runner.hpp"
#include "common/win/handle_win.hpp"
#include "common/win/text_win.hpp"
#include "tests/support/log_text.hpp"
#include "tests/win/support/agent_service.hpp"
#include "tests/win/support/http_test_server.hpp"
#include "tests/win/support/own_console.hpp"
#include "tests/win/support/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using talo_test::await_service_state;
using talo_test::in_order;
using talo_test::read_logs;
using talo_test::remove_service;
using talo_test::send_ctrl_c;
using talo_test::service_status;
using talo_test::start_in_own_console;

constexpr const char* kService = "TaloUpdater";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class UpdaterService : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(remove_service(kService));
    ASSERT_TRUE(remove_service("TaloAgent"));
    std::error_code ec;
    fs::remove_all(root_, ec);
    fs::create_directories(root_ / "bin");
    fs::copy_file(talo_test::sibling_executable("talo-updater.exe"), exe());
    write_config();
  }
  void TearDown() override {
    EXPECT_TRUE(remove_service(kService));
    std::error_code ec;
    for (int i = 0; i < 50 && fs::exists(root_); ++i) {
      fs::remove_all(root_, ec);
      if (fs::exists(root_)) std::this_thread::sleep_for(100ms);
    }
  }

  fs::path exe() const { return root_ / "bin" / "talo-updater.exe"; }
  fs::path logs() const { return root_ / "logs"; }

  // Writes config\agent.toml: the agent table, then `tables`.
  void write_config(std::string_view tables = "") {
    fs::create_directories(root_ / "config");
    std::ofstream(root_ / "config" / "agent.toml", std::ios::binary)
        << "[agent]\nagent_id = \"e2e-service\"\nlog_dir = "
        << talo::quoted(talo::path_to_utf8(logs())) << "\n"
        << tables;
  }

  talo::ToolOutput updater(std::vector<std::string> args) {
    auto r = talo::run_program(exe(), args);
    EXPECT_TRUE(r) << talo::format_chain(r.error());
    return r ? *r : talo::ToolOutput{.exit_code = 0xFFFFFFFF};
  }

  talo::ToolOutput sc(std::vector<std::string> args) {
    auto r = talo_test::run_sc(std::move(args));
    EXPECT_TRUE(r) << talo::format_chain(r.error());
    return r ? *r : talo::ToolOutput{.exit_code = 0xFFFFFFFF};
  }

  std::string log_text() const { return read_logs(logs()); }

  // Polls the logs in `dir` until they hold `line`; returns whether they did within `timeout`.
  static bool await_log_in(const fs::path& dir, std::string_view line,
                           std::chrono::milliseconds timeout = 15s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (read_logs(dir).find(line) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
  }
  bool await_log(std::string_view line, std::chrono::milliseconds timeout = 15s) const {
    return await_log_in(logs(), line, timeout);
  }

  std::optional<DWORD> exit_code() const {
    auto status = service_status(kService);
    if (!status) return std::nullopt;
    return status->dwWin32ExitCode;
  }

  // A blank in the path: the stored binary path must be quoted.
  fs::path root_ = "C:\\Talo E2E";
  // The agent fixture as TaloAgent, when a test installs it; removed after TaloUpdater.
  std::optional<talo_test::InstalledAgent> agent_;
};

TEST_F(UpdaterService, InstallCreatesTheServiceOnceWithItsPropertiesAndRecoveryPolicy) {
  const std::string binary_path = "\"C:\\Talo E2E\\bin\\talo-updater.exe\" service";
  const std::string description =
      "Talo Zyr watchdog and auto-updater \xE2\x80\x94 monitors TaloAgent and applies updates";
  auto installed = updater({"install"});
  EXPECT_EQ(installed.exit_code, 0u) << installed.standard_error;
  // Wine's sc answers `sc failure` with exit code 0 and keeps no recovery actions, so the
  // policy shows here as the line printed for that exit code; the unit tests check the six
  // arguments that the install gives sc.
  EXPECT_EQ(installed.standard_output,
            "Service recovery policy configured (auto-restart on failure)\n"
            "Service 'TaloUpdater' installed successfully\n");
  EXPECT_EQ(installed.standard_error, "");

  auto config = talo_test::service_config(kService);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->service_type, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(config->start_type, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(config->error_control, static_cast<DWORD>(SERVICE_ERROR_NORMAL));
  EXPECT_EQ(config->binary_path, binary_path);
  EXPECT_EQ(config->display_name, "Talo Zyr Updater");
  EXPECT_EQ(config->description, description);
  // The same as the manager stored it in the service's registry key.
  auto key = talo_test::service_key(kService);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->image_path, binary_path);
  EXPECT_EQ(key->start, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(key->display_name, "Talo Zyr Updater");
  EXPECT_EQ(key->description, description);

  auto again = updater({"install"});
  EXPECT_EQ(again.exit_code, 1u);
  EXPECT_EQ(again.standard_output, "");
  EXPECT_TRUE(
      again.standard_error.starts_with("Error: IO error in winapi call\n\nCaused by:\n    "))
      << again.standard_error;
  EXPECT_NE(again.standard_error.find("(os error 1073)\n"), std::string::npos)
      << again.standard_error;
  EXPECT_EQ(talo_test::service_key(kService)->image_path, binary_path);
}

TEST_F(UpdaterService, RunsUnderTheServiceControlManagerUntilStopped) {
  ASSERT_EQ(updater({"install"}).exit_code, 0u);
  auto status = updater({"status"});
  EXPECT_EQ(status.exit_code, 0u);
  EXPECT_EQ(status.standard_output,
            "Service 'TaloUpdater': Stopped\nService 'TaloAgent': not installed\n");

  // Started by the system's tool: running at once, before the configuration is read.
  auto started = sc({"start", kService});
  EXPECT_EQ(started.exit_code, 0u) << started.standard_output << started.standard_error;
  ASSERT_TRUE(await_service_state(kService, SERVICE_RUNNING, 10s));
  ASSERT_TRUE(await_log(" INFO TaloUpdater starting as Windows Service\n"));
  EXPECT_TRUE(await_log(" INFO Watchdog loop starting "));
  EXPECT_EQ(updater({"status"}).standard_output,
            "Service 'TaloUpdater': Running\nService 'TaloAgent': not installed\n");
  // Only Stop is accepted: the manager refuses a pause.
  EXPECT_EQ(talo_test::control_service(kService, SERVICE_CONTROL_PAUSE),
            static_cast<DWORD>(ERROR_INVALID_SERVICE_CONTROL));
  EXPECT_EQ(talo_test::service_state(kService), static_cast<DWORD>(SERVICE_RUNNING));

  // The stop arrives during the start-up delay and ends it at once.
  sc({"stop", kService});
  ASSERT_TRUE(await_service_state(kService, SERVICE_STOPPED, 10s));
  EXPECT_EQ(exit_code(), 0u);
  EXPECT_TRUE(await_log(" INFO Shutdown during startup delay\n"));

  // The same through the program's own commands.
  auto start = updater({"start"});
  EXPECT_EQ(start.exit_code, 0u) << start.standard_error;
  EXPECT_EQ(start.standard_output, "Service 'TaloUpdater' started\n");
  ASSERT_TRUE(await_service_state(kService, SERVICE_RUNNING, 10s));
  auto stop = updater({"stop"});
  EXPECT_EQ(stop.exit_code, 0u) << stop.standard_error;
  EXPECT_EQ(stop.standard_output, "Service 'TaloUpdater' stopped\n");
  ASSERT_TRUE(await_service_state(kService, SERVICE_STOPPED, 10s));
  EXPECT_EQ(exit_code(), 0u);

  auto again = updater({"stop"});
  EXPECT_EQ(again.exit_code, 1u);
  EXPECT_NE(again.standard_error.find("(os error 1062)\n"), std::string::npos)
      << again.standard_error;

  auto removed = updater({"uninstall"});
  EXPECT_EQ(removed.exit_code, 0u) << removed.standard_error;
  EXPECT_EQ(removed.standard_output, "Service 'TaloUpdater' uninstalled successfully\n");
  EXPECT_TRUE(await_service_state(kService, std::nullopt));
  EXPECT_EQ(updater({"status"}).standard_output,
            "Service 'TaloUpdater': not installed\nService 'TaloAgent': not installed\n");
  auto missing = updater({"start"});
  EXPECT_EQ(missing.exit_code, 1u);
  EXPECT_NE(missing.standard_error.find("(os error 1060)\n"), std::string::npos)
      << missing.standard_error;
}

TEST_F(UpdaterService, AnUnreadableConfigurationStopsTheServiceWithExitCodeOne) {
  ASSERT_EQ(updater({"install"}).exit_code, 0u);
  fs::remove_all(root_ / "config");
  sc({"start", kService});
  ASSERT_TRUE(await_service_state(kService, SERVICE_STOPPED, 10s));
  EXPECT_EQ(exit_code(), 1u);
  EXPECT_FALSE(fs::exists(logs()));
}

TEST_F(UpdaterService, StatusShowsAPausedAgent) {
  talo_test::InstalledAgent agent("--pausable");
  ASSERT_TRUE(agent.installed());
  ASSERT_EQ(talo_test::start_service("TaloAgent"), 0u);
  ASSERT_TRUE(await_service_state("TaloAgent", SERVICE_RUNNING));
  EXPECT_EQ(updater({"status"}).standard_output,
            "Service 'TaloUpdater': not installed\nService 'TaloAgent': Running\n");
  ASSERT_EQ(talo_test::control_service("TaloAgent", SERVICE_CONTROL_PAUSE), 0u);
  ASSERT_TRUE(await_service_state("TaloAgent", SERVICE_PAUSED));
  auto status = updater({"status"});
  EXPECT_EQ(status.exit_code, 0u);
  EXPECT_EQ(status.standard_output,
            "Service 'TaloUpdater': not installed\nService 'TaloAgent': Paused\n");
}

// Returns the exit code of `process` once it has ended within `timeout`, or nothing.
std::optional<DWORD> await_exit(HANDLE process, std::chrono::milliseconds timeout) {
  if (WaitForSingleObject(process, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
    return std::nullopt;
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code)) return std::nullopt;
  return code;
}

// Ends the process on destruction when it still runs (a scenario that failed half-way).
class ChildGuard {
 public:
  explicit ChildGuard(HANDLE process) : process_(process) {}
  ~ChildGuard() {
    if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) TerminateProcess(process_, 99);
  }
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;

 private:
  HANDLE process_;
};

// The self-update over three starts of the service: the first stages the release's new
// executable in its first cycle (after the real start-up delay), the second swaps it in and
// ends with exit code 42, and the third (the new executable, started by the test: Wine's
// manager keeps no recovery actions) removes the old file and stages nothing again.
TEST_F(UpdaterService, ASelfUpdateSwapsOnceAndTheNewExecutableRunsOn) {
  const fs::path data = root_ / "data";
  write_config("data_dir = " + talo::quoted(talo::path_to_utf8(data)) +
               "\n[update]\nauto_check_enabled = false\n"
               "[updater]\nwatchdog_enabled = false\nhealth_check_interval_secs = 1\n");
  // The new release's executable: the same program with other bytes (data past its image).
  const std::string old_bytes = read_file(exe());
  const std::string new_bytes = old_bytes + std::string("\0self-update e2e", 16);
  const fs::path staged = data / "updates" / "9.9.9" / "extracted" / "bin" / "talo-updater.exe";
  fs::create_directories(staged.parent_path());
  std::ofstream(staged, std::ios::binary) << new_bytes;
  const fs::path pending = root_ / "bin" / "talo-updater-pending.exe";
  const fs::path old = root_ / "bin" / "talo-updater-old.exe";
  ASSERT_EQ(updater({"install"}).exit_code, 0u);

  ASSERT_EQ(talo_test::start_service(kService), 0u);
  const std::string staged_line = " INFO Self-update staged: " + talo::path_to_utf8(staged) +
                                  " \xE2\x86\x92 " + talo::path_to_utf8(pending) + "\n";
  ASSERT_TRUE(await_log(staged_line, 120s)) << log_text();
  EXPECT_EQ(read_file(pending), new_bytes);
  EXPECT_EQ(talo_test::control_service(kService, SERVICE_CONTROL_STOP), 0u);
  ASSERT_TRUE(await_service_state(kService, SERVICE_STOPPED, 15s));

  // The swap ends the process at once with exit code 42, without a report to the manager
  // (Wine's then goes on showing the service as running, and starts it again on request). The
  // manager keeps the process, so that it can be opened by its id even once it has ended.
  ASSERT_EQ(talo_test::start_service(kService), 0u);
  std::optional<DWORD> pid = talo_test::service_process_id(kService);
  ASSERT_TRUE(pid && *pid != 0) << "no process id reported for the started service";
  talo::win::unique_handle process(
      OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *pid));
  ASSERT_TRUE(process) << "the service's process " << *pid << " cannot be opened: error "
                       << GetLastError();
  ASSERT_TRUE(await_log(" INFO Self-update applied, exiting for restart...\n")) << log_text();
  EXPECT_EQ(await_exit(process.get(), 15s), 42u);
  EXPECT_EQ(read_file(exe()), new_bytes);
  EXPECT_EQ(read_file(old), old_bytes);
  EXPECT_FALSE(fs::exists(pending));

  // The third start runs the new executable to its first cycle, whose clean-up (after the
  // staging step) removes the oldest of three staging directories.
  fs::create_directories(data / "updates" / "0.0.1");
  fs::create_directories(data / "updates" / "0.0.2");
  ASSERT_EQ(talo_test::start_service(kService), 0u);
  EXPECT_TRUE(await_log(" INFO Removed old updater binary: talo-updater-old.exe\n")) << log_text();
  ASSERT_TRUE(await_log(" INFO Cleaning up old staging directory dir=0.0.1\n", 120s)) << log_text();
  EXPECT_EQ(talo_test::service_state(kService), static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_FALSE(fs::exists(pending));
  EXPECT_EQ(read_file(exe()), new_bytes);
  const std::string text = log_text();
  EXPECT_EQ(text.find(staged_line), text.rfind(staged_line)) << text;
  EXPECT_EQ(text.find(" INFO Self-update applied, exiting for restart...\n"),
            text.rfind(" INFO Self-update applied, exiting for restart...\n"))
      << text;
  EXPECT_EQ(talo_test::control_service(kService, SERVICE_CONTROL_STOP), 0u);
  ASSERT_TRUE(await_service_state(kService, SERVICE_STOPPED, 15s));
  EXPECT_EQ(exit_code(), 0u);
}

using UpdaterForeground = UpdaterService;

TEST_F(UpdaterForeground, CtrlCDuringTheStartupDelayEndsTheRunAtOnce) {
  auto [process, pid] = start_in_own_console(exe(), {"run"});
  ASSERT_TRUE(process);
  ASSERT_TRUE(await_log(" INFO Watchdog loop starting ")) << log_text();
  ASSERT_TRUE(send_ctrl_c(pid)) << GetLastError();
  auto code = await_exit(process.get(), 15s);
  if (!code) TerminateProcess(process.get(), 99);
  ASSERT_EQ(code, 0u) << log_text();
  std::string text = log_text();
  EXPECT_TRUE(in_order(text, " INFO Received Ctrl+C, shutting down...\n",
                       " INFO Shutdown during startup delay\n"))
      << text;
}

// The start-up delay is the program's real 60 seconds, so one scenario waits it out for both
// modes at once: the service supervises the agent, and a foreground run beside it, with the
// health step off and logs of its own, checks a local manifest, cleans up a real staging area
// and is ended by Ctrl+C at its cycle wait.
TEST_F(UpdaterService, AfterTheStartupDelayItRestartsAStoppedAgentAndEndsAtTheCycleWait) {
  auto servers = talo_test::HttpTestServers::start("watchdog-servers");
  ASSERT_TRUE(servers) << servers.error();
  struct StopServers {
    const talo_test::HttpTestServers& servers;
    ~StopServers() { servers.stop(); }
  } stop_servers{*servers};
  const fs::path served = servers->served("manifest.json");
  fs::create_directories(served.parent_path());
  std::ofstream(served, std::ios::binary)
      << R"({"version":"0.4.22","platforms":{"windows_x64":{"binary":"talo-agent.exe",)"
         R"("download_url":"http://127.0.0.1:1/a.zip","sha256":"ab","size":1}}})";
  const fs::path updates = root_ / "foreground-data" / "updates";
  for (const char* version : {"0.4.10", "0.4.9", "0.4.11"}) {
    fs::create_directories(updates / version / "extracted");
  }
  std::ofstream(updates / "current-version.txt", std::ios::binary) << "0.4.22\n";
  // The foreground run inherits these (the releases API serves should the manifest fail); the
  // service does not.
  talo_test::ScopedEnv env{{"TALO_LOG", "talo_updater::updater=debug"},
                           {"TALO_RELEASES_API_URL", "http://127.0.0.1:1"}};

  agent_.emplace();
  ASSERT_TRUE(agent_->installed());
  ASSERT_EQ(talo_test::start_service("TaloAgent"), 0u);
  ASSERT_TRUE(await_service_state("TaloAgent", SERVICE_RUNNING));
  write_config(
      "[update]\nauto_check_enabled = false\n"
      "[updater]\nhealth_check_interval_secs = 2\nrestart_base_delay_secs = 1\n"
      "self_update_enabled = false\n");
  const fs::path foreground_logs = root_ / "foreground-logs";
  const fs::path foreground_config = root_ / "config" / "foreground.toml";
  std::ofstream(foreground_config, std::ios::binary)
      << "[agent]\nagent_id = \"e2e-foreground\"\nlog_dir = "
      << talo::quoted(talo::path_to_utf8(foreground_logs))
      << "\ndata_dir = " << talo::quoted(talo::path_to_utf8(updates.parent_path()))
      << "\n[update]\nmanifest_url = " << talo::quoted(servers->http_url("/served/manifest.json"))
      << "\n[updater]\nwatchdog_enabled = false\nhealth_check_interval_secs = 2\n";

  auto [process, pid] =
      start_in_own_console(exe(), {"-c", talo::path_to_utf8(foreground_config), "run"});
  ASSERT_TRUE(process);
  ChildGuard foreground(process.get());
  ASSERT_TRUE(await_log_in(foreground_logs, " INFO Watchdog loop starting "))
      << read_logs(foreground_logs);
  const auto foreground_delay_began = std::chrono::steady_clock::now();

  ASSERT_EQ(updater({"install"}).exit_code, 0u);
  ASSERT_EQ(sc({"start", kService}).exit_code, 0u);
  ASSERT_TRUE(await_service_state(kService, SERVICE_RUNNING, 10s));
  ASSERT_TRUE(await_log(" INFO TaloUpdater starting as Windows Service\n")) << log_text();
  ASSERT_TRUE(
      await_log(" INFO Watchdog loop starting watchdog=true update_check=false "
                "self_update=false interval=2\n"))
      << log_text();

  // Stopped during the start-up delay: the first cycle finds it stopped and starts it.
  ASSERT_EQ(talo_test::control_service("TaloAgent", SERVICE_CONTROL_STOP), 0u);
  ASSERT_TRUE(await_service_state("TaloAgent", SERVICE_STOPPED));
  ASSERT_TRUE(
      await_log(" WARN Agent stopped, attempting restart attempt=1 max=5 delay_secs=1\n", 90s))
      << log_text();
  ASSERT_TRUE(await_log(" INFO Agent restarted successfully\n", 40s)) << log_text();
  EXPECT_EQ(talo_test::service_state("TaloAgent"), static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(log_text().find("Shutdown during startup delay"), std::string::npos) << log_text();

  // Stopped again later: a following cycle starts it again, the series begun afresh.
  ASSERT_EQ(talo_test::control_service("TaloAgent", SERVICE_CONTROL_STOP), 0u);
  ASSERT_TRUE(await_service_state("TaloAgent", SERVICE_STOPPED));
  auto restarts = [this] {
    std::string text = log_text();
    std::size_t count = 0;
    for (std::size_t at = 0;
         (at = text.find(" INFO Agent restarted successfully\n", at)) != std::string::npos; ++at) {
      ++count;
    }
    return count;
  };
  for (int i = 0; i < 200 && restarts() < 2; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(restarts(), 2u) << log_text();
  EXPECT_EQ(log_text().find("attempt=2"), std::string::npos) << log_text();
  EXPECT_EQ(talo_test::service_state("TaloAgent"), static_cast<DWORD>(SERVICE_RUNNING));

  // A stop at the cycle wait ends the service with exit code 0.
  ASSERT_EQ(sc({"stop", kService}).exit_code, 0u);
  ASSERT_TRUE(await_service_state(kService, SERVICE_STOPPED, 10s));
  EXPECT_EQ(exit_code(), 0u);
  EXPECT_TRUE(await_log(" INFO Watchdog shutting down\n")) << log_text();

  // The foreground run is past its own start-up delay by now.
  std::this_thread::sleep_until(foreground_delay_began + 62s);
  ASSERT_TRUE(send_ctrl_c(pid)) << GetLastError();
  auto code = await_exit(process.get(), 15s);
  ASSERT_EQ(code, 0u) << read_logs(foreground_logs);
  std::string text = read_logs(foreground_logs);
  EXPECT_NE(text.find(" INFO Talo Updater starting in foreground mode agent_id=e2e-foreground "),
            std::string::npos)
      << text;
  EXPECT_TRUE(
      in_order(text, " INFO Received Ctrl+C, shutting down...\n", " INFO Watchdog shutting down\n"))
      << text;
  EXPECT_EQ(text.find("Shutdown during startup delay"), std::string::npos) << text;

  // Its first cycle checked the served manifest once and cleaned up the oldest staging
  // directory by version order.
  const std::string checked_line = " INFO Update check current=0.4.22 latest=0.4.22\n";
  EXPECT_TRUE(
      in_order(text, " INFO Update info fetched source=manifest version=0.4.22\n", checked_line))
      << text;
  const std::size_t checked = text.find(checked_line);
  EXPECT_NE(text.find("DEBUG No update available\n", checked), std::string::npos) << text;
  EXPECT_EQ(text.find(" INFO Update check ", checked + 1), std::string::npos) << text;
  EXPECT_TRUE(in_order(text, " INFO Cleaning up old staging directory dir=0.4.9\n",
                       " INFO Received Ctrl+C, shutting down...\n"))
      << text;
  EXPECT_EQ(text.find("Cleaning up old staging directory dir=0.4.1"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(updates / "0.4.9"));
  EXPECT_TRUE(fs::exists(updates / "0.4.10"));
  EXPECT_TRUE(fs::exists(updates / "0.4.11"));
}

}  // namespace
