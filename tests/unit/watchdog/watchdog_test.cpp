// The watchdog loop in virtual time, over a scripted Service Control Manager, a scripted agent
// pipe and fake update steps.

#include "updater/src/watchdog/watchdog.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <limits>
#include <map>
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
using talo_test::Event;
namespace state = talo::scm_state;

constexpr std::uint32_t kAgentPid = 4242;
// The loop's own module.
constexpr std::string_view kTarget = "talo_updater::watchdog";

// The loop's events: level and field names.
struct EventShape {
  Level level;
  std::vector<std::string> fields;
};
const std::map<std::string, EventShape, std::less<>>& event_shapes() {
  static const std::map<std::string, EventShape, std::less<>> shapes{
      {"Self-update applied, exiting for restart...", {Level::Info, {}}},
      {"Self-update check failed (non-fatal)", {Level::Warn, {"error"}}},
      {"Watchdog loop starting",
       {Level::Info, {"watchdog", "update_check", "self_update", "interval"}}},
      {"Shutdown during startup delay", {Level::Info, {}}},
      {"Update applied, resetting watchdog state", {Level::Info, {}}},
      {"No update available", {Level::Debug, {}}},
      {"Update check failed", {Level::Warn, {"error"}}},
      {"Watchdog shutting down", {Level::Info, {}}},
      {"Agent health check", {Level::Debug, {"state"}}},
      {"Tunnel reconnected", {Level::Info, {}}},
      {"Tunnel disconnected", {Level::Debug, {"elapsed_secs"}}},
      {"Tunnel down too long, restarting agent", {Level::Warn, {"down_secs", "threshold"}}},
      {"Failed to restart agent for tunnel recovery", {Level::Warn, {"error"}}},
      {"IPC query failed, skipping tunnel check", {Level::Debug, {"error"}}},
      {"TaloAgent not installed, skipping restart", {Level::Debug, {}}},
      {"Max restart attempts reached, backing off", {Level::Warn, {"failures", "max"}}},
      {"Agent stopped, attempting restart", {Level::Warn, {"attempt", "max", "delay_secs"}}},
      {"Failed to start agent", {Level::Warn, {"error"}}},
      {"Agent restarted successfully", {Level::Info, {}}},
      {"Agent restart didn't reach Running state", {Level::Warn, {"failures"}}},
      {"Agent in transition, waiting", {Level::Debug, {"state"}}},
      {"Cannot determine agent state, skipping this cycle", {Level::Warn, {}}},
  };
  return shapes;
}

// What one connection to the agent pipe does. Foreign: another process than the agent's
// serves the pipe (and would answer connected).
enum class Reply { Connected, Disconnected, OpenFails, Hangs, Foreign };

// The agent pipe: each connection takes the front of the script; the last one repeats.
class ScriptedPipes final : public talo::PipeConnector {
 public:
  std::deque<Reply> script{Reply::Connected};
  int connections = 0;

  talo::Result<std::unique_ptr<talo::PipeConnection>> open(const asio::any_io_executor& executor,
                                                           std::string_view) override {
    ++connections;
    Reply reply = script.front();
    if (script.size() > 1) script.pop_front();
    if (reply == Reply::OpenFails) {
      return talo::fail(talo::Error::os(2, "The system cannot find the file specified."));
    }
    return std::make_unique<Connection>(reply, executor);
  }

 private:
  class Connection final : public talo::PipeConnection {
   public:
    Connection(Reply reply, asio::any_io_executor executor)
        : reply_(reply), executor_(std::move(executor)) {}
    asio::awaitable<talo::Result<std::size_t>> write_some(
        std::span<const std::uint8_t> data) override {
      co_return data.size();
    }
    asio::awaitable<talo::Result<std::size_t>> read_some(std::span<std::uint8_t> out) override {
      if (reply_ == Reply::Hangs) {
        asio::steady_timer forever(executor_, asio::steady_timer::time_point::max());
        co_await forever.async_wait(asio::use_awaitable);
      }
      std::string text = fmt::format(R"({{"type":"status","connected":{},"agent_id":"a",)"
                                     R"("uptime_secs":5}})",
                                     reply_ == Reply::Connected || reply_ == Reply::Foreign);
      std::size_t n = std::min(text.size(), out.size());
      std::copy_n(text.begin(), n, out.begin());
      co_return n;
    }
    talo::Result<std::uint32_t> server_process_id() const override {
      return reply_ == Reply::Foreign ? kAgentPid + 1 : kAgentPid;
    }

