/*
 * Tests the updater's Windows service host: the two status reports it sends, the control handler
 * that turns a stop into a shutdown signal, and run_service_dispatcher. The dispatcher runs over a
 * fake service runtime, a fake platform, a capturing log sink and a clock whose sleeps block until
 * shutdown. ServiceHostTest lays out an installation in a temporary directory. Tests send controls
 * either from another thread while the loop sleeps, or from the runtime's on_report hook once the
 * running report goes out, then compare the reports, log messages and files on disk.
 */
#include "updater/src/service.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/files/path_text.hpp"
#include "common/log.hpp"
#include "tests/support/capturing_sink.hpp"
#include "tests/support/fake_service_runtime.hpp"
#include "tests/support/fake_updater_platform.hpp"
#include "tests/support/first_cycle.hpp"
#include "tests/support/idle_watchdog_steps.hpp"
#include "tests/support/log_text.hpp"
#include "tests/support/stalling_clock.hpp"
#include "tests/support/temp_dir.hpp"

namespace talo_updater {
namespace {

namespace fs = std::filesystem;
namespace control = talo::service_control;
using talo::ServiceStatusReport;

// Only the state, the accepted controls and the win32 exit code differ between the two reports,
// and stopped_status passes its argument through as win32_exit_code, as 0 and 1 show.
TEST(ServiceStatus, TheTwoReportsAreRunningAcceptingStopAndStoppedWithTheExitCode) {
  EXPECT_EQ(running_status(), (ServiceStatusReport{.service_type = 0x10,
                                                   .current_state = 4,
                                                   .controls_accepted = 1,
                                                   .win32_exit_code = 0,
                                                   .service_specific_exit_code = 0,
                                                   .check_point = 0,
                                                   .wait_hint = 0}));
  for (std::uint32_t code : {0u, 1u}) {
    EXPECT_EQ(stopped_status(code), (ServiceStatusReport{.service_type = 0x10,
                                                         .current_state = 1,
                                                         .controls_accepted = 0,
                                                         .win32_exit_code = code,
                                                         .service_specific_exit_code = 0,
                                                         .check_point = 0,
                                                         .wait_hint = 0}));
  }
}

TEST(ServiceControlHandler, StopSendsTrueInterrogateIsAcceptedEverythingElseIsNotImplemented) {
  struct Case {
    std::uint32_t control;
    std::uint32_t result;
    // sends tells whether the receiver holds a value afterwards. Only stop and interrogate return
    // 0. Every other control listed, including unknown numbers and 0, returns 120 and sends
    // nothing.
    bool sends;
  } cases[] = {
      {control::stop, 0, true},
      {control::interrogate, 0, false},
      {control::pause, 120, false},
      {control::continue_, 120, false},
      {control::shutdown, 120, false},
      {control::param_change, 120, false},
      {control::preshutdown, 120, false},
      {7, 120, false} /* net bind add */,
      {0x0B, 120, false} /* device event */,
      {0x0E, 120, false} /* session change */,
      {0x80, 120, false} /* user-defined */,
      {0, 120, false},
  };
  for (const auto& c : cases) {
    // A fresh signal per case keeps a stop from an earlier case from showing through
    // receiver.value().
    auto [sender, receiver] = ShutdownSignal::create();
    ServiceControlContext context{std::move(sender)};
    EXPECT_EQ(service_control_handler(c.control, 0, nullptr, &context), c.result) << c.control;
    EXPECT_EQ(receiver.value(), c.sends) << c.control;
  }
}

TEST(ServiceControlHandler, ASecondStopSendsAgainAndAStopAfterTheLoopIsHarmless) {
  auto signal = ShutdownSignal::create();
  ServiceControlContext context{std::move(signal.sender)};
  std::optional<ShutdownReceiver> receiver = std::move(signal.receiver);
  EXPECT_EQ(service_control_handler(control::stop, 0, nullptr, &context), 0u);
  // The first stop is visible to the receiver through mark_seen, and a second stop still returns
  // 0.
  EXPECT_TRUE(receiver->mark_seen());
  EXPECT_EQ(service_control_handler(control::stop, 0, nullptr, &context), 0u);
  // Dropping the receiver stands for the loop having ended. Stop and interrogate must still return
  // 0 with nobody listening.
  receiver.reset();
  EXPECT_EQ(service_control_handler(control::stop, 0, nullptr, &context), 0u);
  EXPECT_EQ(service_control_handler(control::interrogate, 0, nullptr, &context), 0u);
}

// A test installation: <dir>\bin\talo-updater.exe with <dir>\config\agent.toml, whose log
// directory lies in <dir>\logs; the service host over fakes, with a clock whose sleeps only
// the shutdown signal can end.
class ServiceHostTest : public testing::Test {
 protected:
  // The directory name comes from gtest's random seed, and anything left from an earlier run is
  // removed before bin is made.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           fmt::format("talo-service-{}", testing::UnitTest::GetInstance()->random_seed());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
    // The sink is installed before the host can log, and TearDown removes it so later tests do not
    // write into this fixture's destroyed sink.
    ASSERT_TRUE(talo::log::install_sink(&sink_));
    // platform_ is an optional so it can be built here, once dir_ is known, from the fakes, the
    // clock and the executable path under bin.
    platform_.emplace(fakes_.platform(clock_, dir_ / "bin" / "talo-updater.exe"));
  }
  void TearDown() override {
    talo::log::remove_sink(&sink_);
    fs::remove_all(dir_);
  }

