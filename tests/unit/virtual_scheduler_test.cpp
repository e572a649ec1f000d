/*
 * Tests VirtualScheduler, a clock whose sleeps and scheduled actions finish in virtual time,
 * together with run_virtual, which drives one coroutine to its end on the scheduler's context and
 * returns its result or rethrows. Each test starts coroutines that sleep, race or wait and records
 * marks stamped with the virtual elapsed time. It then compares those marks with the scheduler's
 * own log (sleeps, sleep_records), its pending counts and its now/elapsed. Several tests build a
 * fresh Scheduler per case so their timelines stay apart. The last tests pin down VirtualDeadlock
 * reports, the horizon limit and the refusal of sleeps made from another context.
 */
#include "tests/support/virtual_scheduler.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/run_task.hpp"

namespace talo_test {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Scheduler = VirtualScheduler;
using SleepEnd = VirtualScheduler::SleepEnd;
using duration = talo::Clock::duration;
// The scheduler's starting time point; absolute times in sleep records are checked as t0 plus an
// offset.
constexpr auto t0 = VirtualScheduler::start;

// What happened when, in virtual time since the start.
struct Mark {
  std::string what;
  duration at;
  friend bool operator==(const Mark&, const Mark&) = default;
  // Lets gtest print a mismatched mark readably, for example "b@1s", by converting the duration to
  // fractional seconds.
  friend std::ostream& operator<<(std::ostream& os, const Mark& m) {
    return os << m.what << "@" << std::chrono::duration<double>(m.at).count() << "s";
  }
};

class VirtualSchedulerTest : public ::testing::Test {
 protected:
  // Stamps the elapsed virtual time at the moment of the call, which can differ from the sleep's
  // deadline when time was advanced past it.
  void mark(std::string what) { marks.push_back({std::move(what), clock.elapsed()}); }

  // Sleeps `d`, then marks `what`.
  asio::awaitable<void> sleeper(duration d, std::string what) {
    co_await clock.sleep(d);
    mark(std::move(what));
  }

  // Waits on a real timer that never expires unless cancelled; throws when cancelled.
  asio::awaitable<void> forever() {
    // A real steady_timer set to time_point::max() never fires by itself, and the scheduler has no
    // sleep or action to move to for it, so only cancellation ends it.
    asio::steady_timer never(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::use_awaitable);
  }

  std::vector<Mark> marks;
  Scheduler clock;
};

TEST_F(VirtualSchedulerTest, SleepsCompleteInDeadlineOrderFirstComeFirstAmongEquals) {
  run_virtual(clock, [&]() -> asio::awaitable<void> {
    // "a" and "c" share the 3 s deadline; "a" asked first, so it must also finish first.
    co_await (sleeper(3s, "a") && sleeper(1s, "b") && sleeper(3s, "c") && sleeper(2s, "d"));
    mark("all");
  }());
  EXPECT_EQ(marks, (std::vector<Mark>{{"b", 1s}, {"d", 2s}, {"a", 3s}, {"c", 3s}, {"all", 3s}}));
  // sleeps() lists requested durations in call order (3, 1, 3, 2), not completion order.
  EXPECT_EQ(clock.sleeps(), (std::vector<duration>{3s, 1s, 3s, 2s}));
  EXPECT_EQ(clock.now(), t0 + 3s);
  EXPECT_EQ(clock.pending_sleeps(), 0u);
}

TEST_F(VirtualSchedulerTest, ConsecutiveSleepsAddUpAndRunsContinueTheTimeline) {
  // The second run starts where the first left off, so its 20 s sleep starts at t0+10s and ends at
  // t0+30s.
  run_virtual(clock, sleeper(10s, "first"));
  run_virtual(clock, sleeper(20s, "second"));
  EXPECT_EQ(marks, (std::vector<Mark>{{"first", 10s}, {"second", 30s}}));
  EXPECT_EQ(clock.sleep_records(),
            (std::vector<Scheduler::SleepRecord>{{10s, t0, SleepEnd::Elapsed, t0 + 10s},
                                                 {20s, t0 + 10s, SleepEnd::Elapsed, t0 + 30s}}));
}

TEST_F(VirtualSchedulerTest, RaceIsWonByTheEarlierDeadlineAndTheLoserLeaves) {
  // The operation finishes through a sleep of its own, before or after the time-out.
  struct Case {
    duration work;
    std::size_t winner;
    duration ends_at;
  } cases[] = {{2s, 0, 2s}, {4999ms, 0, 4999ms}, {7s, 1, 5s}, {1h, 1, 5s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::chrono::duration<double>(c.work).count());
    Scheduler s;
    auto operation = [&]() -> asio::awaitable<int> {
      co_await s.sleep(c.work);
      co_return 42;
    };
    auto result = run_virtual(s, [&]() -> asio::awaitable<std::variant<int, std::monostate>> {
      // operator|| yields a variant whose index says which side finished first; index 1 means the
      // 5 s time-out won.
      co_return co_await (operation() || s.sleep(5s));
    }());
    EXPECT_EQ(result.index(), c.winner);
    if (c.winner == 0) {
      EXPECT_EQ(std::get<0>(result), 42);
    }
    EXPECT_EQ(s.elapsed(), c.ends_at);
    // The loser's sleep was cancelled when the winner finished and is no longer pending.
    EXPECT_EQ(s.pending_sleeps(), 0u);
    // Records are in start order, so the operation's sleep is [0] and the time-out's is [1]; the
    // loser is whichever index did not win.
    auto records = s.sleep_records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[c.winner == 0 ? 1 : 0].end, SleepEnd::Cancelled);
    EXPECT_EQ(records[c.winner == 0 ? 1 : 0].ended, t0 + c.ends_at);
    EXPECT_EQ(records[c.winner].end, SleepEnd::Elapsed);
    // Time goes on from the race's end, not from the cancelled deadline.
    run_virtual(s, s.sleep(1s));
    EXPECT_EQ(s.elapsed(), c.ends_at + 1s);
  }
}

