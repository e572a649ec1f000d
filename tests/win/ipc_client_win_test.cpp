// The agent pipe client against real named pipes: the agent fixture installed as the service
// TaloAgent serves the pipe as a control file says, so one installation serves every case.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "common/clock.hpp"
#include "common/system/agent_pipe.hpp"
#include "common/system/service_manager.hpp"
#include "common/system/system.hpp"
#include "common/win/text_win.hpp"
#include "tests/fixtures/support/agent_pipe_server.hpp"
#include "tests/support/run_task.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/win/support/agent_service.hpp"
#include "updater/src/watchdog/ipc_client.hpp"

namespace talo_updater {
namespace {

using namespace std::chrono_literals;
using talo_test::InstalledAgent;
using talo_test::run_task;

IpcPlatform platform() {
  return IpcPlatform{talo::system_pipe_connector(), talo::system_service_manager(),
                     talo::system_clock()};
}

std::string outcome(const talo::Result<AgentStatus>& r) {
  return r ? fmt::format("{}/{}", r->connected, r->uptime_secs) : talo::format_chain(r.error());
}
std::string outcome(const talo::Result<>& r) { return r ? "ok" : talo::format_chain(r.error()); }

void write_file(const std::filesystem::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Waits until a client can open the pipe, so that a test does not race the server's start.
bool await_pipe() {
  for (int i = 0; i < 200; ++i) {
    if (WaitNamedPipeW(L"\\\\.\\pipe\\talo-agent", 0)) return true;
    if (GetLastError() == ERROR_SEM_TIMEOUT) return true;  // exists, all instances busy
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

// The fixture installed once for the suite, serving the pipe from a control file.
class IpcClientWin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new talo_test::TempDir();
    write_file(control(), "ack");
    agent_ = new InstalledAgent("\"--pipe=@" + control().string() + "\"");
    if (agent_->installed() && talo_test::start_service(agent_->name()) == 0) {
      running_ = talo_test::await_service_state(agent_->name(), SERVICE_RUNNING) && await_pipe();
    }
  }
  static void TearDownTestSuite() {
    delete agent_;
    agent_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(running_) << "the agent fixture does not serve the pipe"; }

  static std::filesystem::path control() { return *dir_ / "control"; }
  static void script(std::string_view text) {
    write_file(control(), text);
    std::filesystem::remove(control().string() + ".request");
  }
  static std::string last_request() {
    return talo_test::read_file_or_empty(control().string() + ".request");
  }

  static inline talo_test::TempDir* dir_ = nullptr;
  static inline InstalledAgent* agent_ = nullptr;
  static inline bool running_ = false;
};

TEST_F(IpcClientWin, ScriptedReplies) {
  struct Case {
    std::string script;
    std::string status;  // the status query's outcome
    std::string tray;    // the tray request's outcome
  } cases[] = {
      {"status:true:12", "true/12", "ok"},
      {"status:false:18446744073709551615", "false/18446744073709551615", "ok"},
      {"ack", "Unexpected Ack response to GetStatus", "ok"},
      {"empty", "Empty response from agent IPC", "ok"},
      {"split",
       "Failed to parse agent IPC response: parse error at line 1, column 37: syntax error while "
       "parsing object key - invalid string: missing closing quote",
       "ok"},
      {"big",
       "Failed to parse agent IPC response: parse error at line 1, column 4097: syntax error "
       "while parsing value - invalid string: missing closing quote",
       "ok"},
      {"garbage",
       "Failed to parse agent IPC response: parse error at line 1, column 2: syntax error while "
       "parsing value - invalid literal",
       "ok"},
      {"nul", "Failed to parse agent IPC response: trailing characters at line 1 column 73", "ok"},
      {"two",
       "Failed to parse agent IPC response: parse error at line 1, column 73: syntax error while "
       "parsing value - unexpected '{'; expected end of input",
       "ok"},
      {R"(reply:{"agent_id":"x","connected":true,"type":"status","uptime_secs":7,"v":2})", "true/7",
       "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    script(c.script);
    EXPECT_EQ(outcome(run_task(query_agent_status(platform()))), c.status);
    EXPECT_EQ(last_request(), R"({"type":"get_status"})");
    script(c.script);
    EXPECT_EQ(outcome(run_task(request_tray_shutdown(platform()))), c.tray);
    EXPECT_EQ(last_request(), R"({"type":"shutdown_tray"})");
  }
}

// The one real-time wait: a hung agent holds the caller for five seconds, then the exchange is
// abandoned and its connection closed, so the agent sees the client go.
TEST_F(IpcClientWin, HungAgentTimesOutAfterFiveSeconds) {
  script("hang");
  auto t0 = std::chrono::steady_clock::now();
  auto r = run_task(query_agent_status(platform()));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(outcome(r), "IPC query timed out");
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 8s);
  // The abandoned connection is gone: the next exchange is served normally.
  script("status:true:1");
  EXPECT_EQ(outcome(run_task(query_agent_status(platform()))), "true/1");
}

TEST(IpcClientWinNoAgent, MissingPipeFailsAtOnceWithTheSystemError) {
  ASSERT_TRUE(talo_test::remove_service("TaloAgent"));
  auto t0 = std::chrono::steady_clock::now();
  auto status = run_task(query_agent_status(platform()));
  auto tray = run_task(request_tray_shutdown(platform()));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  ASSERT_FALSE(status);
  ASSERT_FALSE(tray);
  for (const talo::Error* e : {&status.error(), &tray.error()}) {
    EXPECT_EQ(e->os_code(), ERROR_FILE_NOT_FOUND) << talo::format_chain(*e);
    EXPECT_EQ(e->chain().size(), 1u) << talo::format_chain(*e);
    EXPECT_EQ(e->message(), talo::win::os_error(ERROR_FILE_NOT_FOUND).message());
  }
}

// A process that is not the TaloAgent service serves the pipe: the client refuses it and
// writes it nothing.
class ImpostorPipe {
 public:
  explicit ImpostorPipe(std::wstring script)
      : stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        thread_([this, script] { talo_test::serve_agent_pipe(script, stop_); }) {}
  ~ImpostorPipe() {
    SetEvent(stop_);
    thread_.join();
    CloseHandle(stop_);
  }

 private:
  HANDLE stop_;
  std::thread thread_;
};

TEST(IpcClientWinImpostor, RefusesAPipeServedByAnotherProcess) {
  std::filesystem::path control = std::filesystem::temp_directory_path() / "talo-ipc-win-impostor";
  write_file(control, "status:true:12");
  std::filesystem::remove(control.string() + ".request");
  {
    // The agent service runs but does not serve the pipe; this process does.
    InstalledAgent agent;
    ASSERT_TRUE(agent.installed());
    ASSERT_EQ(talo_test::start_service(agent.name()), 0u);
    ASSERT_TRUE(talo_test::await_service_state(agent.name(), SERVICE_RUNNING));
    auto agent_pid = talo_test::service_process_id(agent.name());
    ASSERT_TRUE(agent_pid && *agent_pid != 0);
    ImpostorPipe impostor(L"@" + control.wstring());
    ASSERT_TRUE(await_pipe());

    std::string expected = fmt::format(
        "Agent pipe is not served by the TaloAgent service: the pipe is served by process {}, "
        "the TaloAgent service runs as process {}",
        GetCurrentProcessId(), *agent_pid);
    EXPECT_EQ(outcome(run_task(query_agent_status(platform()))), expected);
    EXPECT_EQ(outcome(run_task(request_tray_shutdown(platform()))), expected);
  }
  {
    // No agent service at all.
    ASSERT_TRUE(talo_test::remove_service("TaloAgent"));
    ImpostorPipe impostor(L"@" + control.wstring());
    ASSERT_TRUE(await_pipe());
    auto r = run_task(query_agent_status(platform()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Agent pipe is not served by the TaloAgent service");
    EXPECT_EQ(r.error().chain()[1], "Failed to query the TaloAgent service");
    EXPECT_EQ(r.error().os_code(), ERROR_SERVICE_DOES_NOT_EXIST) << outcome(r);
  }
  // Nothing was ever written to the impostor.
  EXPECT_FALSE(std::filesystem::exists(control.string() + ".request"));
  std::filesystem::remove(control);
}

}  // namespace
}  // namespace talo_updater
