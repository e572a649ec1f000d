/*
 * Tests the shutdown signal, made as a sender and receiver pair, and its use by the watchdog loop.
 * Senders can be copied, and a send fails once the receiver is gone. The receiver's changed()
 * completes with true for a send not yet marked seen, or with false once the last sender is
 * destroyed. mark_seen() takes the change, so the next wait needs another one. The tests drive
 * these waits on an io_context, race them against clock sleeps with the awaitable || operator, and
 * stop the watchdog loop with a signal sent before it starts.
 */
#include "updater/src/watchdog/shutdown_signal.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <variant>

#include "common/log.hpp"
#include "common/system/system.hpp"
#include "tests/support/capturing_sink.hpp"
#include "tests/support/idle_watchdog_steps.hpp"
#include "tests/support/no_pipe_connector.hpp"
#include "tests/support/stalling_clock.hpp"
#include "tests/support/virtual_scheduler.hpp"
#include "updater/src/watchdog/watchdog.hpp"

namespace talo_updater {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Spawns `task` on `io`, records its result in `out`, and rethrows what escaped it.
template <class T>
void spawn(asio::io_context& io, asio::awaitable<T> task, std::optional<T>& out) {
  // The handler holds `out` by reference, so `out` must outlive the run of `io`. An exception
  // rethrown here leaves through io.run() into the test.
  asio::co_spawn(io, std::move(task), [&out](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out = std::move(value);
  });
}

// Runs `io` until `done` holds, for at most 10 seconds of real time.
template <class Done>
bool run_until(asio::io_context& io, Done done) {
  // The real-time cap turns a lost wake-up into a test failure instead of a hang.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    // run_for leaves `io` stopped once it runs out of work, so without restart a wake-up posted
    // later from another thread would never be run.
    io.restart();
    io.run_for(10ms);
  }
  // Checked again so that a condition reached on the last pass still counts.
  return done();
}

TEST(ShutdownSignal, ASendWithoutAReceiverFailsAndStoresNothing) {
  auto signal = ShutdownSignal::create();
  ShutdownSender other = signal.sender;
  { ShutdownReceiver gone = std::move(signal.receiver); }
  auto sent = other.send(true);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "the shutdown signal has no receiver");
  // The failed send stored nothing: the value is still false.
  EXPECT_FALSE(other.value());
}

TEST(ShutdownSignal, ASendIsSeenOnceAndReadUnderTheLock) {
  auto [sender, receiver] = ShutdownSignal::create();
  EXPECT_FALSE(receiver.value());
  ASSERT_TRUE(sender.send(true));
  EXPECT_TRUE(sender.value());

  asio::io_context io;
  std::optional<bool> first, second;
  // Sent before the wait began: the wait completes at once, and marks nothing.
  spawn(io, receiver.changed(), first);
  // run() returns because the wait completed at once, leaving no work.
  io.run();
  EXPECT_EQ(first, true);
  EXPECT_EQ(receiver.mark_seen(), true);
  // Seen now: the next wait needs another change, or the channel's end.
  spawn(io, receiver.changed(), second);
  io.restart();
  // poll() runs only ready handlers, so with nothing new sent the second wait stays pending.
  io.poll();
  EXPECT_FALSE(second);
  { ShutdownSender last = std::move(sender); }
  // Destroying the last sender ends the channel, which wakes the wait with false.
  ASSERT_TRUE(run_until(io, [&] { return second.has_value(); }));
  EXPECT_EQ(second, false);
}

TEST(ShutdownSignal, ClosingByTheLastSenderWakesTheReceiver) {
  auto signal = ShutdownSignal::create();
  ShutdownReceiver receiver = std::move(signal.receiver);
  std::optional<ShutdownSender> first = std::move(signal.sender);
  // A copy, so two senders exist and resetting `first` leaves one.
  std::optional<ShutdownSender> second = *first;

  asio::io_context io;
  std::optional<bool> woken;
  spawn(io, receiver.changed(), woken);
  io.poll();
  first.reset();
  io.restart();
  io.poll();
  EXPECT_FALSE(woken) << "a sender is left";
  EXPECT_FALSE(receiver.closed());

  // The last sender dies on another thread, so the wake-up must cross threads; run_until keeps
  // polling until it arrives.
  std::thread([&] { second.reset(); }).join();
  ASSERT_TRUE(run_until(io, [&] { return woken.has_value(); }));
  EXPECT_EQ(woken, false);
  EXPECT_TRUE(receiver.closed());
}

