// The monotonic clock and asynchronous sleeps, passed to code that waits or reads the time,
// so that tests can run it in virtual time.
#pragma once

#include <chrono>

#include <asio/awaitable.hpp>

namespace talo {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  // Returns the monotonic now.
  virtual time_point now() const = 0;
  // Completes after `d` has passed, giving the thread back to the runtime meanwhile.
  virtual asio::awaitable<void> sleep(duration d) = 0;
};

}  // namespace talo
