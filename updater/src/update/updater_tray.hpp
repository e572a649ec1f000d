// The shutdown of the agent's tray program during an update: asked for over the agent pipe,
// then watched with `tasklist` and, when it stays, forced with `taskkill`.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <string_view>

#include "common/clock.hpp"
#include "common/system/tool_runner.hpp"
#include "updater/src/watchdog/ipc_client.hpp"

namespace talo_updater {

inline constexpr std::string_view kTrayImageName = "talo-tray.exe";
inline constexpr int TRAY_EXIT_POLL_COUNT = 20;
inline constexpr std::uint64_t TRAY_EXIT_POLL_INTERVAL_MS = 500;
inline constexpr std::uint64_t TRAY_KILL_PAUSE_SECS = 2;

// What the tray shutdown uses of the platform. The referenced objects must outlive the call.
struct TrayPlatform {
  // The agent pipe, for the request to close the tray.
  IpcPlatform ipc;
  // Runs `tasklist` and `taskkill` (the system's runner resolves them in the system directory).
  talo::ToolRunner& tools;
  // Measures the waits between the checks and the pause after `taskkill`.
  talo::Clock& clock;
};

// Asks the agent to close the tray (request_tray_shutdown); on success checks every
// TRAY_EXIT_POLL_INTERVAL_MS, up to TRAY_EXIT_POLL_COUNT times, whether it still runs, and kills
// it when it stays; when the request fails, kills it at once. Never fails.
asio::awaitable<void> stop_tray_gracefully(TrayPlatform platform);

// Returns whether `tasklist /FI "IMAGENAME eq talo-tray.exe" /NH` names the tray on its
// standard output; false when the tool cannot be started. Blocks the calling thread.
bool is_tray_running(talo::ToolRunner& tools);

// Runs `taskkill /F /IM talo-tray.exe` (blocking the calling thread) and then pauses
// TRAY_KILL_PAUSE_SECS on `clock`, whatever the tool answered. Never fails.
asio::awaitable<void> kill_tray(talo::ToolRunner& tools, talo::Clock& clock);

// Does what kill_tray does for the processes named `image`, logging "Force-killing {}" and
// then "{} killed" or "{} not running or already stopped" with that name. Never fails.
asio::awaitable<void> kill_image(talo::ToolRunner& tools, talo::Clock& clock,
                                 std::string_view image);

}  // namespace talo_updater