   private:
    Reply reply_;
    asio::any_io_executor executor_;
  };
};

// The later steps: scripted results, and the virtual second at which each ran.
class FakeSteps final : public WatchdogSteps {
 public:
  explicit FakeSteps(talo::Clock& clock) : clock_(clock) {}

  // Starts afresh: no swap, no update applied, nothing recorded; times count from now.
  void reset() {
    swap = false;
    updates = {false};
    update_takes = 0s;
    cleanup_takes = 0s;
    update_checks.clear();
    stagings.clear();
    cleanups.clear();
    base = clock_.now();
  }
  talo::Clock::time_point base = talo_test::VirtualScheduler::start;

  talo::Result<bool> swap = false;
  std::deque<talo::Result<bool>> updates{false};
  // Virtual seconds that an update check and a clean-up take.
  std::chrono::seconds update_takes{0};
  std::chrono::seconds cleanup_takes{0};
  std::vector<std::int64_t> update_checks, stagings, cleanups;

  talo::Result<bool> apply_pending_self_update() override { return swap; }
  asio::awaitable<talo::Result<bool>> check_for_update(const UpdaterConfig&,
                                                       const std::filesystem::path&) override {
    update_checks.push_back(seconds());
    if (update_takes > 0s) co_await clock_.sleep(update_takes);
    talo::Result<bool> result = updates.front();
    if (updates.size() > 1) updates.pop_front();
    co_return result;
  }
  asio::awaitable<void> stage_self_update(const std::filesystem::path&) override {
    stagings.push_back(seconds());
    co_return;
  }
  asio::awaitable<void> cleanup_old_staging(const std::filesystem::path&) override {
    cleanups.push_back(seconds());
    if (cleanup_takes > 0s) co_await clock_.sleep(cleanup_takes);
  }

 private:
  std::int64_t seconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - base).count();
  }
  talo::Clock& clock_;
};

class WatchdogTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(talo::log::install_sink(&sink));
    agent().process_id = kAgentPid;
  }
  void TearDown() override { talo::log::remove_sink(&sink); }

  talo_test::FakeServiceManager::Service& agent() {
    if (!scm.has_service("TaloAgent")) scm.add_service("TaloAgent", {state::running});
    return scm.service("TaloAgent");
  }

  // Runs the loop and asks it to stop `stop_at` virtual seconds after its start (none: the
  // loop must end by itself), and with `stop_first` also before the loop starts. The steps'
  // times count from the start.
  void run(std::optional<std::int64_t> stop_at, bool stop_first = false) {
    auto [sender, receiver] = ShutdownSignal::create();
    sender_.emplace(sender);
    if (stop_first) {
      ASSERT_TRUE(sender.send(true));
    }
    steps.base = scheduler.now();
    if (stop_at) {
      scheduler.after(std::chrono::seconds(*stop_at), [this] { (void)sender_->send(true); });
    }
    WatchdogPlatform platform{.services = scm,
                              .pipes = pipes,
                              .clock = scheduler,
                              .steps = steps,
                              .exit_process = [this](int code) { exit_code = code; }};
    talo_test::run_virtual(scheduler,
                           run_watchdog(config, "C:\\Talo", std::move(receiver), platform));
    sender_.reset();
    expect_known_event_shapes();
  }

  // Checks every event of the loop's module against its level and field names.
  void expect_known_event_shapes() const {
    for (const auto& e : sink.events_of(kTarget)) {
      auto shape = event_shapes().find(e.message);
      if (shape == event_shapes().end()) {
        ADD_FAILURE() << "unknown event " << e;
        continue;
      }
      std::vector<std::string> names;
      for (const auto& field : e.fields) names.push_back(field.first);
      EXPECT_EQ(e.level, shape->second.level) << e;
      EXPECT_EQ(names, shape->second.fields) << e;
    }
  }

  // Returns the events of the loop's own module with this message.
  std::vector<Event> events(std::string_view message) const {
    std::vector<Event> out;
    for (const auto& e : sink.events_of(kTarget)) {
      if (e.message == message) out.push_back(e);
    }
    return out;
  }
  // Returns field `name` of every event with this message.
  std::vector<std::string> field(std::string_view message, std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& e : events(message)) {
      for (const auto& [k, v] : e.fields) {
        if (k == name) out.push_back(v);
      }
    }
    return out;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& e : sink.events_of(kTarget)) out.push_back(e.message);
    return out;
  }

  UpdaterConfig config;
  talo_test::CapturingSink sink;
  talo_test::FakeServiceManager scm;
  ScriptedPipes pipes;
  std::optional<int> exit_code;
  std::optional<ShutdownSender> sender_;
  // Last, so that coroutines still waiting on it die before what they use.
  talo_test::VirtualScheduler scheduler;
  FakeSteps steps{scheduler};
};

