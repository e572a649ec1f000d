// The watchdog loop: the long-running body of the service and foreground modes.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/system/agent_pipe.hpp"
#include "common/system/service_manager.hpp"
#include "updater/src/config/config.hpp"
#include "updater/src/watchdog/shutdown_signal.hpp"

namespace talo_updater {

inline constexpr std::uint64_t STARTUP_DELAY_SECS = 60;
inline constexpr std::uint64_t STAGING_CLEANUP_INTERVAL_SECS = 86400;
inline constexpr int SELF_UPDATE_EXIT_CODE = 42;
// How long the loop waits for the agent to run after it started a stopped agent, and after an
// update was applied.
inline constexpr std::uint64_t kRestartRunningWaitSecs = 30;
inline constexpr std::uint64_t kUpdateRunningWaitSecs = 60;

// The update and self-update steps that the loop calls between its health steps.
class WatchdogSteps {
 public:
  virtual ~WatchdogSteps() = default;
  // Swaps in a staged copy of the updater's executable; true when the process must restart.
  [[nodiscard]] virtual talo::Result<bool> apply_pending_self_update() = 0;
  // Looks for a newer release and applies it; true when an update was applied.
  virtual asio::awaitable<talo::Result<bool>> check_for_update(
      const UpdaterConfig& config, const std::filesystem::path& install_dir) = 0;
  // Stages the updater's own new executable; logs its own outcome.
  virtual asio::awaitable<void> stage_self_update(const std::filesystem::path& data_dir) = 0;
  // Removes old staging directories; logs its own outcome.
  virtual asio::awaitable<void> cleanup_old_staging(const std::filesystem::path& data_dir) = 0;
};

// What the loop uses of the system. The referenced objects must outlive the loop.
struct WatchdogPlatform {
  talo::ServiceManager& services;
  talo::PipeConnector& pipes;
  talo::Clock& clock;
  WatchdogSteps& steps;
  // Ends the process with the given code once the queued log lines are written (after a
  // self-update swap). The real one does not return; when a test's does, the loop returns.
  std::function<void(int)> exit_process;
};

// Returns the back-off delay before restart attempt `attempts` + 1: the smaller of `max_secs`
// and `base_secs` x 2^`attempts`, the power and the product saturating at the 64-bit range.
std::uint64_t restart_delay_secs(std::uint64_t base_secs, std::uint64_t max_secs,
                                 std::uint32_t attempts);

// Returns `hours` x 3600, saturating at the 64-bit range (then due only once).
std::uint64_t update_interval_secs(std::uint64_t hours);

// Runs the watchdog loop until it sees the shutdown signal set at its start-up delay or at a
// cycle wait; never fails. After a self-update swap it ends the process through
// `platform.exit_process` with SELF_UPDATE_EXIT_CODE instead. Driven by one thread; `config` and
// `install_dir` are borrowed for the life of the loop, the receiver is owned by it.
asio::awaitable<void> run_watchdog(const UpdaterConfig& config,
                                   const std::filesystem::path& install_dir,
                                   ShutdownReceiver shutdown, WatchdogPlatform& platform);

}  // namespace talo_updater