  void write_config() {
    fs::create_directories(dir_ / "config");
    // log_dir is the quoted UTF-8 form of <dir>\logs, which the tests below expect the service to
    // create after reading this file.
    std::ofstream(dir_ / "config" / "agent.toml", std::ios::binary)
        << fmt::format("[agent]\nagent_id = \"svc\"\nlog_dir = {}\n",
                       talo::quoted(talo::path_to_utf8(dir_ / "logs")));
  }

  ServiceHost host() { return ServiceHost{.runtime = runtime_, .platform = *platform_}; }

  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& e : sink_.events()) out.push_back(e.message);
    return out;
  }

  // Returns the fields of the one "TaloUpdater service failed" event, or nothing.
  std::optional<talo_test::Event> failure_event() const {
    for (const auto& e : sink_.events()) {
      if (e.message == "TaloUpdater service failed") return e;
    }
    return std::nullopt;
  }

  fs::path dir_;
  talo_test::CapturingSink sink_;
  talo_test::FakeServiceRuntime runtime_;
  talo_test::FakeUpdaterPlatform fakes_;
  talo_test::StallingClock clock_;
  std::optional<UpdaterPlatform> platform_;
};

TEST_F(ServiceHostTest, AStopDuringTheStartupDelayStopsTheServiceWithExitCodeZero) {
  write_config();
  ServiceHost h = host();
  // The dispatcher runs on its own thread because the loop's sleep blocks until shutdown.
  // await_stalls(1) waits until the loop sits in its startup delay before controls are sent.
  std::thread dispatcher([&] { ASSERT_TRUE(run_service_dispatcher(h)); });
  ASSERT_TRUE(clock_.await_stalls(1));
  // The dispatcher's thread delivers controls while the service-main thread runs the loop.
  EXPECT_EQ(runtime_.send_control(control::interrogate), 0u);
  // Interrogate adds no report, so only the running report has been sent so far.
  EXPECT_EQ(runtime_.reports(), std::vector<ServiceStatusReport>{running_status()})
      << "still running, with no pending state";
  EXPECT_EQ(runtime_.send_control(control::stop), 0u);
  // A second stop is also accepted and adds nothing to the reports.
  EXPECT_EQ(runtime_.send_control(control::stop), 0u);
  dispatcher.join();

  EXPECT_EQ(runtime_.dispatched_name, "TaloUpdater");
  EXPECT_EQ(runtime_.registered_name, "TaloUpdater");
  // The stop ends in stopped_status(0), a clean exit.
  EXPECT_EQ(runtime_.reports(),
            (std::vector<ServiceStatusReport>{running_status(), stopped_status(0)}));
  EXPECT_EQ(messages(),
            (std::vector<std::string>{"TaloUpdater starting as Windows Service",
                                      "Watchdog loop starting", "Shutdown during startup delay"}));
  // The log directory from the configuration exists, so logging was set up before the loop began.
  EXPECT_TRUE(fs::is_directory(dir_ / "logs"));
}