TEST(ShutdownSignal, TwoSendsFromAnotherThreadAreTwoWakeUps) {
  auto [sender, receiver] = ShutdownSignal::create();
  std::atomic<int> wake_ups = 0;
  auto watch = [](ShutdownReceiver& r, std::atomic<int>& count) -> asio::awaitable<bool> {
    for (int i = 0; i < 2; ++i) {
      const bool changed = co_await r.changed();
      if (!changed) co_return false;
      if (r.mark_seen()) ++count;
    }
    co_return true;
  };
  asio::io_context io;
  std::optional<bool> done;
  spawn(io, watch(receiver, wake_ups), done);
  std::thread controller([&] {
    ASSERT_TRUE(sender.send(true));
    // The second send waits, for up to 1000 × 5 ms, until the first wake-up has been counted.
    for (int i = 0; i < 1000 && wake_ups == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(sender.send(true));
  });
  bool finished = run_until(io, [&] { return done.has_value(); });
  // Joined before asserting, since destroying a joinable std::thread terminates the program.
  controller.join();
  ASSERT_TRUE(finished);
  EXPECT_EQ(done, true);
  EXPECT_EQ(wake_ups, 2);
}

TEST(ShutdownSignal, AWaitThatLosesARaceIsCancelledCleanly) {
  auto [sender, receiver] = ShutdownSignal::create();
  asio::io_context io;

  // The timer wins: the wait for a change is cancelled, and io.run() ends since nothing of
  // it is left pending.
  std::optional<std::size_t> winner;
  auto race = [](ShutdownReceiver& r) -> asio::awaitable<std::size_t> {
    // Index 0 is the change and 1 is the sleep. Nothing is sent here, so the 20 ms real sleep
    // wins.
    auto outcome = co_await (r.changed() || talo::system_clock().sleep(20ms));
    co_return outcome.index();
  };
  spawn(io, race(receiver), winner);
  io.run();
  EXPECT_EQ(winner, 1u);

  // The change wins: the stalled sleep is cancelled; a later send still wakes a new wait.
  talo_test::StallingClock stalling;
  auto race_stalled = [](ShutdownReceiver& r, talo::Clock& c) -> asio::awaitable<std::size_t> {
    auto outcome = co_await (r.changed() || c.sleep(60s));
    co_return outcome.index();
  };
  winner.reset();
  spawn(io, race_stalled(receiver, stalling), winner);
  io.restart();
  io.poll();
  // Waits until the stalled sleep has begun, so the send races a sleep that is really pending.
  ASSERT_TRUE(stalling.await_stalls(1));
  std::thread([&] { ASSERT_TRUE(sender.send(true)); }).join();
  ASSERT_TRUE(run_until(io, [&] { return winner.has_value(); }));
  EXPECT_EQ(winner, 0u);
  io.restart();
  io.run();
  // The losing sleep was cancelled once, not left running.
  EXPECT_EQ(stalling.cancelled(), 1u);
  // The change that won the race was never marked, so it is still there to take.
  EXPECT_TRUE(receiver.mark_seen());
}

TEST(ShutdownSignal, AChangeIsSeenUntilMarkedSeen) {
  // A wait that completes on a change marks nothing seen: the loop's waits that lose or win a
  // race without reading the value leave the change for the next wait.
  auto [sender, receiver] = ShutdownSignal::create();
  ASSERT_TRUE(sender.send(true));
  talo_test::VirtualScheduler scheduler;
  auto race = [](ShutdownReceiver& r, talo::Clock& c) -> asio::awaitable<std::size_t> {
    // The order is reversed here: the sleep is index 0 and the change is index 1.
    auto outcome = co_await (c.sleep(30s) || r.changed());
    co_return outcome.index();
  };
  EXPECT_EQ(talo_test::run_virtual(scheduler, race(receiver, scheduler)), 1u);
  // No virtual time passed, because the pending change ended the race before the 30 s sleep.
  EXPECT_EQ(scheduler.elapsed(), 0s);
  EXPECT_TRUE(talo_test::run_virtual(scheduler, receiver.changed()))
      << "the change is still there to be seen";
  EXPECT_TRUE(receiver.mark_seen());
  // Once the change is marked seen, only the sleep can finish, which advances virtual time by 30
  // s.
  EXPECT_EQ(talo_test::run_virtual(scheduler, race(receiver, scheduler)), 0u);
  EXPECT_EQ(scheduler.elapsed(), 30s);
}

// The watchdog loop with a clock whose sleeps only a signal can end.
class ShutdownBeforeTheLoop : public testing::Test {
 protected:
  // An ASSERT in SetUp stops the test when the sink cannot be installed.
  void SetUp() override { ASSERT_TRUE(talo::log::install_sink(&sink_)); }
  void TearDown() override { talo::log::remove_sink(&sink_); }

  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& e : sink_.events()) out.push_back(e.message);
    return out;
  }

  talo_test::CapturingSink sink_;
};

TEST_F(ShutdownBeforeTheLoop, EndsTheStartupDelayAtOnce) {
  auto [sender, receiver] = ShutdownSignal::create();
  ASSERT_TRUE(sender.send(true));

  talo_test::StallingClock clock;
  talo_test::NoPipeConnector pipes;
  // Any connect fails; the loop must end before it ever asks for the service manager.
  struct NoServices final : talo::ServiceManager {
    talo::Result<std::unique_ptr<talo::ScManager>> connect(std::uint32_t) override {
      return talo::fail("no services here");
    }
  } services;
  talo_test::IdleWatchdogSteps steps;
  WatchdogPlatform platform{.services = services, .pipes = pipes, .clock = clock, .steps = steps};
  UpdaterConfig config;
  asio::io_context io;
  bool returned = false;
  asio::co_spawn(io, run_watchdog(config, "C:\\Talo", std::move(receiver), platform),
                 [&](std::exception_ptr e) {
                   if (e) std::rethrow_exception(e);
                   returned = true;
                 });
  io.run();
  EXPECT_TRUE(returned);
  EXPECT_EQ(messages(),
            (std::vector<std::string>{"Watchdog loop starting", "Shutdown during startup delay"}));
  // The only sleep asked for was the 60 s startup delay, which the earlier send cut short.
  EXPECT_EQ(clock.sleeps(), std::vector<talo::Clock::duration>{60s});
  EXPECT_EQ(clock.cancelled(), 1u) << "the delay's sleep was cancelled, not left running";
}

}  // namespace
}  // namespace talo_updater
