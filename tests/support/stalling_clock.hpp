// A talo::Clock for tests of waits that only a signal may end: the first `immediate` sleeps
// complete at once (advancing a virtual now), every later sleep waits on a timer that never
// expires, so that only the cancellation of the wait (the loser of `||`) ends it.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <system_error>
#include <vector>

#include "common/clock.hpp"

namespace talo_test {

class StallingClock final : public talo::Clock {
 public:
  explicit StallingClock(std::size_t immediate = 0) : immediate_(immediate) {}

  time_point now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  asio::awaitable<void> sleep(duration d) override {
    bool stall = false;
    {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(d);
      stall = sleeps_.size() > immediate_;
      if (!stall) now_ += d;
    }
    if (!stall) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
    {
      std::lock_guard lock(mutex_);
      ++stalled_;
    }
    changed_.notify_all();
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::lock_guard lock(mutex_);
    ++cancelled_;
  }

  // Returns every sleep asked for, in order.
  std::vector<duration> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

  // Returns how many stalled sleeps were ended by cancellation.
  std::size_t cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

  // Blocks until `count` sleeps have stalled, or `timeout` passed; returns whether they did.
  bool await_stalls(std::size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return stalled_ >= count; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::size_t immediate_;
  time_point now_ = time_point{} + std::chrono::hours(24 * 365);
  std::vector<duration> sleeps_;
  std::size_t stalled_ = 0;
  std::size_t cancelled_ = 0;
};

}  // namespace talo_test
