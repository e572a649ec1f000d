/*
 * Runs the watchdog loop as a coroutine that logs its settings, waits the start-up delay and then
 * waits one health-check interval after another. It returns as soon as a wait ends on a set
 * shutdown signal. Each wait races the shutdown receiver against the platform clock.
 * unavailable_watchdog_steps supplies a shared WatchdogSteps whose update check always fails and
 * whose other steps do nothing.
 */
#include "updater/src/watchdog.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <variant>

#include "common/log.hpp"

namespace talo_updater {
namespace {

namespace log = talo::log;

constexpr std::string_view TARGET = "talo_updater::watchdog";

class UnavailableSteps final : public WatchdogSteps {
 public:
  talo::Result<bool> apply_pending_self_update() override { return false; }
  asio::awaitable<talo::Result<bool>> check_for_update(const UpdaterConfig&,
                                                       const std::filesystem::path&) override {
    co_return talo::fail("The update check is not available in this build");
  }
  asio::awaitable<void> stage_self_update(const std::filesystem::path&) override { co_return; }
  asio::awaitable<void> cleanup_old_staging(const std::filesystem::path&) override { co_return; }
};

// Waits `seconds` on the clock or for a change of the signal; returns true when a change
// came first and the value is true. A closed channel with nothing left to see leaves the
// timer alone.
asio::awaitable<bool> sleep_or_shutdown(talo::Clock& clock, ShutdownReceiver& shutdown,
                                        std::uint64_t seconds) {
  using namespace asio::experimental::awaitable_operators;
  const auto pause = std::chrono::seconds(seconds);
  // The || operator cancels whichever side loses, and index 1 means the timer ran out first.
  auto outcome = co_await (shutdown.changed() || clock.sleep(pause));
  if (outcome.index() == 1) co_return false;
  // A change that leaves the value false is followed by a new full pause, not the rest of the
  // first. For example, a 60-second wait that sees such a change at 10 seconds lasts 70 seconds in
  // all.
  if (std::get<0>(outcome)) co_return shutdown.mark_seen();
  co_await clock.sleep(pause);
  co_return false;
}

}  // namespace

WatchdogSteps& unavailable_watchdog_steps() {
  // A function-local static, built on first use and shared by every caller.
  static UnavailableSteps steps;
  return steps;
}

asio::awaitable<void> run_watchdog(const UpdaterConfig& config, const std::filesystem::path&,
                                   ShutdownReceiver shutdown, WatchdogPlatform& platform) {
  log::info(TARGET, "Watchdog loop starting",
            {log::plain("watchdog", config.updater.watchdog_enabled),
             log::plain("update_check", config.update.auto_check_enabled),
             log::plain("self_update", config.updater.self_update_enabled),
             log::plain("interval", config.updater.health_check_interval_secs)});
  const bool stop_during_delay =
      co_await sleep_or_shutdown(platform.clock, shutdown, STARTUP_DELAY_SECS);
  if (stop_during_delay) {
    log::info(TARGET, "Shutdown during startup delay");
    co_return;
  }
  for (;;) {
    const bool stop = co_await sleep_or_shutdown(platform.clock, shutdown,
                                                 config.updater.health_check_interval_secs);
    if (stop) {
      log::info(TARGET, "Watchdog shutting down");
      co_return;
    }
  }
}

}  // namespace talo_updater