TEST_F(ServiceHostTest, AStopBeforeTheConfigurationIsReadIsKeptForTheLoop) {
  write_config();
  // The stop goes out as soon as the running report (state 4) is sent, before the body reads the
  // configuration. The signal keeps it, so the loop ends at its first sleep, the 60-second startup
  // delay.
  runtime_.on_report = [&](const ServiceStatusReport& r) {
    if (r.current_state == 4) {
      EXPECT_EQ(runtime_.send_control(control::stop), 0u);
    }
  };
  ServiceHost h = host();
  ASSERT_TRUE(run_service_dispatcher(h));
  EXPECT_EQ(runtime_.reports(),
            (std::vector<ServiceStatusReport>{running_status(), stopped_status(0)}));
  EXPECT_EQ(messages(),
            (std::vector<std::string>{"TaloUpdater starting as Windows Service",
                                      "Watchdog loop starting", "Shutdown during startup delay"}));
  EXPECT_EQ(clock_.sleeps(), std::vector<talo::Clock::duration>{std::chrono::seconds(60)});
}

// The loop runs the steps built on the service's runtime: its start swaps in the pending
// executable beside the platform's and asks for the self-update exit.
TEST_F(ServiceHostTest, TheLoopSwapsAPendingSelfUpdateBesideTheExecutableAndExits) {
  write_config();
  talo_test::write_file(dir_ / "bin" / "talo-updater.exe", "old");
  talo_test::write_file(dir_ / "bin" / "talo-updater-pending.exe", "new");
  // A loop that did start would end at its start-up delay.
  runtime_.on_report = [&](const ServiceStatusReport& r) {
    if (r.current_state == 4) runtime_.send_control(control::stop);
  };
  ServiceHost h = host();
  ASSERT_TRUE(run_service_dispatcher(h));
  // The platform's exit hook is asked for code 42. The pending file has replaced the executable,
  // and the previous executable is kept as talo-updater-old.exe.
  EXPECT_EQ(fakes_.exits, std::vector<int>{42});
  EXPECT_EQ(talo_test::read_file(dir_ / "bin" / "talo-updater.exe"), "new");
  EXPECT_EQ(talo_test::read_file(dir_ / "bin" / "talo-updater-old.exe"), "old");
  EXPECT_FALSE(fs::exists(dir_ / "bin" / "talo-updater-pending.exe"));
  EXPECT_EQ(messages().back(), "Self-update applied, exiting for restart...");
  EXPECT_TRUE(clock_.sleeps().empty()) << "the loop does not start";
}

TEST_F(ServiceHostTest, AnUnreadableConfigurationStopsWithExitCodeOneAndCreatesNoLogDirectory) {
  // Without write_config neither configuration candidate exists. The service stops with exit code
  // 1 after one error event at target talo_updater::service, and no log directory appears.
  ServiceHost h = host();
  ASSERT_TRUE(run_service_dispatcher(h));
  EXPECT_EQ(runtime_.reports(),
            (std::vector<ServiceStatusReport>{running_status(), stopped_status(1)}));
  EXPECT_FALSE(fs::exists(dir_ / "logs"));
  auto failed = failure_event();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->level, talo::log::Level::Error);
  EXPECT_EQ(failed->target, "talo_updater::service");
  // The default path: <dir>\bin\config\agent.toml, since neither candidate exists.
  EXPECT_EQ(failed->fields,
            (std::vector<std::pair<std::string, std::string>>{
                {"error",
                 fmt::format("Failed to read {}", talo::quoted(talo::path_to_utf8(
                                                      dir_ / "bin" / "config" / "agent.toml")))}}));
  EXPECT_EQ(messages().size(), 1u) << "nothing else is logged";
}

