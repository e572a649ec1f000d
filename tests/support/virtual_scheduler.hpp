// A talo::Clock in virtual time for tests, with the io_context it drives: virtual time stands
// still while any handler is ready and moves only when nothing else can run, straight to the
// earliest pending sleep or scheduled action.
#pragma once

#include <fmt/format.h>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/execution/context.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/clock.hpp"

namespace talo_test {

// Thrown by the driver when the task it runs can never finish: no handler is ready and no sleep
// or action is pending, or the next one lies beyond the scheduler's horizon.
class VirtualDeadlock : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Owns one io_context and runs it on the calling thread. Sleeps wait in a set ordered by
// deadline (first come first among equal deadlines); a sleep honours Asio per-operation
// cancellation of any type (as `||` of awaitable_operators sends to its loser) by completing
// with operation_aborted at once and leaving the set, so time never moves to it.
//
// Single-threaded: every coroutine that sleeps on it must run on context(); the queries and
// records may be read from any thread. Destroys the coroutines still waiting at its own
// destruction: declare it after the objects they use.
class VirtualScheduler final : public talo::Clock {
 public:
  // The virtual now at construction: a fixed point well away from the clock's epoch.
  static constexpr time_point start = time_point{} + std::chrono::hours(24 * 365);

  enum class SleepEnd { Pending, Elapsed, Cancelled };

  // One sleep, from its call to its end.
  struct SleepRecord {
    duration length;  // as asked for
    time_point began;
    SleepEnd end = SleepEnd::Pending;
    time_point ended{};  // when it elapsed or was cancelled
    friend bool operator==(const SleepRecord&, const SleepRecord&) = default;
  };

  VirtualScheduler() = default;
  VirtualScheduler(const VirtualScheduler&) = delete;
  VirtualScheduler& operator=(const VirtualScheduler&) = delete;

  // Returns the io_context that run_until() and run_virtual() drive.
  asio::io_context& context() { return io_; }
  asio::io_context::executor_type get_executor() { return io_.get_executor(); }

  time_point now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  // Completes when virtual time reaches now() + d (for d <= 0 at the next idle point, without
  // moving time), or with operation_aborted at once when cancelled. Throws std::logic_error
  // when awaited on another io_context than context().
  asio::awaitable<void> sleep(duration d) override {
    auto executor = co_await asio::this_coro::executor;
    if (&asio::query(executor, asio::execution::context) !=
        static_cast<asio::execution_context*>(&io_)) {
      throw std::logic_error("VirtualScheduler::sleep awaited outside the scheduler's context");
    }
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::error_code)>(
        [this, d](auto handler) { begin_sleep(d, std::move(handler)); }, asio::use_awaitable);
  }

  // Returns the virtual time passed since construction.
  duration elapsed() const { return now() - start; }

  // Moves the virtual now forward by `d` without a sleep (time that work took). Sleeps and
  // actions now due complete at the next idle point, in deadline order, at the new now.
  void advance(duration d) {
    if (d <= duration::zero()) return;
    std::lock_guard lock(mutex_);
    now_ = add(now_, d);
  }

  // Posts `action` to context() when virtual time reaches `when` (at the next idle point when
  // `when` has passed), in deadline order with the sleeps. Time moves to it like to a sleep.
  void at(time_point when, std::function<void()> action) {
    std::lock_guard lock(mutex_);
    pending_.emplace(Key{when, next_seq_++}, Entry{nullptr, std::move(action), 0});
  }
  // Schedules `action` at now() + d.
  void after(duration d, std::function<void()> action) {
    at(add(now(), std::max(d, duration::zero())), std::move(action));
  }

  // Returns the length of every sleep begun so far, in call order (cancelled ones included).
  std::vector<duration> sleeps() const {
    std::lock_guard lock(mutex_);
    std::vector<duration> out;
    out.reserve(records_.size());
    for (const auto& r : records_) out.push_back(r.length);
    return out;
  }
  // Returns every sleep begun so far with its end, in call order.
  std::vector<SleepRecord> sleep_records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  // Returns the number of sleeps waiting for their deadline.
  std::size_t pending_sleeps() const { return count_pending(true); }
  // Returns the number of scheduled actions not yet posted.
  std::size_t pending_actions() const { return count_pending(false); }

  // Sets how far past `start` the driver may move time before it gives up (default one year),
  // so that a loop that never ends fails instead of running on in virtual time.
  void set_horizon(duration horizon) {
    std::lock_guard lock(mutex_);
    horizon_ = horizon;
  }

  // Runs context() on the calling thread until `done()` holds at an idle point: runs every
  // ready handler, then, while `done()` is false, moves time to the earliest pending deadline,
  // completes every sleep and posts every action due then, and repeats. Throws VirtualDeadlock
  // when nothing is pending (or only beyond the horizon) while `done()` is false; rethrows what
  // a handler throws.
  void run_until(const std::function<bool()>& done) {
    for (;;) {
      run_ready();
      if (done()) return;
      fire_next();
    }
  }

