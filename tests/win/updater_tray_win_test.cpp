// The tray shutdown against real processes: the tray fixture (talo-tray.exe) is started, found
// with tasklist and ended with taskkill or by the agent fixture over the pipe. Under Wine, whose
// own tasklist prints nothing, the tasklist fixture is installed into the system directory of
// the build tree's own Wine prefix first (never into another prefix), with a DLL override
// that makes Wine run it in place of its built-in tool.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "common/log.hpp"
#include "common/system/agent_pipe.hpp"
#include "common/system/process.hpp"
#include "common/system/service_manager.hpp"
#include "common/system/tool_runner.hpp"
#include "common/win/handle_win.hpp"
#include "common/win/text_win.hpp"
#include "tests/support/capturing_sink.hpp"
#include "tests/support/run_task.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/virtual_scheduler.hpp"
#include "tests/win/support/agent_service.hpp"
#include "tests/win/support/scoped_env.hpp"
#include "updater/src/update/updater_tray.hpp"

namespace talo_updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using talo::log::Level;
using talo_test::Event;
using talo_test::sibling_executable;

bool under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

fs::path system_directory() {
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  return fs::path(std::wstring(dir, n));
}

// Installs the tasklist fixture as the system's tasklist.exe when running under Wine in the
// build tree's own prefix (<build>/wineprefix beside <build>/bin); returns why it did not, or
// nothing. On Windows the real tool serves.
std::optional<std::string> install_tasklist_stand_in() {
  if (!under_wine()) return std::nullopt;
  wchar_t prefix[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"WINEPREFIX", prefix, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return "WINEPREFIX is not set";
  // Drive Z: maps to the Unix root.
  std::wstring unix_prefix = L"Z:" + std::wstring(prefix, n);
  std::replace(unix_prefix.begin(), unix_prefix.end(), L'/', L'\\');
  const fs::path own =
      sibling_executable("tasklist.exe").parent_path().parent_path() / "wineprefix";
  std::error_code ec;
  if (!fs::equivalent(fs::path(unix_prefix), own, ec)) {
    return "the Wine prefix " + talo::win::narrow(unix_prefix) + " is not the build tree's own " +
           own.string();
  }
  const fs::path target = system_directory() / "tasklist.exe";
  if (!CopyFileW(sibling_executable("tasklist.exe").c_str(), target.c_str(), FALSE)) {
    return "the tasklist fixture could not be copied to " + target.string() + ": error " +
           std::to_string(GetLastError());
  }
  // Wine runs its built-in tool whatever file lies there, unless told to load the native one.
  HKEY overrides = nullptr;
  LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Wine\\DllOverrides", 0, nullptr,
                                   0, KEY_SET_VALUE, nullptr, &overrides, nullptr);
  if (status != ERROR_SUCCESS)
    return "the DllOverrides key cannot be opened: error " + std::to_string(status);
  const wchar_t native[] = L"native";
  status = RegSetValueExW(overrides, L"tasklist.exe", 0, REG_SZ,
                          reinterpret_cast<const BYTE*>(native), sizeof native);
  RegCloseKey(overrides);
  if (status != ERROR_SUCCESS)
    return "the DllOverrides value cannot be set: error " + std::to_string(status);
  return std::nullopt;
}

// The tray fixture, started for the life of the object and ended (by its handle) at the end
// when it still runs.
class TrayProcess {
 public:
  TrayProcess() {
    std::wstring path = sibling_executable("talo-tray.exe").wstring();
    std::wstring command_line = L"\"" + path + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(path.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info)) {
      ADD_FAILURE() << "talo-tray.exe could not be started: error " << GetLastError();
      return;
    }
    process_.reset(info.hProcess);
    talo::win::unique_handle thread(info.hThread);
    pid_ = info.dwProcessId;
  }
  ~TrayProcess() {
    if (process_ && !ended_within(0ms)) {
      TerminateProcess(process_.get(), 1);
      WaitForSingleObject(process_.get(), 10'000);
    }
  }
  TrayProcess(const TrayProcess&) = delete;
  TrayProcess& operator=(const TrayProcess&) = delete;

  bool started() const { return process_.valid(); }
  DWORD pid() const { return pid_; }
  bool ended_within(std::chrono::milliseconds timeout) const {
    return WaitForSingleObject(process_.get(), static_cast<DWORD>(timeout.count())) ==
           WAIT_OBJECT_0;
  }

 private:
  talo::win::unique_handle process_;
  DWORD pid_ = 0;
};

