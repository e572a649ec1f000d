/*
 * Tests the watchdog's agent-service helpers (state query, start, stop, the timed waits and
 * restart) against a FakeServiceManager. The fake scripts service states and errors and logs every
 * call with its access rights. A VirtualScheduler stands in for time, and a CapturingSink collects
 * log events for the health target. Query, start and stop tests check the mapped state, the
 * requested rights, the error chain of each failing step and that opened handles close service
 * before manager. Wait tests check poll intervals, the inclusive deadline and timeouts in virtual
 * time. Restart tests check the query, stop, wait and start sequence. The sink is installed in
 * SetUp and removed in TearDown, so each test sees only its own events.
 */
#include "updater/src/watchdog/health.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "tests/support/capturing_sink.hpp"
#include "tests/support/fake_service_manager.hpp"
#include "tests/support/virtual_scheduler.hpp"

namespace talo_updater {
namespace {

using namespace std::chrono_literals;
using talo::log::Level;
using talo_test::FakeServiceManager;
using talo_test::ScCall;
using talo_test::ScOp;
using talo_test::VirtualScheduler;
namespace access = talo::scm_access;
namespace st = talo::scm_state;

using talo_test::CapturingSink;
using talo_test::Event;

// Log target the expected events are tagged with; ev builds Events under this target for
// comparison with what the sink captured.
constexpr std::string_view kTarget = "talo_updater::health";

constexpr talo_test::EventsOf ev{kTarget};

using talo_test::run_virtual;

class HealthTest : public ::testing::Test {
 protected:
  // ASSERT in SetUp stops the test if the sink cannot be installed, since every event check would
  // be meaningless.
  void SetUp() override { ASSERT_TRUE(talo::log::install_sink(&sink)); }
  void TearDown() override { talo::log::remove_sink(&sink); }

  // Registers "TaloAgent" with the queue of states its queries report in turn; the waits below
  // rely on the final state being reported again for later queries.
  FakeServiceManager::Service& agent(std::deque<std::uint32_t> states) {
    return scm.add_service("TaloAgent", std::move(states));
  }

  // Returns the queries made so far of the agent.
  int queries() const { return static_cast<int>(scm.calls_of(ScOp::Query).size()); }

