/*
 * Runs the updater's watchdog loop. run_watchdog first tries to swap in a staged self-update and
 * exits the process when one is applied. Otherwise it waits out a start-up delay that a shutdown
 * send can cut short, then repeats Watchdog::cycle with a shutdown-aware sleep between cycles.
 * Each cycle checks the agent's health (tunnel status or restarts with back-off), runs an update
 * check when due, stages a self-update and cleans up old staging. Restart counts, the time the
 * tunnel went down, the last check times and the refused pipe server persist in the Watchdog
 * across cycles.
 */
#include "updater/src/watchdog/watchdog.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <limits>
#include <optional>
#include <variant>

#include "common/log.hpp"
#include "updater/src/watchdog/health.hpp"
#include "updater/src/watchdog/ipc_client.hpp"

namespace talo_updater {
namespace {

namespace log = talo::log;
using Clock = talo::Clock;

constexpr std::string_view kTarget = "talo_updater::watchdog";
// The bound at which the delay and interval arithmetic saturate.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The loop's own state, created after the start-up delay.
struct WatchdogState {
  // Set when the tunnel is first seen disconnected; cleared on reconnect, after a tunnel restart,
  // after a successful restart and after an applied update.
  std::optional<Clock::time_point> tunnel_down_since;
  std::optional<Clock::time_point> last_update_check;
  std::optional<Clock::time_point> last_cleanup;
  // Counts consecutive failed starts of a stopped agent; reset whenever the agent is seen Running.
  std::uint32_t restart_attempts = 0;
};

// Truncates toward zero (90.9 s gives 90), and a `now` before `since` gives 0 instead of wrapping.
std::uint64_t whole_seconds_since(Clock::time_point since, Clock::time_point now) {
  auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
  return elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
}

bool due(const std::optional<Clock::time_point>& last, std::uint64_t interval_secs,
         Clock::time_point now) {
  // A step that has never run is due at once; otherwise for example 86400 s must have passed.
  return !last || whole_seconds_since(*last, now) >= interval_secs;
}

// Waits `secs` on the clock or for a change of the signal; returns true when a change came
// first and the value is true. A closed channel with nothing left to see leaves the timer
// alone.
asio::awaitable<bool> sleep_or_shutdown(Clock& clock, ShutdownReceiver& shutdown,
                                        std::uint64_t secs) {
  using namespace asio::experimental::awaitable_operators;
  const auto started = clock.now();
  const auto pause = talo::saturating_seconds(secs);
  // The operator completes with whichever finishes first and cancels the other; index 1 is the
  // timer.
  auto outcome = co_await (shutdown.changed() || clock.sleep(pause));
  if (outcome.index() == 1) co_return false;
  // A change to false also ends the wait early, returning false.
  if (std::get<0>(outcome)) co_return shutdown.mark_seen();
  // Reached only when the channel is closed, where changed() returns at once; the remaining time
  // is slept so the loop does not spin. With a 300 s pause closed after 100 s, it sleeps 200 s
  // more.
  const auto left = pause - (clock.now() - started);
  if (left > Clock::duration::zero()) co_await clock.sleep(left);
  co_return false;
}

class Watchdog {
 public:
  Watchdog(const UpdaterConfig& config, const std::filesystem::path& install_dir,
           WatchdogPlatform& platform)
      : config_(config),
        install_dir_(install_dir),
        platform_(platform),
        update_interval_secs_(update_interval_secs(config.update.check_interval_hours)) {}

  asio::awaitable<void> cycle() {
    if (config_.updater.watchdog_enabled) co_await health_step();
    if (config_.update.auto_check_enabled && config_.updater.auto_apply &&
        due(state_.last_update_check, update_interval_secs_, now())) {
      co_await update_step();
    }
    if (config_.updater.self_update_enabled) {
      co_await platform_.steps.stage_self_update(config_.agent.data_dir);
    }
    if (due(state_.last_cleanup, STAGING_CLEANUP_INTERVAL_SECS, now())) {
      co_await platform_.steps.cleanup_old_staging(config_.agent.data_dir);
      state_.last_cleanup = now();
    }
  }

