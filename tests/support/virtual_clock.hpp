// A talo::Clock in virtual time for tests: every sleep completes at once, advancing the virtual
// now by its duration and recording it.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "common/clock.hpp"

namespace talo_test {

class VirtualClock final : public talo::Clock {
 public:
  time_point now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  asio::awaitable<void> sleep(duration d) override {
    std::function<void(duration)> hook;
    {
      std::lock_guard lock(mutex_);
      now_ += d;
      sleeps_.push_back(d);
      hook = on_sleep_;
    }
    if (hook) hook(d);
    co_return;
  }

  // Moves the virtual now forward without recording a sleep (time that work took).
  void advance(duration d) {
    std::lock_guard lock(mutex_);
    now_ += d;
  }

  // Returns every sleep so far, in order.
  std::vector<duration> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

  // Returns the virtual time passed since construction.
  duration elapsed() const {
    std::lock_guard lock(mutex_);
    return now_ - start;
  }

  // Calls `hook` after each sleep has advanced the clock, outside the clock's lock (for
  // example to change a fake's state or to send a shutdown signal at a chosen time).
  void on_sleep(std::function<void(duration)> hook) {
    std::lock_guard lock(mutex_);
    on_sleep_ = std::move(hook);
  }

  // The virtual now at construction: a fixed point well away from the clock's epoch.
  static constexpr time_point start = time_point{} + std::chrono::hours(24 * 365);

 private:
  mutable std::mutex mutex_;
  time_point now_ = start;
  std::vector<duration> sleeps_;
  std::function<void(duration)> on_sleep_;
};

}  // namespace talo_test