  CapturingSink sink;
  FakeServiceManager scm;
  VirtualScheduler clock;
};

TEST(AgentServiceState, DisplayTextIgnoresWidthAndAlignment) {
  struct Case {
    AgentServiceState state;
    std::string_view text;
  } cases[] = {
      {AgentServiceState::Running, "Running"},
      {AgentServiceState::Stopped, "Stopped"},
      {AgentServiceState::Starting, "Starting..."},
      {AgentServiceState::Stopping, "Stopping..."},
      {AgentServiceState::NotInstalled, "Not installed"},
      {AgentServiceState::Unknown, "Unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(display_text(c.state), c.text);
    EXPECT_EQ(fmt::format("{}", c.state), c.text);
    // A width and alignment spec must not pad: "{:>20}" gives the bare text.
    EXPECT_EQ(fmt::format("[{:>20}]", c.state), fmt::format("[{}]", c.text));
  }
  // The values keep their order.
  EXPECT_EQ(static_cast<int>(AgentServiceState::Running), 0);
  EXPECT_EQ(static_cast<int>(AgentServiceState::Unknown), 5);
}

TEST_F(HealthTest, QueryMapsEachServiceState) {
  struct Case {
    std::uint32_t scm_state;
    AgentServiceState expected;
    bool warns;
  } cases[] = {
      {st::stopped, AgentServiceState::Stopped, false},
      {st::start_pending, AgentServiceState::Starting, false},
      {st::stop_pending, AgentServiceState::Stopping, false},
      {st::running, AgentServiceState::Running, false},
      {st::continue_pending, AgentServiceState::Unknown, false},
      {st::pause_pending, AgentServiceState::Unknown, false},
      {st::paused, AgentServiceState::Unknown, false},
      {0, AgentServiceState::Unknown, true},
      {8, AgentServiceState::Unknown, true},
      {0xFFFFFFFF, AgentServiceState::Unknown, true},
  };
  // The sink accumulates across iterations, so seen holds the previous count and each case may add
  // at most its one warning.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scm_state);
    agent({c.scm_state});
    // Clearing before the query leaves only this query's calls to compare with the full connect,
    // open, query, close sequence.
    scm.calls.clear();
    EXPECT_EQ(query_agent_service_state(scm), c.expected);
    EXPECT_EQ(scm.calls,
              (std::vector<ScCall>{{ScOp::Connect, "", access::kManagerConnect},
                                   {ScOp::Open, "TaloAgent", access::kServiceQueryStatus},
                                   {ScOp::Query, "TaloAgent", 0},
                                   {ScOp::CloseService, "TaloAgent", 0},
                                   {ScOp::CloseManager, "", 0}}));
    auto events = sink.events();
    ASSERT_EQ(events.size(), seen + (c.warns ? 1 : 0));
    if (c.warns) {
      EXPECT_EQ(events.back(),
                ev(Level::Warn, "Failed to query agent service status",
                   {{"error", fmt::format("Invalid service state: {}", c.scm_state)}}));
    }
    seen = events.size();
  }
}

TEST_F(HealthTest, QueryConnectFailureIsUnknownWithWarning) {
  agent({st::running});
  scm.connect_error = talo_test::access_denied();
  EXPECT_EQ(query_agent_service_state(scm), AgentServiceState::Unknown);
  EXPECT_EQ(sink.events(),
            (std::vector<Event>{ev(Level::Warn, "Failed to connect to Service Control Manager",
                                   {{"error", "IO error in winapi call"}})}));
  // With no manager handle obtained, nothing is opened or closed after the failed connect.
  EXPECT_EQ(scm.calls, (std::vector<ScCall>{{ScOp::Connect, "", access::kManagerConnect}}));
}

TEST_F(HealthTest, QueryOpenFailureIsNotInstalledSilently) {
  // A missing service and one the caller may not open read alike.
  for (bool installed : {false, true}) {
    SCOPED_TRACE(installed);
    FakeServiceManager fresh;
    if (installed)
      fresh.add_service("TaloAgent", {st::running}).open_error = talo_test::access_denied();
    EXPECT_EQ(query_agent_service_state(fresh), AgentServiceState::NotInstalled);
    EXPECT_EQ(fresh.calls.back(), (ScCall{ScOp::CloseManager, "", 0}));
    EXPECT_TRUE(fresh.calls_of(ScOp::Query).empty());
  }
  EXPECT_TRUE(sink.events().empty());
}

TEST_F(HealthTest, QueryCallFailureIsUnknownWithOutermostMessage) {
  agent({st::running}).query_error = talo_test::access_denied();
  EXPECT_EQ(query_agent_service_state(scm), AgentServiceState::Unknown);
  EXPECT_EQ(sink.events(),
            (std::vector<Event>{ev(Level::Warn, "Failed to query agent service status",
                                   {{"error", "IO error in winapi call"}})}));
  // The service handle is closed before the manager's, also on the failure path.
  EXPECT_EQ(scm.calls.back(), (ScCall{ScOp::CloseManager, "", 0}));
  EXPECT_EQ(scm.calls[scm.calls.size() - 2], (ScCall{ScOp::CloseService, "TaloAgent", 0}));
}

TEST_F(HealthTest, StartRequestsWithStartRights) {
  agent({st::stopped});
  ASSERT_TRUE(start_agent_service(scm));
  // Start opens the service with kServiceStart rights only, not the query rights used by the state
  // query.
  EXPECT_EQ(scm.calls, (std::vector<ScCall>{{ScOp::Connect, "", access::kManagerConnect},
                                            {ScOp::Open, "TaloAgent", access::kServiceStart},
                                            {ScOp::Start, "TaloAgent", 0},
                                            {ScOp::CloseService, "TaloAgent", 0},
                                            {ScOp::CloseManager, "", 0}}));
  EXPECT_EQ(sink.events(),
            (std::vector<Event>{ev(Level::Info, "Starting TaloAgent service"),
                                ev(Level::Info, "TaloAgent service start requested")}));
}

TEST_F(HealthTest, StopRequestsWithStopRights) {
  agent({st::running});
  ASSERT_TRUE(stop_agent_service(scm));
  EXPECT_EQ(scm.calls, (std::vector<ScCall>{{ScOp::Connect, "", access::kManagerConnect},
                                            {ScOp::Open, "TaloAgent", access::kServiceStop},
                                            {ScOp::Stop, "TaloAgent", 0},
                                            {ScOp::CloseService, "TaloAgent", 0},
                                            {ScOp::CloseManager, "", 0}}));
  EXPECT_EQ(sink.events(),
            (std::vector<Event>{ev(Level::Info, "Stopping TaloAgent service"),
                                ev(Level::Info, "TaloAgent service stop requested")}));
}

// One failing step of start or stop, and the error chain it must give.
struct StepFailure {
  std::string name;
  bool stop;  // stop_agent_service, else start_agent_service
  std::function<void(FakeServiceManager&)> arrange;
  // Messages outermost first, as the error chain reports them.
  std::vector<std::string> chain;
};

TEST_F(HealthTest, StartAndStopFailuresSayWhichStepFailed) {
  const std::string winapi = "IO error in winapi call";
  const std::string denied = "Access is denied. (os error 5)";
  const std::string missing =
      "The specified service does not exist as an installed service. (os error 1060)";
  // A connect failure comes back unchanged (winapi, then os error) with no "Failed to" context. A
  // failure at a later step gets a context message naming that step, and the unknown reply state 9
  // has no winapi layer at all.
  StepFailure cases[] = {
      {"start: connect failure unchanged",
       false,
       [](auto& f) { f.connect_error = talo_test::access_denied(); },
       {winapi, denied}},
      {"start: missing service",
       false,
       [](auto&) {},
       {"Failed to open TaloAgent service for start", winapi, missing}},
      {"start: open refused",
       false,
       [](auto& f) { f.add_service("TaloAgent").open_error = talo_test::access_denied(); },
       {"Failed to open TaloAgent service for start", winapi, denied}},
      {"start: already running",
       false,
       [](auto& f) {
         f.add_service("TaloAgent", {st::running}).start_error =
             talo_test::service_already_running();
       },
       {"Failed to start TaloAgent service", winapi,
        "An instance of the service is already running. (os error 1056)"}},
      {"stop: connect failure unchanged",
       true,
       [](auto& f) { f.connect_error = talo_test::access_denied(); },
       {winapi, denied}},
      {"stop: missing service",
       true,
       [](auto&) {},
       {"Failed to open TaloAgent service for stop", winapi, missing}},
      {"stop: already stopped",
       true,
       [](auto& f) { f.add_service("TaloAgent").stop_error = talo_test::service_not_active(); },
       {"Failed to stop TaloAgent service", winapi,
        "The service has not been started. (os error 1062)"}},
      {"stop: reply with an unknown state",
       true,
       [](auto& f) { f.add_service("TaloAgent", {st::running}).stop_reply_state = 9; },
       {"Failed to stop TaloAgent service", "Invalid service state: 9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServiceManager fake;
    c.arrange(fake);
    talo::Result<> r = c.stop ? stop_agent_service(fake) : start_agent_service(fake);
    ASSERT_FALSE(r);
    EXPECT_EQ(std::vector<std::string>(r.error().chain().begin(), r.error().chain().end()),
              c.chain);
    // Every handle that was opened is closed again, service before manager.
    if (!fake.calls_of(ScOp::CloseManager).empty()) {
      EXPECT_EQ(fake.calls.back(), (ScCall{ScOp::CloseManager, "", 0}));
    }
    // A failed open yields no service handle, so there is one fewer CloseService than Open exactly
    // when the chain starts with "Failed to open".
    EXPECT_EQ(
        fake.calls_of(ScOp::CloseService).size(),
        fake.calls_of(ScOp::Open).size() - (c.chain[0].starts_with("Failed to open") ? 1 : 0));
  }
  // Only the "Starting"/"Stopping" events: no "requested" event after a failure.
  for (const auto& e : sink.events()) {
    EXPECT_TRUE(e.message == "Starting TaloAgent service" ||
                e.message == "Stopping TaloAgent service")
        << e;
  }
}

TEST_F(HealthTest, WaitForRunningPollsEveryTwoSeconds) {
  agent({st::stopped, st::start_pending, st::start_pending, st::running});
  // Queries at 0, 2, 4 and 6 s report stopped, pending, pending and running, so three 2 s sleeps
  // are spent.
  EXPECT_TRUE(run_virtual(clock, wait_for_running(scm, clock, 30)));
  EXPECT_EQ(queries(), 4);
  EXPECT_EQ(clock.sleeps(), (std::vector<talo::Clock::duration>{2s, 2s, 2s}));
  EXPECT_EQ(clock.elapsed(), 6s);
  EXPECT_EQ(sink.events(), (std::vector<Event>{ev(Level::Debug, "TaloAgent is now running")}));
}

TEST_F(HealthTest, WaitForStoppedPollsEverySecondAndAcceptsAbsence) {
  agent({st::running, st::stop_pending, st::stopped});
  // Polls at 0, 1 and 2 s, with one-second sleeps; the third query finds stopped.
  EXPECT_TRUE(run_virtual(clock, wait_for_stopped(scm, clock, 15)));
  EXPECT_EQ(queries(), 3);
  EXPECT_EQ(clock.sleeps(), (std::vector<talo::Clock::duration>{1s, 1s}));
  EXPECT_EQ(clock.elapsed(), 2s);
  EXPECT_EQ(sink.events(), (std::vector<Event>{ev(Level::Debug, "TaloAgent is now stopped")}));

  // A missing service counts as stopped at the first query.
  FakeServiceManager empty;
  // A fresh clock, since clock still holds the first wait's sleeps.
  VirtualScheduler fresh_clock;
  EXPECT_TRUE(run_virtual(fresh_clock, wait_for_stopped(empty, fresh_clock, 15)));
  EXPECT_TRUE(fresh_clock.sleeps().empty());
}

TEST_F(HealthTest, WaitsDoNotEndOnOtherStates) {
  // Paused, pending, missing and unreadable agents keep a wait for running going to its end;
  // paused, running and unreadable ones keep a wait for stopped going.
  struct Case {
    std::string name;
    bool for_running;
    std::function<void(FakeServiceManager&)> arrange;
  } cases[] = {
      {"running: paused", true, [](auto& f) { f.add_service("TaloAgent", {st::paused}); }},
      {"running: pause pending", true,
       [](auto& f) { f.add_service("TaloAgent", {st::pause_pending}); }},
      {"running: start pending", true,
       [](auto& f) { f.add_service("TaloAgent", {st::start_pending}); }},
      {"running: missing", true, [](auto&) {}},
      {"running: unreadable", true,
       [](auto& f) { f.add_service("TaloAgent").query_error = talo_test::access_denied(); }},
      {"stopped: paused", false, [](auto& f) { f.add_service("TaloAgent", {st::paused}); }},
      {"stopped: continue pending", false,
       [](auto& f) { f.add_service("TaloAgent", {st::continue_pending}); }},
      {"stopped: stop pending", false,
       [](auto& f) { f.add_service("TaloAgent", {st::stop_pending}); }},
      {"stopped: running", false, [](auto& f) { f.add_service("TaloAgent", {st::running}); }},
      {"stopped: unreadable", false,
       [](auto& f) { f.add_service("TaloAgent").query_error = talo_test::access_denied(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServiceManager fake;
    VirtualScheduler vc;
    c.arrange(fake);
    bool ok = c.for_running ? run_virtual(vc, wait_for_running(fake, vc, 10))
                            : run_virtual(vc, wait_for_stopped(fake, vc, 10));
    EXPECT_FALSE(ok);
    EXPECT_EQ(vc.elapsed(), 10s);
    // Connects are counted because missing and unreadable agents never reach Query. A 10 s wait
    // for running polls at 0, 2 … 10 s (6 connects); a wait for stopped polls every second from 0
    // to 10 s (11).
    EXPECT_EQ(fake.calls_of(ScOp::Connect).size(), c.for_running ? 6u : 11u);
  }
}

TEST_F(HealthTest, RunningFoundAtTheDeadlineStillCounts) {
  // Queries at 0, 2, 4 and 6 s; the fourth is at the 6-second deadline.
  agent({st::stopped, st::stopped, st::stopped, st::running});
  // The deadline is inclusive: the query made at exactly 6 s still counts, and no further sleep
  // follows.
  EXPECT_TRUE(run_virtual(clock, wait_for_running(scm, clock, 6)));
  EXPECT_EQ(clock.elapsed(), 6s);
  EXPECT_EQ(queries(), 4);

  // Stopped found at the deadline of a wait for stopped likewise.
  FakeServiceManager other;
  VirtualScheduler other_clock;
  other.add_service("TaloAgent", {st::running, st::running, st::running, st::stopped});
  EXPECT_TRUE(run_virtual(other_clock, wait_for_stopped(other, other_clock, 3)));
  EXPECT_EQ(other_clock.elapsed(), 3s);
}

TEST_F(HealthTest, DeadlineIsTakenOnceAtTheStart) {
  // Time spent outside the sleeps (slow queries) counts against the time-out: with each query
  // taking 3 s, a 4-second wait ends after one sleep, at the second query.
  agent({st::stopped}).on_query = [&] { clock.advance(3s); };
  // Trace: the first query ends at 3 s, the 2 s sleep brings 5 s and the second query ends at 8 s.
  // That is past the deadline of 4 s taken at 0 s, so the wait gives up.
  EXPECT_FALSE(run_virtual(clock, wait_for_running(scm, clock, 4)));
  EXPECT_EQ(clock.sleeps(), (std::vector<talo::Clock::duration>{2s}));
  EXPECT_EQ(queries(), 2);
  EXPECT_EQ(clock.elapsed(), 8s);
}

TEST_F(HealthTest, ZeroTimeoutMakesOneQuery) {
  struct Case {
    bool for_running;
    std::uint32_t state;
    bool expected;
    std::string message;
    Level level;
  } cases[] = {
      {true, st::running, true, "TaloAgent is now running", Level::Debug},
      {true, st::stopped, false, "Timeout waiting for TaloAgent to start", Level::Warn},
      {false, st::stopped, true, "TaloAgent is now stopped", Level::Debug},
      {false, st::running, false, "Timeout waiting for TaloAgent to stop", Level::Warn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    FakeServiceManager fake;
    VirtualScheduler vc;
    fake.add_service("TaloAgent", {c.state});
    std::size_t before = sink.events().size();
    // With timeout 0, exactly one query decides the result, no sleep follows, and one event logs
    // it: Debug on success, Warn on timeout.
    bool ok = c.for_running ? run_virtual(vc, wait_for_running(fake, vc, 0))
                            : run_virtual(vc, wait_for_stopped(fake, vc, 0));
    EXPECT_EQ(ok, c.expected);
    EXPECT_EQ(fake.calls_of(ScOp::Query).size(), 1u);
    EXPECT_TRUE(vc.sleeps().empty());
    auto events = sink.events();
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(events.back(), ev(c.level, c.message));
  }
}

TEST_F(HealthTest, SixtySecondWaitOnANeverStartingAgent) {
  agent({st::stopped});
  EXPECT_FALSE(run_virtual(clock, wait_for_running(scm, clock, 60)));
  // 60 s / 2 s gives 30 sleeps; with the query at 0 s that makes 31, the last at the 60 s
  // deadline.
  EXPECT_EQ(queries(), 31);
  EXPECT_EQ(clock.sleeps(), std::vector<talo::Clock::duration>(30, 2s));
  EXPECT_EQ(clock.elapsed(), 60s);
  EXPECT_EQ(sink.events(),
            (std::vector<Event>{ev(Level::Warn, "Timeout waiting for TaloAgent to start")}));
}

TEST_F(HealthTest, HugeTimeoutDoesNotOverflowTheDeadline) {
  agent({st::stopped, st::stopped, st::running});
  EXPECT_TRUE(
      run_virtual(clock, wait_for_running(scm, clock, std::numeric_limits<std::uint64_t>::max())));
  EXPECT_EQ(queries(), 3);
}

TEST_F(HealthTest, RestartOfAStoppedAgentGoesStraightToStart) {
  // Stopped, stop pending and paused all skip the stop: one query, then a start, with no waiting.
  for (std::uint32_t state : {st::stopped, st::stop_pending, st::paused}) {
    SCOPED_TRACE(state);
    FakeServiceManager fake;
    VirtualScheduler vc;
    fake.add_service("TaloAgent", {state});
    ASSERT_TRUE(run_virtual(vc, restart_agent(fake, vc)));
    EXPECT_TRUE(fake.calls_of(ScOp::Stop).empty());
    EXPECT_EQ(fake.calls_of(ScOp::Query).size(), 1u);
    EXPECT_EQ(fake.calls_of(ScOp::Start).size(), 1u);
    EXPECT_TRUE(vc.sleeps().empty());
  }
  // A missing agent too; its start then fails and that failure is the result.
  FakeServiceManager none;
  // A missing agent is not stopped either; start_agent_service's open failure is returned as the
  // restart's result.
  auto r = run_virtual(clock, restart_agent(none, clock));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to open TaloAgent service for start");
  EXPECT_TRUE(none.calls_of(ScOp::Stop).empty());
}

TEST_F(HealthTest, RestartOfARunningAgentStopsWaitsAndStarts) {
  auto& s = agent({st::running});
  // These states answer the queries made after the Stop call: pending at 0 and 1 s, stopped at 2
  // s, giving two one-second sleeps before Start.
  s.states_after_stop = {st::stop_pending, st::stop_pending, st::stopped};
  ASSERT_TRUE(run_virtual(clock, restart_agent(scm, clock)));
  std::vector<ScOp> ops;
  for (const auto& c : scm.calls) {
    if (c.op == ScOp::Query || c.op == ScOp::Stop || c.op == ScOp::Start) ops.push_back(c.op);
  }
  EXPECT_EQ(ops, (std::vector<ScOp>{ScOp::Query, ScOp::Stop, ScOp::Query, ScOp::Query, ScOp::Query,
                                    ScOp::Start}));
  EXPECT_EQ(clock.sleeps(), (std::vector<talo::Clock::duration>{1s, 1s}));
  EXPECT_EQ(clock.elapsed(), 2s);
  EXPECT_EQ(sink.events(),
            (std::vector<Event>{ev(Level::Info, "Restarting TaloAgent service"),
                                ev(Level::Info, "Stopping TaloAgent service"),
                                ev(Level::Info, "TaloAgent service stop requested"),
                                ev(Level::Debug, "TaloAgent is now stopped"),
                                ev(Level::Info, "Starting TaloAgent service"),
                                ev(Level::Info, "TaloAgent service start requested")}));
}

TEST_F(HealthTest, RestartWithAFailingStopWarnsWaitsFifteenSecondsAndStarts) {
  auto& s = agent({st::running});
  s.stop_error = talo_test::access_denied();
  s.start_error = talo_test::service_already_running();
  // The stop fails and is only warned about. The restart then waits the full 15 s for stopped (15
  // one-second sleeps), warns of the timeout and still tries to start.
  auto r = run_virtual(clock, restart_agent(scm, clock));
  // The start's own failure is returned unchanged.
  ASSERT_FALSE(r);
  EXPECT_EQ(talo::format_chain(r.error()),
            "Failed to start TaloAgent service: IO error in winapi call: An instance of the "
            "service is already running. (os error 1056)");
  EXPECT_EQ(clock.elapsed(), 15s);
  EXPECT_EQ(clock.sleeps(), std::vector<talo::Clock::duration>(15, 1s));
  EXPECT_EQ(sink.events(),
            (std::vector<Event>{ev(Level::Info, "Restarting TaloAgent service"),
                                ev(Level::Info, "Stopping TaloAgent service"),
                                ev(Level::Warn, "Failed to stop agent (may already be stopped)",
                                   {{"error", "Failed to stop TaloAgent service"}}),
                                ev(Level::Warn, "Timeout waiting for TaloAgent to stop"),
                                ev(Level::Info, "Starting TaloAgent service")}));
}

TEST_F(HealthTest, RestartOfAStartingAgentStopsFirst) {
  // A starting agent is treated like a running one: it is stopped first, then started once it
  // reports stopped.
  auto& s = agent({st::start_pending});
  s.states_after_stop = {st::stopped};
  ASSERT_TRUE(run_virtual(clock, restart_agent(scm, clock)));
  EXPECT_EQ(scm.calls_of(ScOp::Stop).size(), 1u);
  EXPECT_EQ(scm.calls_of(ScOp::Start).size(), 1u);
}

}  // namespace
}  // namespace talo_updater
