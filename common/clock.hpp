// The monotonic clock and asynchronous sleeps, passed to code that waits or reads the time,
// so that tests can run it in virtual time.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>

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

// Returns `secs` as seconds, capped at half the range of the clock's durations (about 146
// years), so that neither a wait of any configured length nor now plus it overflows.
std::chrono::seconds saturating_seconds(std::uint64_t secs);

}  // namespace talo