TEST(WatchdogMath, RestartDelayDoublesAndSaturates) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t base, max;
    std::uint32_t attempts;
    std::uint64_t delay;
  };
  for (const Case& c : std::initializer_list<Case>{
           {10, 300, 0, 10},
           {10, 300, 4, 160},
           {10, 300, 5, 300},
           {500, 300, 0, 300},
           {10, kMax, 63, kMax},
           {1, kMax, 63, std::uint64_t{1} << 63},
           {1, kMax, 64, kMax},
           {3, kMax, 1000, kMax},
           {0, 300, 70, 0},
       }) {
    EXPECT_EQ(restart_delay_secs(c.base, c.max, c.attempts), c.delay)
        << c.base << " " << c.max << " " << c.attempts;
  }
  EXPECT_EQ(update_interval_secs(0), 0u);
  EXPECT_EQ(update_interval_secs(1), 3600u);
  EXPECT_EQ(update_interval_secs(kMax / 3600), kMax / 3600 * 3600);
  EXPECT_EQ(update_interval_secs(kMax / 3600 + 1), kMax);
}

TEST_F(WatchdogTest, StartsAfterTheDelayAndRunsTheStepsInOrder) {
  run(100);
  EXPECT_EQ(events("Watchdog loop starting").at(0).fields,
            (std::vector<std::pair<std::string, std::string>>{{"watchdog", "true"},
                                                              {"update_check", "true"},
                                                              {"self_update", "true"},
                                                              {"interval", "30"}}));
  EXPECT_EQ(steps.update_checks, (std::vector<std::int64_t>{60}));
  EXPECT_EQ(steps.stagings, (std::vector<std::int64_t>{60, 90}));
  EXPECT_EQ(steps.cleanups, (std::vector<std::int64_t>{60}));
  EXPECT_EQ(messages(), (std::vector<std::string>{"Watchdog loop starting", "Agent health check",
                                                  "No update available", "Agent health check",
                                                  "Watchdog shutting down"}));
  EXPECT_EQ(field("Agent health check", "state"), (std::vector<std::string>{"Running", "Running"}));
  EXPECT_FALSE(exit_code);
}

TEST_F(WatchdogTest, AStopDuringTheStartupDelayEndsItAtOnce) {
  run(10);
  EXPECT_EQ(scheduler.elapsed(), 10s);
  EXPECT_EQ(messages(),
            (std::vector<std::string>{"Watchdog loop starting", "Shutdown during startup delay"}));
  EXPECT_TRUE(steps.update_checks.empty());
  EXPECT_EQ(scm.calls.size(), 0u) << "no health step ran";
}