TEST_F(VirtualSchedulerTest, CancelledSleepAbortsAtOnceWithoutMovingTime) {
  asio::cancellation_signal signal;
  std::exception_ptr failure;
  bool done = false;
  // The completion handler gets the exception_ptr of the spawned sleep; the bound slot lets the
  // signal cancel it.
  asio::co_spawn(clock.context(), clock.sleep(10s),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                   failure = e;
                   done = true;
                 }));
  // after() schedules the cancellation relative to now, so it fires at elapsed 3 s, before the 10
  // s deadline.
  clock.after(3s, [&] { signal.emit(asio::cancellation_type::terminal); });
  clock.run_until([&] { return done; });
  ASSERT_TRUE(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  EXPECT_EQ(clock.elapsed(), 3s);
  EXPECT_EQ(clock.pending_sleeps(), 0u);
  EXPECT_EQ(clock.sleep_records(),
            (std::vector<Scheduler::SleepRecord>{{10s, t0, SleepEnd::Cancelled, t0 + 3s}}));
  // Nothing is left to move time to.
  EXPECT_THROW(clock.run_until([] { return false; }), VirtualDeadlock);
  // A failed run_until leaves time where it was.
  EXPECT_EQ(clock.elapsed(), 3s);
}

TEST_F(VirtualSchedulerTest, ZeroAndNegativeSleepsYieldWithoutMovingTime) {
  // Both zero and negative durations are treated as a yield, and -5 s is logged as requested.
  for (duration d : {duration::zero(), duration(-5s)}) {
    SCOPED_TRACE(d.count());
    marks.clear();
    run_virtual(clock, [&]() -> asio::awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      // The inner post is queued after the sleep began; seeing it marked before "slept" shows the
      // sleep waits until the queue is empty, not just past handlers already queued.
      asio::post(executor, [&, executor] {
        mark("ready");
        asio::post(executor, [&] { mark("posted by it"); });
      });
      co_await clock.sleep(d);
      mark("slept");
    }());
    // The sleep ended only once nothing else could run.
    EXPECT_EQ(marks, (std::vector<Mark>{{"ready", 0s}, {"posted by it", 0s}, {"slept", 0s}}));
  }
  EXPECT_EQ(clock.sleeps(), (std::vector<duration>{0s, -5s}));
  EXPECT_EQ(clock.elapsed(), 0s);
}

TEST_F(VirtualSchedulerTest, EndlessSleepDoesNotOverflowTheDeadline) {
  auto result = run_virtual(clock, [&]() -> asio::awaitable<std::variant<std::monostate, int>> {
    // duration::max() added to the current time would overflow; the endless sleep must simply lose
    // the race to the 1 s one.
    co_return co_await (clock.sleep(duration::max()) || [&]() -> asio::awaitable<int> {
      co_await clock.sleep(1s);
      co_return 1;
    }());
  }());
  EXPECT_EQ(result.index(), 1u);
  EXPECT_EQ(clock.elapsed(), 1s);
}