 private:
  Clock::time_point now() const { return platform_.clock.now(); }

  // Passes the member refusal record, so a refused pipe server is remembered across cycles.
  IpcPlatform ipc() {
    return IpcPlatform{.pipes = platform_.pipes,
                       .services = platform_.services,
                       .clock = platform_.clock,
                       .refusals = &pipe_refusals_};
  }

  asio::awaitable<void> health_step() {
    const AgentServiceState state = query_agent_service_state(platform_.services);
    log::debug(kTarget, "Agent health check", {log::plain("state", state)});
    switch (state) {
      case AgentServiceState::Running:
        co_await tunnel_check();
        break;
      case AgentServiceState::Stopped:
        co_await restart_stopped_agent();
        break;
      case AgentServiceState::Starting:
      case AgentServiceState::Stopping:
        log::debug(kTarget, "Agent in transition, waiting", {log::plain("state", state)});
        break;
      case AgentServiceState::NotInstalled:
        log::debug(kTarget, "TaloAgent not installed, skipping restart");
        break;
      case AgentServiceState::Unknown:
        log::warn(kTarget, "Cannot determine agent state, skipping this cycle");
        break;
    }
  }

  asio::awaitable<void> tunnel_check() {
    // A running agent ends the run of failed starts.
    state_.restart_attempts = 0;
    auto status = co_await query_agent_status(ipc());
    if (!status) {
      log::debug(kTarget, "IPC query failed, skipping tunnel check",
                 {log::plain("error", status.error())});
      co_return;
    }
    if (status->connected) {
      if (state_.tunnel_down_since) log::info(kTarget, "Tunnel reconnected");
      state_.tunnel_down_since.reset();
      co_return;
    }
    if (!state_.tunnel_down_since) state_.tunnel_down_since = now();
    const std::uint64_t elapsed = whole_seconds_since(*state_.tunnel_down_since, now());
    log::debug(kTarget, "Tunnel disconnected", {log::plain("elapsed_secs", elapsed)});
    const std::uint64_t threshold = config_.updater.tunnel_down_restart_secs;
    // With a threshold of 300, a tunnel first seen down at t=0 triggers a restart at the first
    // cycle at or after t=300.
    if (elapsed < threshold) co_return;
    log::warn(kTarget, "Tunnel down too long, restarting agent",
              {log::plain("down_secs", elapsed), log::plain("threshold", threshold)});
    auto restarted = co_await restart_agent(platform_.services, platform_.clock);
    if (!restarted) {
      log::warn(kTarget, "Failed to restart agent for tunnel recovery",
                {log::plain("error", restarted.error())});
    }
    // Cleared even when the restart failed, so the next outage is timed from scratch.
    state_.tunnel_down_since.reset();
  }

  asio::awaitable<void> restart_stopped_agent() {
    const auto& updater = config_.updater;
    // After the maximum, it waits the longest delay once and then starts counting again.
    if (state_.restart_attempts >= updater.max_restart_attempts) {
      log::warn(kTarget, "Max restart attempts reached, backing off",
                {log::plain("failures", state_.restart_attempts),
                 log::plain("max", updater.max_restart_attempts)});
      co_await platform_.clock.sleep(talo::saturating_seconds(updater.restart_max_delay_secs));
      state_.restart_attempts = 0;
      co_return;
    }
    // With base 10, max 300 and 3 failures the delay is 80 s; with 5 failures, 320 is capped to
    // 300.
    const std::uint64_t delay = restart_delay_secs(
        updater.restart_base_delay_secs, updater.restart_max_delay_secs, state_.restart_attempts);
    log::warn(kTarget, "Agent stopped, attempting restart",
              {log::plain("attempt", std::uint64_t{state_.restart_attempts} + 1),
               log::plain("max", updater.max_restart_attempts), log::plain("delay_secs", delay)});
    co_await platform_.clock.sleep(talo::saturating_seconds(delay));
    if (auto started = start_agent_service(platform_.services); !started) {
      log::warn(kTarget, "Failed to start agent", {log::plain("error", started.error())});
      ++state_.restart_attempts;
      co_return;
    }
    // Awaited into a variable: GCC 12 miscompiles a bool awaited inside a condition.
    const bool running =
        co_await wait_for_running(platform_.services, platform_.clock, kRestartRunningWaitSecs);
    if (running) {
      log::info(kTarget, "Agent restarted successfully");
      state_.restart_attempts = 0;
      state_.tunnel_down_since.reset();
    } else {
      ++state_.restart_attempts;
      log::warn(kTarget, "Agent restart didn't reach Running state",
                {log::plain("failures", state_.restart_attempts)});
    }
  }