TEST_F(WatchdogTest, AStopSentBeforeTheLoopStartsEndsTheDelayAtOnce) {
  // Sent before the loop exists (as a Stop while the service still reads its configuration),
  // the stop is kept in the signal; the later one only ends a loop that missed it.
  run(1000, true);
  EXPECT_EQ(scheduler.elapsed(), 0s);
  EXPECT_EQ(messages(),
            (std::vector<std::string>{"Watchdog loop starting", "Shutdown during startup delay"}));
  EXPECT_EQ(scm.calls.size(), 0u) << "no health step ran";
}

TEST_F(WatchdogTest, AStopDuringALongStepIsSeenAtTheNextWait) {
  steps.update_takes = 200s;
  run(70);  // during the update check, which runs from 60 to 260
  EXPECT_EQ(scheduler.elapsed(), 260s);
  EXPECT_EQ(steps.stagings, (std::vector<std::int64_t>{260}))
      << "the rest of the cycle ran before the stop was seen";
  EXPECT_EQ(messages().back(), "Watchdog shutting down");
}

TEST_F(WatchdogTest, SwapOutcomes) {
  steps.swap = talo::fail("Failed to rename current updater to old: Access is denied.");
  run(0);
  EXPECT_EQ(
      field("Self-update check failed (non-fatal)", "error"),
      (std::vector<std::string>{"Failed to rename current updater to old: Access is denied."}));
  EXPECT_EQ(events("Watchdog loop starting").size(), 1u);
  EXPECT_FALSE(exit_code);

  sink.clear();
  steps.swap = true;
  run(std::nullopt);
  EXPECT_EQ(exit_code, SELF_UPDATE_EXIT_CODE);
  EXPECT_EQ(messages(), (std::vector<std::string>{"Self-update applied, exiting for restart..."}));
}

TEST_F(WatchdogTest, BackOffOfAStoppedAgentWithTheDefaults) {
  // Every start request succeeds, but the agent never runs.
  agent().states = {state::stopped};
  run(1500);
  std::vector<std::string> expected_delays = {"10", "20", "40", "80", "160"};
  auto delays = field("Agent stopped, attempting restart", "delay_secs");
  ASSERT_GE(delays.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(delays.begin(), delays.begin() + 5), expected_delays);
  EXPECT_EQ(delays[5], "10") << "the series begins again after the pause";
  EXPECT_EQ(field("Agent stopped, attempting restart", "attempt").at(4), "5");
  EXPECT_EQ(field("Agent stopped, attempting restart", "max").at(0), "5");
  EXPECT_EQ(field("Max restart attempts reached, backing off", "failures").at(0), "5");
  EXPECT_EQ(field("Agent restart didn't reach Running state", "failures").at(4), "5");

  // The sleeps of the loop itself: the delay, each back-off, the 30-second waits in 2-second
  // polls, the pause of 300 and the cycle waits.
  auto sleeps = scheduler.sleeps();
  std::vector<talo::Clock::duration> head(sleeps.begin(), sleeps.begin() + 18);
  std::vector<talo::Clock::duration> expected{60s, 10s};
  for (int i = 0; i < 15; ++i) expected.push_back(2s);
  expected.push_back(30s);
  EXPECT_EQ(head, expected);
  EXPECT_NE(std::find(sleeps.begin(), sleeps.end(), 300s), sleeps.end());
}

