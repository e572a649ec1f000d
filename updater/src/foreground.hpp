// The foreground mode of talo-updater: the watchdog loop until Ctrl+C.
#pragma once

#include <asio/awaitable.hpp>
#include <filesystem>
#include <optional>

#include "common/system/console_control.hpp"
#include "updater/src/config/config.hpp"
#include "updater/src/watchdog/shutdown_signal.hpp"
#include "updater/src/watchdog/watchdog.hpp"

namespace talo_updater {

// What the foreground mode uses of the process and the system; must outlive the mode.
struct ForegroundPlatform {
  talo::ConsoleControl& console;
  WatchdogPlatform watchdog;
  // The running executable, from which the installation directory follows; none when the
  // system gives no path.
  std::optional<std::filesystem::path> executable_path;
};

// Runs the watchdog loop with a new shutdown signal and a separate task that sets it on
// Ctrl+C; returns after the loop has returned. Never fails. `config` is borrowed.
asio::awaitable<void> run_foreground(const UpdaterConfig& config, ForegroundPlatform& platform);

// Waits for Ctrl+C (or goes on at once when that wait cannot be set up), logs "Received
// Ctrl+C, shutting down..." and sends true; a failed send is ignored.
asio::awaitable<void> wait_for_ctrl_c(talo::ConsoleControl& console, ShutdownSender shutdown);

}  // namespace talo_updater
