/*
 * Tests the tray-stopping steps: `is_tray_running` reading tasklist output, `kill_tray` running
 * taskkill and then pausing, and `stop_tray_gracefully`, which sends a shutdown request over the
 * agent pipe, polls with tasklist and falls back to the kill. The fake tool runner records each
 * run with the virtual time it started at, so the expected run lists also pin down the waits
 * between steps. The expected times show checks every 500ms, at most twenty, and a 2-second pause
 * after any kill. Log events are captured by a sink and compared in order, filtered to this
 * module's target.
 */
#include "updater/src/update/updater_tray.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "tests/support/capturing_sink.hpp"
#include "tests/support/fake_agent_pipe.hpp"
#include "tests/support/fake_service_manager.hpp"
#include "tests/support/fake_tool_runner.hpp"
#include "tests/support/virtual_scheduler.hpp"

namespace talo_updater {
namespace {

using namespace std::chrono_literals;
using talo::log::Level;
using talo_test::Event;
using talo_test::tool_output;
using ToolCall = talo_test::FakeToolRunner::Run;

// The module's target; `sink.events_of(kTarget)` leaves out the events of the pipe client.
constexpr std::string_view kTarget = "talo_updater::updater";
// `ev` builds expected events under `kTarget`, the same target the filtered captures use.
constexpr talo_test::EventsOf ev{kTarget};
// The first events of every shutdown, and the second of one whose request went out.
const Event kRequested = ev(Level::Info, "Requesting graceful tray shutdown via IPC");
const Event kSent = ev(Level::Info, "ShutdownTray IPC sent");

// Runs are compared with these argument lists word for word, so the code under test must pass
// exactly these.
const std::vector<std::string> kTasklistArgs = {"/FI", "IMAGENAME eq talo-tray.exe", "/NH"};
const std::vector<std::string> kTaskkillArgs = {"/F", "/IM", "talo-tray.exe"};

// What the real tasklist prints with /NH, for a running tray and for none.
const std::string kTrayListed =
    "\r\ntalo-tray.exe                 4711 Console                    1     12,345 K\r\n";
// Holds no "talo-tray.exe", so a substring search finds no tray in it.
const std::string kNoTray = "INFO: No tasks are running which match the specified criteria.\r\n";

// Return a run at `at` after the start of a VirtualScheduler.
ToolCall tasklist_at(talo::Clock::duration at) {
  // Times count from the scheduler's start, so `tasklist_at(500ms)` is a check half a second of
  // virtual time into the run.
  return {"tasklist", kTasklistArgs, talo_test::VirtualScheduler::start + at};
}
ToolCall taskkill_at(talo::Clock::duration at) {
  return {"taskkill", kTaskkillArgs, talo_test::VirtualScheduler::start + at};
}

// The cases show a case-sensitive substring search over standard output only: exit code and
// standard error are ignored, and a tool that cannot start counts as no tray.
TEST(TrayCheck, FindsTheTrayInTheListing) {
  struct Case {
    std::string name;
    talo::Result<talo::ToolOutput> answer;
    bool running;
  } cases[] = {
      {"listed", tool_output(0, kTrayListed), true},
      {"none", tool_output(0, kNoTray), false},
      {"empty output, as Wine's stub prints", tool_output(0, ""), false},
      {"the exit code is not looked at", tool_output(1, kTrayListed), true},
      {"another case is another name", tool_output(0, "TALO-TRAY.EXE  4711 Console"), false},
      {"a longer name holds it", tool_output(0, "old-talo-tray.exe.bak 1 Console"), true},
      {"bytes that are not UTF-8 around it", tool_output(0, "\xff\xfetalo-tray.exe\x80"), true},
      {"standard error is not looked at", tool_output(0, kNoTray, "talo-tray.exe"), false},
      {"the tool cannot be started", talo::fail(talo_test::tool_not_found()), false},
  };
  for (const auto& c : cases) {
    talo_test::FakeToolRunner tools;
    tools.answer("tasklist", {c.answer});
    EXPECT_EQ(is_tray_running(tools), c.running) << c.name;
    // This runner has no clock, so each recorded run carries a default time point, written `{}`.
    EXPECT_EQ(tools.runs, (std::vector<ToolCall>{{"tasklist", kTasklistArgs, {}}})) << c.name;
  }
}

// Whatever taskkill answers, the run lasts 2 virtual seconds, and only the level and text of the
// second event change.
TEST(TrayKill, RunsTaskkillAndPausesWhateverItAnswers) {
  struct Case {
    std::string name;
    std::vector<talo::Result<talo::ToolOutput>> answer;
    std::string outcome;
    Level level;
  } cases[] = {
      {"killed",
       {tool_output(0, "SUCCESS: The process \"talo-tray.exe\" ... terminated.")},
       "talo-tray.exe killed",
       Level::Info},
      {"no such process",
       {tool_output(128, "", "ERROR: The process \"talo-tray.exe\" not found.")},
       "talo-tray.exe not running or already stopped",
       Level::Debug},
      {"the tool cannot be started",
       {},
       "talo-tray.exe not running or already stopped",
       Level::Debug},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    talo_test::VirtualScheduler clock;
    talo_test::FakeToolRunner tools(&clock);
    // Only the third case scripts no answer for taskkill, and it expects the not-running outcome,
    // which this start error produces.
    tools.start_error = talo_test::tool_not_found();
    if (!c.answer.empty()) tools.answer("taskkill", c.answer);
    talo_test::CapturingSink sink;
    ASSERT_TRUE(talo::log::install_sink(&sink));
    // Drives the coroutine to its end, advancing the virtual clock through each of its waits.
    talo_test::run_virtual(clock, kill_tray(tools, clock));
    talo::log::remove_sink(&sink);
    EXPECT_EQ(tools.runs, std::vector<ToolCall>{taskkill_at(0s)});
    EXPECT_EQ(clock.elapsed(), 2s);
    EXPECT_EQ(sink.events(), (std::vector<Event>{ev(Level::Info, "Force-killing talo-tray.exe"),
                                                 ev(c.level, c.outcome)}));
  }
}

// The shutdown in virtual time: when each tool ran tells the waits between the checks.
class TrayShutdown : public ::testing::Test {
 protected:
  TrayShutdown() {
    // Registers a running TaloAgent whose process id matches the fake pipe's `server_pid`.
    services.add_service("TaloAgent", {talo::scm_state::running}).process_id = pipe.server_pid;
  }
  void SetUp() override { ASSERT_TRUE(talo::log::install_sink(&sink)); }
  void TearDown() override { talo::log::remove_sink(&sink); }