TEST_F(VirtualSchedulerTest, ActionsRunWhenTimeReachesThemInDeadlineOrder) {
  // A task waiting for a signal that only an action gives: time moves to the action although
  // no sleep is pending.
  asio::steady_timer shutdown(clock.context(), asio::steady_timer::time_point::max());
  // at() takes an absolute time point, unlike after(), which is relative to now.
  clock.at(t0 + 30s, [&] {
    mark("shutdown");
    shutdown.cancel();
  });
  clock.after(5s, [&] { mark("action at 5"); });
  run_virtual(clock, [&]() -> asio::awaitable<void> {
    co_await (sleeper(5s, "sleep to 5") && sleeper(10s, "sleep to 10"));
    std::error_code ec;
    // redirect_error keeps the operation_aborted from shutdown.cancel() in ec instead of throwing,
    // so "stopped" gets marked.
    co_await shutdown.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    mark("stopped");
  }());
  // The action scheduled at 5 s before the sleep began runs first; each runs at its instant.
  EXPECT_EQ(marks, (std::vector<Mark>{{"action at 5", 5s},
                                      {"sleep to 5", 5s},
                                      {"sleep to 10", 10s},
                                      {"shutdown", 30s},
                                      {"stopped", 30s}}));
  EXPECT_EQ(clock.pending_actions(), 0u);
}

TEST_F(VirtualSchedulerTest, ActionsCanScheduleAndAdvance) {
  // Time spent by work (advance) makes a pending sleep end late, never early; an action due
  // in the past runs at the next idle point, in deadline order, without moving time back.
  clock.after(2s, [&] {
    mark("work starts");
    // Trace: the action runs at 2 s and advance(5s) moves time to 7 s, past the sleep's 3 s
    // deadline. The t0 action, being due before 3 s, runs first, and both finish at 7 s.
    clock.advance(5s);
    clock.at(t0, [&] { mark("overdue action"); });
  });
  run_virtual(clock, sleeper(3s, "slept 3"));
  EXPECT_EQ(marks,
            (std::vector<Mark>{{"work starts", 2s}, {"overdue action", 7s}, {"slept 3", 7s}}));
}

TEST_F(VirtualSchedulerTest, RunVirtualReturnsTheResultOrRethrows) {
  EXPECT_EQ(run_virtual(clock,
                        [&]() -> asio::awaitable<std::string> {
                          co_await clock.sleep(1s);
                          co_return "done";
                        }()),
            "done");
  EXPECT_THROW(run_virtual(clock,
                           [&]() -> asio::awaitable<int> {
                             co_await clock.sleep(1s);
                             throw std::runtime_error("task failed");
                           }()),
               std::runtime_error);
  // The failing task still spent its 1 s, so the two runs add up to 2 s.
  EXPECT_EQ(clock.elapsed(), 2s);
}

TEST_F(VirtualSchedulerTest, DeadlockIsReportedNotWaitedFor) {
  // The task waits for something no sleep or action will bring.
  try {
    run_virtual(clock, [&]() -> asio::awaitable<void> {
      co_await clock.sleep(2s);
      co_await forever();
    }());
    ADD_FAILURE() << "no deadlock reported";
  } catch (const VirtualDeadlock& e) {
    // The message includes the elapsed time at which progress stopped, here after the 2 s sleep.
    EXPECT_EQ(std::string(e.what()),
              "virtual-time deadlock at t+2s: the task has not finished, no handler is ready and "
              "no sleep or action is pending");
  }
  EXPECT_EQ(clock.elapsed(), 2s);
}

TEST_F(VirtualSchedulerTest, LoopPastTheHorizonIsReported) {
  // With a 1 h horizon, six 10-minute sleeps reach exactly 1 h; the seventh would pass it and is
  // reported as VirtualDeadlock instead.
  clock.set_horizon(1h);
  int rounds = 0;
  EXPECT_THROW(run_virtual(clock,
                           [&]() -> asio::awaitable<void> {
                             for (;;) {
                               co_await clock.sleep(10min);
                               ++rounds;
                             }
                           }()),
               VirtualDeadlock);
  EXPECT_EQ(rounds, 6);
  EXPECT_EQ(clock.elapsed(), 1h);
}

TEST_F(VirtualSchedulerTest, SleepOnAnotherContextIsRefused) {
  // run_task runs on its own context, not the clock's, so the sleep must throw and record nothing.
  EXPECT_THROW(run_task([&]() -> asio::awaitable<int> {
                 co_await clock.sleep(1s);
                 co_return 0;
               }()),
               std::logic_error);
  EXPECT_TRUE(clock.sleeps().empty());
}

}  // namespace
}  // namespace talo_test