  asio::awaitable<void> update_step() {
    auto applied = co_await platform_.steps.check_for_update(config_, install_dir_);
    if (!applied) {
      log::warn(kTarget, "Update check failed", {log::plain("error", applied.error())});
    } else if (*applied) {
      log::info(kTarget, "Update applied, resetting watchdog state");
      state_.tunnel_down_since.reset();
      state_.restart_attempts = 0;
      (void)co_await wait_for_running(platform_.services, platform_.clock, kUpdateRunningWaitSecs);
    } else {
      log::debug(kTarget, "No update available");
    }
    // Recorded also after a failed check, so a failing check waits a full interval before
    // retrying.
    state_.last_update_check = now();
  }

  const UpdaterConfig& config_;
  const std::filesystem::path& install_dir_;
  WatchdogPlatform& platform_;
  const std::uint64_t update_interval_secs_;
  WatchdogState state_;
  // The pipe server refused last, so that its refusal is logged once per serving process.
  PipeRefusals pipe_refusals_;
};

}  // namespace

std::uint64_t restart_delay_secs(std::uint64_t base_secs, std::uint64_t max_secs,
                                 std::uint32_t attempts) {
  // Shifts of 64 or more are undefined for a 64-bit value, so they saturate instead.
  const std::uint64_t power = attempts >= 64 ? kMax : std::uint64_t{1} << attempts;
  // The product saturates when it would overflow; a base of 0 gives 0 for any number of attempts.
  const std::uint64_t product =
      base_secs != 0 && power > kMax / base_secs ? kMax : base_secs * power;
  return std::min(max_secs, product);
}

std::uint64_t update_interval_secs(std::uint64_t hours) {
  // For example, 24 hours gives 86400 seconds.
  return hours > kMax / 3600 ? kMax : hours * 3600;
}

asio::awaitable<void> run_watchdog(const UpdaterConfig& config,
                                   const std::filesystem::path& install_dir,
                                   ShutdownReceiver shutdown, WatchdogPlatform& platform) {
  // The swap is tried before anything else, so an applied self-update restarts the process before
  // any health or update step runs.
  auto swapped = platform.steps.apply_pending_self_update();
  if (!swapped) {
    log::warn(kTarget, "Self-update check failed (non-fatal)",
              {log::plain("error", swapped.error())});
  } else if (*swapped) {
    log::info(kTarget, "Self-update applied, exiting for restart...");
    // When no exit function is set, or when it returns, the loop ends here.
    if (platform.exit_process) platform.exit_process(SELF_UPDATE_EXIT_CODE);
    co_return;
  }
  log::info(kTarget, "Watchdog loop starting",
            {log::plain("watchdog", config.updater.watchdog_enabled),
             log::plain("update_check", config.update.auto_check_enabled),
             log::plain("self_update", config.updater.self_update_enabled),
             log::plain("interval", config.updater.health_check_interval_secs)});
  const bool stop_during_delay =
      co_await sleep_or_shutdown(platform.clock, shutdown, STARTUP_DELAY_SECS);
  if (stop_during_delay) {
    log::info(kTarget, "Shutdown during startup delay");
    co_return;
  }
  // Created after the delay, so every interval-based step is due at the first cycle.
  Watchdog watchdog(config, install_dir, platform);
  for (;;) {
    co_await watchdog.cycle();
    const bool stop = co_await sleep_or_shutdown(platform.clock, shutdown,
                                                 config.updater.health_check_interval_secs);
    if (stop) {
      log::info(kTarget, "Watchdog shutting down");
      co_return;
    }
  }
}

}  // namespace talo_updater
