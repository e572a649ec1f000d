/*
 * Tests run_foreground by running it on a thread of its own, inside a fresh runtime, against a
 * fake console, a fake service manager, a pipe connector and a clock that can stall. Each test
 * then compares two things: the log events that a capturing sink received, and the sleeps the
 * clock was asked for. SetUp installs the sink and TearDown removes it, so each test sees only its
 * own events. start builds the platform inside the thread. The test must join that thread before
 * it reads events, sleeps or the recorded install directories.
 */
#include "updater/src/foreground.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/log.hpp"
#include "tests/support/capturing_sink.hpp"
#include "tests/support/fake_console_control.hpp"
#include "tests/support/fake_service_manager.hpp"
#include "tests/support/idle_watchdog_steps.hpp"
#include "tests/support/no_pipe_connector.hpp"
#include "tests/support/stalling_clock.hpp"
#include "updater/src/runtime.hpp"

namespace talo_updater {
namespace {

using namespace std::chrono_literals;

class Foreground : public testing::Test {
 protected:
  // Installing the sink can fail, and the test then stops at once, because the exact event lists
  // below depend on the sink receiving every event.
  void SetUp() override { ASSERT_TRUE(talo::log::install_sink(&sink_)); }
  void TearDown() override { talo::log::remove_sink(&sink_); }

  // Runs the foreground body on a runtime driven by a thread of its own.
  std::thread start(talo::Clock& clock) {
    // The clock is captured by reference, so it must outlive the thread; every test joins the
    // thread before its clock leaves scope.
    return std::thread([this, &clock] {
      auto runtime = Runtime::create();
      ASSERT_TRUE(runtime);
      // The platform holds references to fixture fields and to the clock, and it is filled inside
      // the thread; emplace replaces any platform an earlier start left.
      platform_.emplace(ForegroundPlatform{
          .console = console_,
          .watchdog = {.services = scm_, .pipes = pipes_, .clock = clock, .steps = steps_},
          .executable_path = std::filesystem::path("Talo") / "bin" / "talo-updater.exe"});
      // block_on drives the foreground future to completion on this thread, and its result must be
      // true even when the loop ends because of Ctrl+C.
      EXPECT_TRUE((*runtime)->block_on(run_foreground(config_, *platform_)));
    });
  }

  // Returns "<target>: <message>" per event.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& e : sink_.events()) out.push_back(e.target + ": " + e.message);
    return out;
  }

  talo_test::CapturingSink sink_;
  talo_test::FakeConsoleControl console_;
  talo_test::FakeServiceManager scm_;
  talo_test::NoPipeConnector pipes_;
  talo_test::IdleWatchdogSteps steps_;
  UpdaterConfig config_;
  std::optional<ForegroundPlatform> platform_;
};

TEST_F(Foreground, CtrlCStopsTheLoopAtItsNextWait) {
  // The start-up delay passes and the first cycle runs (no agent installed, no update); the
  // first cycle wait lasts until Ctrl+C.
  talo_test::StallingClock clock(1);
  std::thread body = start(clock);
  // Ctrl+C is pressed only after one sleep has stalled, which is the cycle wait that follows the
  // 60 s start-up delay; pressing earlier could stop the loop during the delay instead.
  ASSERT_TRUE(clock.await_stalls(1));
  console_.press();
  body.join();
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "talo_updater::watchdog: Watchdog loop starting",
                          "talo_updater::watchdog: Agent health check",
                          "talo_updater::watchdog: TaloAgent not installed, skipping restart",
                          "talo_updater::watchdog: No update available",
                          "talo_updater: Received Ctrl+C, shutting down...",
                          "talo_updater::watchdog: Watchdog shutting down",
                      }));
  // Two sleeps are recorded: the 60 s start-up delay, and the 30 s cycle wait that Ctrl+C cut
  // short.
  EXPECT_EQ(clock.sleeps(), (std::vector<talo::Clock::duration>{60s, 30s}));
  // The installation directory is the parent of the executable's directory bin.
  EXPECT_EQ(steps_.install_dirs, std::vector<std::filesystem::path>{"Talo"});
}

TEST_F(Foreground, ACtrlCWaitThatCannotBeSetUpStopsTheLoopAtItsStartupDelay) {
  // When the Ctrl+C wait cannot be set up, the body still logs the Ctrl+C message and the watchdog
  // ends at its start-up delay, so a failed setup acts as a shutdown request.
  console_.fail_setup = true;
  talo_test::StallingClock clock;
  // No press is needed, because the stop comes from the failed setup, so the thread is joined
  // straight away.
  start(clock).join();
  auto got = events();
  // Exactly three events are expected; the test pins only the last one and the presence of the
  // Ctrl+C line, not the order of the others.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got.back(), "talo_updater::watchdog: Shutdown during startup delay");
  EXPECT_NE(std::find(got.begin(), got.end(), "talo_updater: Received Ctrl+C, shutting down..."),
            got.end());
  EXPECT_EQ(clock.sleeps(), std::vector<talo::Clock::duration>{60s});
}

}  // namespace
}  // namespace talo_updater