// A log directory that cannot be made (a file stands in its way) ends the body with the
// error before the loop starts, and the service stops with exit code 1.
TEST_F(ServiceHostTest, ALogSetUpThatFailsStopsWithExitCodeOne) {
  write_config();
  talo_test::write_file(dir_ / "logs", "in the way");
  // A loop that did start would end at its start-up delay.
  runtime_.on_report = [&](const ServiceStatusReport& r) {
    if (r.current_state == 4) runtime_.send_control(control::stop);
  };
  ServiceHost h = host();
  ASSERT_TRUE(run_service_dispatcher(h));
  EXPECT_EQ(runtime_.reports(),
            (std::vector<ServiceStatusReport>{running_status(), stopped_status(1)}));
  auto failed = failure_event();
  ASSERT_TRUE(failed);
  ASSERT_EQ(failed->fields.size(), 1u);
  EXPECT_EQ(failed->fields[0].first, "error");
  // The error names the day's log file inside logs. Only the beginning, as given by
  // quoted_day_file_start, is compared.
  EXPECT_TRUE(failed->fields[0].second.starts_with("Failed to open log file " +
                                                   talo_test::quoted_day_file_start(dir_ / "logs")))
      << failed->fields[0].second;
  EXPECT_EQ(messages().size(), 1u) << "nothing else is logged";
  EXPECT_TRUE(clock_.sleeps().empty()) << "the loop does not start";
  // The file in the way is left untouched.
  EXPECT_EQ(talo_test::read_file(dir_ / "logs"), "in the way");
}

// The body hands the loop the installation directory, which is the parent of the executable's
// directory bin, and the loop's update check gets it.
TEST_F(ServiceHostTest, TheBodyRunsTheLoopForTheParentOfBin) {
  write_config();
  // A separate clock for run_first_cycle. The body is run directly, without the dispatcher or the
  // fixture's runtime.
  talo_test::StallingClock clock(1);
  talo_test::IdleWatchdogSteps steps;
  WatchdogPlatform watchdog{
      .services = fakes_.services, .pipes = fakes_.pipes, .clock = clock, .steps = steps};
  EXPECT_TRUE(talo_test::run_first_cycle(clock, [&](ShutdownReceiver receiver) {
    return run_service_body(watchdog, dir_ / "bin" / "talo-updater.exe", std::move(receiver));
  }));
  // IdleWatchdogSteps records the install directory the loop's update check receives, and the
  // single entry equal to dir_ shows the parent of bin was passed.
  EXPECT_EQ(steps.install_dirs, std::vector<fs::path>{dir_});
  EXPECT_EQ(messages().back(), "Watchdog shutting down");
}

TEST_F(ServiceHostTest, FailedReportsAndRegistration) {
  struct Case {
    const char* name;
    bool config;
    bool register_fails;
    // failing_report is the index of the report the runtime refuses, and reports lists only those
    // that went through.
    std::optional<std::size_t> failing_report;
    std::vector<ServiceStatusReport> reports;
    const char* logged_error;  // nullptr: no failure event
  } cases[] = {
      {"registration", true, true, std::nullopt, {}, "registration failed"},
      {"running report", true, false, 0, {stopped_status(1)}, "report failed"},
      {"stopped report after a stop", true, false, 1, {running_status()}, "report failed"},
      {"stopped report after a failed body drops the body's error",
       false,
       false,
       1,
       {running_status()},
       "report failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    talo_test::FakeServiceRuntime runtime;
    if (c.register_fails) runtime.register_error = talo::Error("registration failed");
    runtime.failing_report = c.failing_report;
    runtime.on_report = [&](const ServiceStatusReport& r) {
      if (r.current_state == 4) runtime.send_control(control::stop);
    };
    // The configuration is removed so cases without one start from a missing file. Each case also
    // gets its own runtime and a cleared sink.
    fs::remove_all(dir_ / "config");
    if (c.config) write_config();
    sink_.clear();
    ServiceHost h{.runtime = runtime, .platform = *platform_};
    // run_service_dispatcher still returns success, because these failures are only logged, as the
    // last message.
    ASSERT_TRUE(run_service_dispatcher(h));
    EXPECT_EQ(runtime.reports(), c.reports);
    auto failed = failure_event();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->fields,
              (std::vector<std::pair<std::string, std::string>>{{"error", c.logged_error}}));
    EXPECT_EQ(messages().back(), "TaloUpdater service failed");
  }
}

}  // namespace
}  // namespace talo_updater