 private:
  // A pending sleep's completion handler, of whatever type the awaiting coroutine gave.
  struct Waiter {
    virtual ~Waiter() = default;
    // Posts the handler with `ec` to its executor.
    virtual void complete(std::error_code ec) = 0;
  };
  template <class Handler>
  struct WaiterOf final : Waiter {
    WaiterOf(Handler h, asio::io_context::executor_type fallback)
        : handler(std::move(h)), executor(asio::get_associated_executor(handler, fallback)) {}
    void complete(std::error_code ec) override {
      asio::post(executor, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
    }
    Handler handler;
    asio::associated_executor_t<Handler, asio::io_context::executor_type> executor;
  };

  // Deadline, then call order.
  using Key = std::pair<time_point, std::uint64_t>;
  // Either a sleep (waiter and the index of its record) or an action.
  struct Entry {
    std::unique_ptr<Waiter> waiter;
    std::function<void()> action;
    std::size_t record;
  };

  static time_point add(time_point t, duration d) {
    return d >= time_point::max() - t ? time_point::max() : t + d;
  }

  template <class Handler>
  void begin_sleep(duration d, Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    Key key;
    {
      std::lock_guard lock(mutex_);
      key = Key{add(now_, std::max(d, duration::zero())), next_seq_++};
      records_.push_back(SleepRecord{d, now_});
      pending_.emplace(
          key, Entry{std::make_unique<WaiterOf<Handler>>(std::move(handler), io_.get_executor()),
                     nullptr, records_.size() - 1});
    }
    if (slot.is_connected()) {
      slot.assign([this, key](asio::cancellation_type type) {
        if (type != asio::cancellation_type::none) cancel(key);
      });
    }
  }

  void cancel(const Key& key) {
    std::unique_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mutex_);
      auto it = pending_.find(key);
      if (it == pending_.end()) return;  // already elapsed
      waiter = std::move(it->second.waiter);
      records_[it->second.record].end = SleepEnd::Cancelled;
      records_[it->second.record].ended = now_;
      pending_.erase(it);
    }
    waiter->complete(asio::error::operation_aborted);
  }

  std::size_t count_pending(bool sleeps) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [key, entry] : pending_) n += (entry.waiter != nullptr) == sleeps ? 1 : 0;
    return n;
  }

  void run_ready() {
    for (;;) {
      io_.restart();
      if (io_.poll() == 0) return;
    }
  }

  // Moves time to the earliest deadline and completes or posts everything due by then.
  void fire_next() {
    std::vector<Entry> due;
    {
      std::lock_guard lock(mutex_);
      auto in_seconds = [](duration d) { return std::chrono::duration<double>(d).count(); };
      if (pending_.empty()) {
        throw VirtualDeadlock(fmt::format(
            "virtual-time deadlock at t+{}s: the task has not finished, no handler is ready "
            "and no sleep or action is pending",
            in_seconds(now_ - start)));
      }
      time_point next = pending_.begin()->first.first;
      if (next > now_ && next - start > horizon_) {
        throw VirtualDeadlock(fmt::format(
            "virtual time would pass the horizon of t+{}s (next deadline t+{}s at t+{}s): the "
            "task has not finished",
            in_seconds(horizon_), in_seconds(next - start), in_seconds(now_ - start)));
      }
      now_ = std::max(now_, next);
      while (!pending_.empty() && pending_.begin()->first.first <= now_) {
        auto node = pending_.extract(pending_.begin());
        if (node.mapped().waiter) {
          records_[node.mapped().record].end = SleepEnd::Elapsed;
          records_[node.mapped().record].ended = now_;
        }
        due.push_back(std::move(node.mapped()));
      }
    }
    for (auto& entry : due) {
      if (entry.waiter) {
        entry.waiter->complete({});
      } else {
        asio::post(io_, std::move(entry.action));
      }
    }
  }

  // Declared first, so destroyed last: destroying a waiting coroutine posts to it.
  asio::io_context io_;
  mutable std::mutex mutex_;
  time_point now_ = start;
  duration horizon_ = std::chrono::hours(24 * 365);
  std::uint64_t next_seq_ = 0;
  std::map<Key, Entry> pending_;
  std::vector<SleepRecord> records_;
};

// Runs `task` on the scheduler's context in virtual time until it has finished (see
// VirtualScheduler::run_until) and returns its result; rethrows what escaped it; throws
// VirtualDeadlock when it can never finish.
template <class T>
T run_virtual(VirtualScheduler& scheduler, asio::awaitable<T> task) {
  struct Outcome {
    bool done = false;
    std::exception_ptr failure;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  };
  // Shared with the completion handler, which may outlive this call after a deadlock.
  auto outcome = std::make_shared<Outcome>();
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(scheduler.context(), std::move(task), [outcome](std::exception_ptr e) {
      outcome->failure = e;
      outcome->done = true;
    });
  } else {
    asio::co_spawn(scheduler.context(), std::move(task), [outcome](std::exception_ptr e, T v) {
      outcome->failure = e;
      if (!e) outcome->value.emplace(std::move(v));
      outcome->done = true;
    });
  }
  scheduler.run_until([&] { return outcome->done; });
  if (outcome->failure) std::rethrow_exception(outcome->failure);
  if constexpr (!std::is_void_v<T>) return std::move(*outcome->value);
}

}  // namespace talo_test
