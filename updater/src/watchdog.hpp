// The watchdog loop: the long-running body of the service and foreground modes.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>

#include "common/agent_pipe.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/service_manager.hpp"
#include "updater/src/config.hpp"
#include "updater/src/shutdown_signal.hpp"

namespace talo_updater {

inline constexpr std::uint64_t STARTUP_DELAY_SECS = 60;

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

// Returns the steps of this build: nothing to swap, stage or clean up, and an update check
// that fails with "The update check is not available in this build".
WatchdogSteps& unavailable_watchdog_steps();

// What the loop uses of the system. The referenced objects must outlive the loop.
struct WatchdogPlatform {
  talo::ServiceManager& services;
  talo::PipeConnector& pipes;
  talo::Clock& clock;
  WatchdogSteps& steps;
};

// Runs the watchdog loop until it sees the shutdown signal set at its start-up delay or at a
// cycle wait; never fails. Driven by one thread; `config` and `install_dir` are borrowed for
// the life of the loop, the receiver is owned by it.
asio::awaitable<void> run_watchdog(const UpdaterConfig& config,
                                   const std::filesystem::path& install_dir,
                                   ShutdownReceiver shutdown, WatchdogPlatform& platform);

}  // namespace talo_updater