  void stop_tray() {
    TrayPlatform platform{IpcPlatform{pipe, services, clock}, tools, clock};
    talo_test::run_virtual(clock, stop_tray_gracefully(platform));
  }

  talo_test::FakeAgentPipe pipe;
  talo_test::FakeServiceManager services;
  talo_test::CapturingSink sink;
  talo_test::FakeToolRunner tools{&clock};
  // Last, so that it is destroyed first (it destroys the coroutines still waiting on it).
  talo_test::VirtualScheduler clock;
};

// Two listings, then none: the third check at 1500ms ends the polling, and no taskkill follows.
TEST_F(TrayShutdown, ATrayThatExitsEndsThePolling) {
  tools.answer("tasklist",
               {tool_output(0, kTrayListed), tool_output(0, kTrayListed), tool_output(0, kNoTray)});
  stop_tray();
  EXPECT_EQ(pipe.written(), std::vector<std::string>{R"({"type":"shutdown_tray"})"});
  EXPECT_EQ(tools.runs,
            (std::vector<ToolCall>{tasklist_at(500ms), tasklist_at(1000ms), tasklist_at(1500ms)}));
  EXPECT_EQ(clock.elapsed(), 1500ms);
  EXPECT_EQ(sink.events_of(kTarget), (std::vector<Event>{
                                         kRequested,
                                         kSent,
                                         ev(Level::Info, "talo-tray.exe exited gracefully"),
                                     }));
}

// One scripted listing serves all twenty checks, at 500ms up to 10s. The kill starts at 10s and
// its 2-second pause ends the run at 12s.
TEST_F(TrayShutdown, ATrayThatStaysIsKilledAfterTwentyChecks) {
  tools.answer("tasklist", {tool_output(0, kTrayListed)});
  tools.answer("taskkill", {tool_output(0)});
  stop_tray();
  std::vector<ToolCall> expected;
  for (int i = 1; i <= 20; ++i) expected.push_back(tasklist_at(i * 500ms));
  expected.push_back(taskkill_at(10s));
  EXPECT_EQ(tools.runs, expected);
  EXPECT_EQ(clock.elapsed(), 12s);
  EXPECT_EQ(sink.events_of(kTarget),
            (std::vector<Event>{
                kRequested,
                kSent,
                ev(Level::Warn, "talo-tray.exe still running after 10s, force killing"),
                ev(Level::Info, "Force-killing talo-tray.exe"),
                ev(Level::Info, "talo-tray.exe killed"),
            }));
}

// A tasklist that fails to start at the first check ends the polling there, logged as a graceful
// exit.
TEST_F(TrayShutdown, ATasklistThatCannotStartCountsAsAnExitedTray) {
  tools.answer("tasklist", {talo::fail(talo_test::tool_not_found())});
  stop_tray();
  EXPECT_EQ(tools.runs, std::vector<ToolCall>{tasklist_at(500ms)});
  EXPECT_EQ(sink.events_of(kTarget).back(), ev(Level::Info, "talo-tray.exe exited gracefully"));
}

// A failed request (the agent's pipe is already gone, or the agent does not answer within the
// exchange's 5 seconds) leads straight to the kill, without a check.
TEST_F(TrayShutdown, AFailedRequestKillsAtOnce) {
  struct Case {
    std::string name;
    bool pipe_missing;
    std::string error;
    talo::Clock::duration request_time;
  } cases[] = {
      {"pipe gone", true, "The system cannot find the file specified. (os error 2)", 0s},
      {"no answer", false, "ShutdownTray IPC timed out", 5s},
  };
  // "pipe gone" fails as the pipe opens, at 0s, while "no answer" uses a silent pipe and waits out
  // the 5-second exchange. Either way the kill starts at that time and the run ends 2 seconds
  // later.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    talo_test::FakeAgentPipe failing;
    if (c.pipe_missing) failing.open_error = talo_test::pipe_not_found();
    failing.silent = !c.pipe_missing;
    talo_test::VirtualScheduler virtual_clock;
    talo_test::FakeToolRunner runner(&virtual_clock);
    runner.answer("tasklist", {tool_output(0, kTrayListed)});
    // Exit 128 gives the debug "not running" outcome, the last expected event.
    runner.answer("taskkill", {tool_output(128)});
    // The fixture's sink is shared by both cases, so it is emptied before each one.
    sink.clear();
    // A pipe, runner and clock local to the case give each case a fresh virtual time from zero.
    TrayPlatform platform{IpcPlatform{failing, services, virtual_clock}, runner, virtual_clock};
    talo_test::run_virtual(virtual_clock, stop_tray_gracefully(platform));
    EXPECT_EQ(runner.runs, std::vector<ToolCall>{taskkill_at(c.request_time)});
    EXPECT_EQ(virtual_clock.elapsed(), c.request_time + 2s);
    std::vector<Event> expected{kRequested};
    expected.push_back(
        ev(Level::Warn, "ShutdownTray IPC failed, falling back to taskkill", {{"error", c.error}}));
    expected.push_back(ev(Level::Info, "Force-killing talo-tray.exe"));
    expected.push_back(ev(Level::Debug, "talo-tray.exe not running or already stopped"));
    EXPECT_EQ(sink.events_of(kTarget), expected);
  }
}

}  // namespace
}  // namespace talo_updater