// The system's tools, with a record of which ran.
class RecordingRunner final : public talo::ToolRunner {
 public:
  talo::Result<talo::ToolOutput> run(std::string_view tool,
                                     std::span<const std::string> args) override {
    tools.emplace_back(tool);
    return talo::system_tool_runner().run(tool, args);
  }
  std::vector<std::string> tools;
};

// Polls until tasklist finds the tray (or not, as `running` says); returns whether it did
// within 10 seconds.
bool await_tray(bool running) {
  for (int i = 0; i < 100; ++i) {
    if (is_tray_running(talo::system_tool_runner()) == running) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// Returns the pipe client's platform over the system's own pipe, services and clock.
IpcPlatform system_ipc() {
  return IpcPlatform{talo::system_pipe_connector(), talo::system_service_manager(),
                     talo::system_clock()};
}

constexpr std::string_view kTarget = "talo_updater::updater";
constexpr talo_test::EventsOf ev{kTarget};

class TrayWin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_reason_ = new std::optional<std::string>(install_tasklist_stand_in());
  }
  static void TearDownTestSuite() {
    delete skip_reason_;
    skip_reason_ = nullptr;
  }
  void SetUp() override {
    if (*skip_reason_) GTEST_SKIP() << **skip_reason_;
    ASSERT_TRUE(await_tray(false)) << "a talo-tray.exe is left from elsewhere";
    ASSERT_TRUE(talo::log::install_sink(&sink));
  }
  void TearDown() override { talo::log::remove_sink(&sink); }

  void kill(talo::ToolRunner& tools) { talo_test::run_virtual(clock, kill_tray(tools, clock)); }

  static inline std::optional<std::string>* skip_reason_ = nullptr;
  talo_test::CapturingSink sink;
  // The pause after taskkill and the waits between checks, in virtual time.
  talo_test::VirtualScheduler clock;
};

TEST_F(TrayWin, TasklistNamesTheRunningTray) {
  TrayProcess tray;
  ASSERT_TRUE(tray.started());
  ASSERT_TRUE(await_tray(true));
  const std::vector<std::string> args = {"/FI", "IMAGENAME eq talo-tray.exe", "/NH"};
  auto listed = talo::system_tool_runner().run("tasklist", args);
  ASSERT_TRUE(listed.has_value()) << talo::format_chain(listed.error());
  EXPECT_EQ(listed->exit_code, 0u);
  std::string pid = std::to_string(tray.pid());
  std::string row = "talo-tray.exe            " + std::string(9 - pid.size(), ' ') + pid + " ";
  EXPECT_EQ(listed->standard_output.rfind("\r\n" + row, 0), 0u) << listed->standard_output;

  const std::vector<std::string> other = {"/FI", "IMAGENAME eq no-such-image.exe", "/NH"};
  auto none = talo::system_tool_runner().run("tasklist", other);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->standard_output,
            "INFO: No tasks are running which match the specified criteria.\r\n");
}

TEST_F(TrayWin, KillEndsARunningTray) {
  TrayProcess tray;
  ASSERT_TRUE(tray.started());
  ASSERT_TRUE(await_tray(true));
  kill(talo::system_tool_runner());
  EXPECT_TRUE(tray.ended_within(10s));
  EXPECT_FALSE(is_tray_running(talo::system_tool_runner()));
  EXPECT_EQ(clock.elapsed(), 2s);
  EXPECT_EQ(sink.events_of(kTarget),
            (std::vector<Event>{ev(Level::Info, "Force-killing talo-tray.exe"),
                                ev(Level::Info, "talo-tray.exe killed")}));
}

TEST_F(TrayWin, KillWithoutATrayIsOnlyLogged) {
  kill(talo::system_tool_runner());
  EXPECT_EQ(clock.elapsed(), 2s);
  EXPECT_EQ(sink.events_of(kTarget),
            (std::vector<Event>{ev(Level::Info, "Force-killing talo-tray.exe"),
                                ev(Level::Debug, "talo-tray.exe not running or already stopped")}));
}

