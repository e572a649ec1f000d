/*
 * Provides the real steady clock behind the Clock interface as one shared instance, and a cap on
 * second counts.
 */
#include "common/clock.hpp"

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/system/system.hpp"

namespace talo {
namespace {

class SteadyClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> sleep(duration d) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

}  // namespace

std::chrono::seconds saturating_seconds(std::uint64_t secs) {
  constexpr std::uint64_t kLongest =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count() / 2;
  // Inputs above half the longest duration are clamped to it, so the conversion to signed never
  // overflows and now plus the result stays in range.
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(secs, kLongest)));
}

Clock& system_clock() {
  static SteadyClock clock;
  return clock;
}

}  // namespace talo