TEST_F(WatchdogTest, RestartOutcomes) {
  struct Case {
    const char* name;
    std::function<void(WatchdogTest&)> arrange;
    std::vector<std::string> messages;  // of the first cycle, after "Agent health check"
  };
  std::vector<Case> cases = {
      {"start runs",
       [](WatchdogTest& t) { t.agent().states_after_start = std::deque<std::uint32_t>{4}; },
       {"Agent stopped, attempting restart", "Agent restarted successfully"}},
      {"start fails",
       [](WatchdogTest& t) { t.agent().start_error = talo_test::access_denied(); },
       {"Agent stopped, attempting restart", "Failed to start agent"}},
      {"never runs",
       [](WatchdogTest&) {},
       {"Agent stopped, attempting restart", "Agent restart didn't reach Running state"}},
      {"no attempts allowed",
       [](WatchdogTest& t) { t.config.updater.max_restart_attempts = 0; },
       {"Max restart attempts reached, backing off"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scm = talo_test::FakeServiceManager{};
    agent().states = {state::stopped};
    agent().process_id = kAgentPid;
    config = UpdaterConfig{};
    config.update.auto_check_enabled = false;
    config.updater.self_update_enabled = false;
    sink.clear();
    c.arrange(*this);
    run(61);
    auto all = messages();
    ASSERT_GE(all.size(), 2u);
    std::vector<std::string> cycle(all.begin() + 2, all.end() - 1);
    EXPECT_EQ(cycle, c.messages);
  }
  EXPECT_EQ(field("Max restart attempts reached, backing off", "max"),
            (std::vector<std::string>{"0"}));
  // With no attempts allowed the agent is never started, and the pause is the cap.
  EXPECT_TRUE(scm.calls_of(talo_test::ScOp::Start).empty());
  auto sleeps = scheduler.sleeps();
  EXPECT_NE(std::find(sleeps.begin(), sleeps.end(), 300s), sleeps.end());
}

TEST_F(WatchdogTest, BaseAboveTheCapGivesTheCapEveryTime) {
  agent().states = {state::stopped};
  config.updater.restart_base_delay_secs = 500;
  config.updater.restart_max_delay_secs = 40;
  config.updater.max_restart_attempts = 3;
  run(400);
  auto delays = field("Agent stopped, attempting restart", "delay_secs");
  ASSERT_GE(delays.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(delays.begin(), delays.begin() + 3),
            (std::vector<std::string>{"40", "40", "40"}));
}

TEST_F(WatchdogTest, ARunningAgentResetsTheAttemptCount) {
  // Stopped twice (two failed attempts), then running, then stopped again: the series starts
  // again at the base delay.
  agent().states = {state::stopped};
  agent().start_error = talo_test::access_denied();
  int queries_before_run = 0;
  agent().on_query = [&] {
    ++queries_before_run;
    auto& a = agent();
    if (queries_before_run == 3) a.states = {state::running, state::stopped};
  };
  run(250);
  auto delays = field("Agent stopped, attempting restart", "delay_secs");
  ASSERT_GE(delays.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(delays.begin(), delays.begin() + 3),
            (std::vector<std::string>{"10", "20", "10"}));
  EXPECT_EQ(field("Failed to start agent", "error").at(0), "Failed to start TaloAgent service")
      << "the outermost message only";
}

TEST_F(WatchdogTest, TunnelWatch) {
  struct Case {
    const char* name;
    std::deque<Reply> replies;
    std::uint64_t threshold;
    std::vector<std::string> elapsed;       // "Tunnel disconnected" elapsed_secs
    std::vector<std::string> restarted_at;  // "Tunnel down too long" down_secs
    std::size_t reconnects;
  };
  const Case cases[] = {
      {"threshold reached", {Reply::Disconnected}, 60, {"0", "30", "60", "0", "30"}, {"60"}, 0},
      {"reconnect before the threshold",
       {Reply::Disconnected, Reply::Connected, Reply::Disconnected, Reply::Connected},
       60,
       {"0", "0"},
       {},
       2},
      {"failed queries keep counting",
       {Reply::Disconnected, Reply::OpenFails, Reply::Hangs, Reply::Disconnected, Reply::Connected},
       90,
       {"0", "95"},
       {"95"},
       0},
      {"threshold zero", {Reply::Disconnected, Reply::Connected}, 0, {"0"}, {"0"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scm = talo_test::FakeServiceManager{};
    agent().states = {state::running};
    agent().process_id = kAgentPid;
    agent().states_after_stop = std::deque<std::uint32_t>{state::stopped};
    agent().states_after_start = std::deque<std::uint32_t>{state::running};
    pipes.script = c.replies;
    config = UpdaterConfig{};
    config.update.auto_check_enabled = false;
    config.updater.tunnel_down_restart_secs = c.threshold;
    sink.clear();
    run(60 + 30 * 4 + 10);
    EXPECT_EQ(field("Tunnel disconnected", "elapsed_secs"), c.elapsed);
    EXPECT_EQ(field("Tunnel down too long, restarting agent", "down_secs"), c.restarted_at);
    EXPECT_EQ(events("Tunnel reconnected").size(), c.reconnects);
    EXPECT_EQ(scm.calls_of(talo_test::ScOp::Start).size(), c.restarted_at.size());
  }
  EXPECT_EQ(field("Tunnel down too long, restarting agent", "threshold"),
            (std::vector<std::string>{"0"}));
}

// A pipe served by another process is refused at every cycle, and that is logged once while
// the same process serves it; after an accepted reply in between, once again.
TEST_F(WatchdogTest, ARefusedPipeServerIsLoggedOncePerServer) {
  pipes.script = {Reply::Foreign, Reply::Foreign, Reply::Foreign, Reply::Disconnected,
                  Reply::Foreign};
  config.update.auto_check_enabled = false;
  run(60 + 30 * 4 + 10);
  EXPECT_EQ(pipes.connections, 5);
  const auto refused = talo_test::EventsOf{"talo_updater::ipc_client"}(
      Level::Warn, "Agent pipe is served by another process than the TaloAgent service",
      {{"server_pid", std::to_string(kAgentPid + 1)}, {"agent_pid", std::to_string(kAgentPid)}});
  std::vector<Event> warnings;
  for (const auto& e : sink.events_of("talo_updater::ipc_client")) {
    if (e.level == Level::Warn) warnings.push_back(e);
  }
  EXPECT_EQ(warnings, (std::vector<Event>{refused, refused}));
  // The refused replies were not taken for the tunnel's state.
  EXPECT_EQ(field("Tunnel disconnected", "elapsed_secs"), (std::vector<std::string>{"0"}));
}

TEST_F(WatchdogTest, AFailedTunnelRestartIsLoggedAndTheDownTimeCleared) {
  // The stop does not take (the agent stays running for 15 s of polls), then the start fails.
  agent().states = {state::running};
  agent().start_error = talo_test::access_denied();
  pipes.script = {Reply::Disconnected};
  config.updater.tunnel_down_restart_secs = 0;
  run(140);
  EXPECT_EQ(events("Failed to restart agent for tunnel recovery").size(), 2u);
  EXPECT_EQ(field("Tunnel disconnected", "elapsed_secs"), (std::vector<std::string>{"0", "0"}));
}

TEST_F(WatchdogTest, OtherStatesAreLeftAlone) {
  struct Case {
    std::uint32_t scm_state;  // 0: not installed
    std::string message;
    Level level;
  };
  const Case cases[] = {
      {state::start_pending, "Agent in transition, waiting", Level::Debug},
      {state::stop_pending, "Agent in transition, waiting", Level::Debug},
      {0, "TaloAgent not installed, skipping restart", Level::Debug},
      {state::paused, "Cannot determine agent state, skipping this cycle", Level::Warn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    scm = talo_test::FakeServiceManager{};
    if (c.scm_state != 0) scm.add_service("TaloAgent", {c.scm_state});
    sink.clear();
    steps.stagings.clear();
    run(61);
    auto found = events(c.message);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].level, c.level);
    EXPECT_TRUE(scm.calls_of(talo_test::ScOp::Start).empty());
    EXPECT_TRUE(scm.calls_of(talo_test::ScOp::Stop).empty());
    EXPECT_EQ(steps.stagings.size(), 1u) << "the rest of the cycle runs";
    EXPECT_EQ(pipes.connections, 0);
  }
}

TEST_F(WatchdogTest, Gates) {
  struct Case {
    const char* name;
    bool watchdog, auto_check, auto_apply, self_update;
    bool health, update, staging;
  };
  const Case cases[] = {
      {"all on", true, true, true, true, true, true, true},
      {"watchdog off", false, true, true, true, false, true, true},
      {"auto_apply off", true, true, false, true, true, false, true},
      {"auto_check off", true, false, true, true, true, false, true},
      {"self-update off", true, true, true, false, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scm = talo_test::FakeServiceManager{};
    agent();
    config = UpdaterConfig{};
    config.updater.watchdog_enabled = c.watchdog;
    config.update.auto_check_enabled = c.auto_check;
    config.updater.auto_apply = c.auto_apply;
    config.updater.self_update_enabled = c.self_update;
    steps.reset();
    sink.clear();
    run(61);
    EXPECT_EQ(!events("Agent health check").empty(), c.health);
    EXPECT_EQ(!scm.calls.empty(), c.health);
    EXPECT_EQ(steps.update_checks.size(), c.update ? 1u : 0u);
    EXPECT_EQ(steps.stagings.size(), c.staging ? 1u : 0u);
    EXPECT_EQ(steps.cleanups.size(), 1u) << "no key gates the clean-up";
    EXPECT_EQ(field("Watchdog loop starting", "update_check").at(0),
              c.auto_check ? "true" : "false");
  }
}

TEST_F(WatchdogTest, SchedulesRunFromTheEndOfTheirStep) {
  struct Case {
    const char* name;
    std::uint64_t interval_secs;
    std::optional<std::uint64_t> hours;  // none: no update checks
    std::chrono::seconds update_takes, cleanup_takes;
    std::int64_t stop_at;
    std::vector<std::int64_t> checks, cleanups;
  };
  const Case cases[] = {
      // Each update check takes 100 s; the next is due an hour after the previous one ended.
      // The clean-up follows the update step within the cycle.
      {"hourly", 30, 1, 100s, 0s, 60 + 7500, {60, 160 + 3600, 3860 + 3600}, {160}},
      {"every cycle", 30, 0, 0s, 0s, 60 + 95, {60, 90, 120, 150}, {60}},
      {"cycles back to back", 0, 0, 5s, 0s, 60 + 16, {60, 65, 70, 75}, {65}},
      {"daily clean-up", 3600, {}, 0s, 0s, 60 + 3600 * 49, {}, {60, 60 + 86400, 60 + 2 * 86400}},
      // The first clean-up ends at 5060; cycles start at 5060 + 7000 k. Due from 91460 on: at
      // 96060 (counted from the step's start it would have been 89060).
      {"long clean-up", 7000, {}, 0s, 5000s, 100000, {}, {60, 96060}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config = UpdaterConfig{};
    config.updater.watchdog_enabled = false;
    config.updater.health_check_interval_secs = c.interval_secs;
    config.update.auto_check_enabled = c.hours.has_value();
    config.update.check_interval_hours = c.hours.value_or(1);
    steps.reset();
    steps.update_takes = c.update_takes;
    steps.cleanup_takes = c.cleanup_takes;
    sink.clear();
    run(c.stop_at);
    EXPECT_EQ(steps.update_checks, c.checks);
    EXPECT_EQ(steps.cleanups, c.cleanups);
  }
}

TEST_F(WatchdogTest, UpdateOutcomes) {
  config.updater.watchdog_enabled = false;
  config.update.check_interval_hours = 0;
  steps.updates = {talo::fail("GitHub API returned 403 Forbidden: {}"), true, false};
  agent().states = {state::stopped};
  run(60 + 30 + 60 + 30 + 10);
  EXPECT_EQ(field("Update check failed", "error"),
            (std::vector<std::string>{"GitHub API returned 403 Forbidden: {}"}));
  EXPECT_EQ(events("Update applied, resetting watchdog state").size(), 1u);
  EXPECT_GE(events("No update available").size(), 1u);
  EXPECT_EQ(events("No update available")[0].level, Level::Debug);
  // After the applied update the loop waited 60 seconds (30 polls) for the agent.
  EXPECT_EQ(steps.update_checks, (std::vector<std::int64_t>{60, 90, 180}));
}

TEST_F(WatchdogTest, AnAppliedUpdateResetsTheRestartCount) {
  // The agent stays stopped and every start request fails; the update of the second cycle is
  // applied, so the third cycle's restart begins the series again at the base delay.
  agent().states = {state::stopped};
  agent().start_error = talo_test::access_denied();
  config.update.check_interval_hours = 0;
  config.updater.self_update_enabled = false;
  steps.updates = {false, true, false};
  run(60 + 10 + 30 + 20 + 60 + 30 + 15);
  EXPECT_EQ(events("Update applied, resetting watchdog state").size(), 1u);
  EXPECT_EQ(field("Agent stopped, attempting restart", "delay_secs"),
            (std::vector<std::string>{"10", "20", "10"}));
  EXPECT_EQ(field("Agent stopped, attempting restart", "attempt"),
            (std::vector<std::string>{"1", "2", "1"}));
}

TEST_F(WatchdogTest, AnAppliedUpdateClearsTheTunnelDownTime) {
  // The tunnel stays down; the update applied in the first cycle starts its count again.
  pipes.script = {Reply::Disconnected};
  config.updater.tunnel_down_restart_secs = 1000;
  config.update.check_interval_hours = 0;
  config.updater.self_update_enabled = false;
  steps.updates = {true, false};
  run(60 + 30 * 2 + 10);
  EXPECT_EQ(events("Update applied, resetting watchdog state").size(), 1u);
  EXPECT_EQ(field("Tunnel disconnected", "elapsed_secs"),
            (std::vector<std::string>{"0", "0", "30"}));
}

TEST_F(WatchdogTest, ASuccessfulRestartOfAStoppedAgentClearsTheTunnelDownTime) {
  // Running with the tunnel down in the first cycle (60 s), stopped in the second (90 s) and
  // started again after the 10-second delay, running with the tunnel still down in the third
  // (130 s): the down time counts from the third cycle, not from the first.
  agent().on_query = [this] {
    const auto at = scheduler.elapsed();
    agent().states = {at >= 85s && at < 100s ? state::stopped : state::running};
  };
  pipes.script = {Reply::Disconnected};
  config.updater.tunnel_down_restart_secs = 1000;
  config.update.auto_check_enabled = false;
  config.updater.self_update_enabled = false;
  run(135);
  EXPECT_EQ(events("Agent restarted successfully").size(), 1u);
  EXPECT_EQ(field("Tunnel disconnected", "elapsed_secs"), (std::vector<std::string>{"0", "0"}));
  EXPECT_TRUE(events("Tunnel down too long, restarting agent").empty());
}

TEST_F(WatchdogTest, AttemptCountsPastTheWidthOfThePowerKeepTheCap) {
  // Every start request succeeds but the agent never runs: 70 failed attempts in a row.
  agent().states = {state::stopped};
  config.update.auto_check_enabled = false;
  config.updater.self_update_enabled = false;
  config.updater.max_restart_attempts = 70;
  run(70 * (300 + 30 + 30) + 60);
  auto delays = field("Agent stopped, attempting restart", "delay_secs");
  auto attempts = field("Agent stopped, attempting restart", "attempt");
  ASSERT_GE(delays.size(), 70u);
  EXPECT_EQ(attempts[64], "65");
  EXPECT_EQ(attempts[69], "70");
  EXPECT_EQ(std::vector<std::string>(delays.begin() + 5, delays.begin() + 70),
            std::vector<std::string>(65, "300"));
}

}  // namespace
}  // namespace talo_updater