// Programs named tasklist.exe and taskkill.exe in the current directory and first on PATH
// are never run: the tools come from the system directory.
TEST_F(TrayWin, PlantedToolsAreNotRun) {
  talo_test::TempDir dir;
  const fs::path planted_list = dir.path() / "tasklist.exe";
  const fs::path planted_kill = dir.path() / "taskkill.exe";
  ASSERT_TRUE(fs::copy_file(sibling_executable("planted-tool.exe"), planted_list));
  ASSERT_TRUE(fs::copy_file(sibling_executable("planted-tool.exe"), planted_kill));
  // The planted program does what it would do when run by mistake.
  auto direct = talo::run_program(planted_list, {});
  ASSERT_TRUE(direct.has_value());
  EXPECT_NE(direct->standard_output.find("talo-tray.exe"), std::string::npos);
  ASSERT_TRUE(fs::remove(planted_list.wstring() + L".ran"));

  wchar_t old_dir[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, old_dir);
  wchar_t old_path[32767];
  DWORD path_size = GetEnvironmentVariableW(L"PATH", old_path, 32767);
  talo_test::ScopedEnv path(
      "PATH", talo::win::narrow(dir.path().wstring() + L";" + std::wstring(old_path, path_size)));
  ASSERT_TRUE(SetCurrentDirectoryW(dir.path().c_str()));

  bool running = is_tray_running(talo::system_tool_runner());
  kill(talo::system_tool_runner());

  SetCurrentDirectoryW(old_dir);
  EXPECT_FALSE(running);
  EXPECT_FALSE(fs::exists(planted_list.wstring() + L".ran"));
  EXPECT_FALSE(fs::exists(planted_kill.wstring() + L".ran"));
  EXPECT_EQ(sink.events_of(kTarget).back(),
            ev(Level::Debug, "talo-tray.exe not running or already stopped"));
}

// Without an agent the request fails at once and the tray is killed without a check.
TEST_F(TrayWin, AFailedRequestKillsTheTrayAtOnce) {
  ASSERT_TRUE(talo_test::remove_service("TaloAgent"));
  TrayProcess tray;
  ASSERT_TRUE(tray.started());
  ASSERT_TRUE(await_tray(true));
  RecordingRunner tools;
  IpcPlatform ipc = system_ipc();
  talo_test::run_virtual(clock, stop_tray_gracefully(TrayPlatform{ipc, tools, clock}));
  EXPECT_EQ(tools.tools, std::vector<std::string>{"taskkill"});
  EXPECT_TRUE(tray.ended_within(10s));
  auto events = sink.events_of(kTarget);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1].message, "ShutdownTray IPC failed, falling back to taskkill");
  EXPECT_EQ(events[3], ev(Level::Info, "talo-tray.exe killed"));
}

// The agent fixture ends the tray when asked over the pipe; the checks then find it gone, in
// real time, and nothing is killed.
TEST_F(TrayWin, TheAgentClosesTheTrayWhenAsked) {
  talo_test::InstalledAgent agent("--pipe=close-tray");
  ASSERT_TRUE(agent.installed());
  ASSERT_EQ(talo_test::start_service(agent.name()), 0u);
  ASSERT_TRUE(talo_test::await_service_state(agent.name(), SERVICE_RUNNING));
  bool pipe_ready = false;
  for (int i = 0; i < 200 && !pipe_ready; ++i) {
    pipe_ready =
        WaitNamedPipeW(L"\\\\.\\pipe\\talo-agent", 0) || GetLastError() == ERROR_SEM_TIMEOUT;
    if (!pipe_ready) std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(pipe_ready);
  TrayProcess tray;
  ASSERT_TRUE(tray.started());
  ASSERT_TRUE(await_tray(true));

  RecordingRunner tools;
  IpcPlatform ipc = system_ipc();
  talo_test::run_task([&]() -> asio::awaitable<bool> {
    co_await stop_tray_gracefully(TrayPlatform{ipc, tools, talo::system_clock()});
    co_return true;
  }());
  EXPECT_TRUE(tray.ended_within(0ms));
  EXPECT_FALSE(tools.tools.empty());
  EXPECT_EQ(std::count(tools.tools.begin(), tools.tools.end(), "taskkill"), 0);
  auto events = sink.events_of(kTarget);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), ev(Level::Info, "talo-tray.exe exited gracefully"));
}

}  // namespace
}  // namespace talo_updater
