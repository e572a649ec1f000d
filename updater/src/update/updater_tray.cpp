/*
 * Stops the tray program with an IPC request first, then polls for it with tasklist, and falls
 * back to taskkill both when the request fails and when the tray outlives the polling.
 */
#include "updater/src/update/updater_tray.hpp"

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "common/text/utf8.hpp"

namespace talo_updater {
namespace {

namespace log = talo::log;

constexpr std::string_view kTarget = "talo_updater::updater";

}  // namespace

bool is_tray_running(talo::ToolRunner& tools) {
  const std::vector<std::string> args = {"/FI", fmt::format("IMAGENAME eq {}", kTrayImageName),
                                         "/NH"};
  auto output = tools.run("tasklist", args);
  if (!output) return false;
  // A reply that does not contain the image name means no such process runs. A tool that cannot be
  // started also gives false, which the poll loop below takes as an exit.
  return talo::utf8_lossy(output->standard_output).find(kTrayImageName) != std::string::npos;
}

asio::awaitable<void> kill_image(talo::ToolRunner& tools, talo::Clock& clock,
                                 std::string_view image) {
  log::info(kTarget, fmt::format("Force-killing {}", image));
  const std::vector<std::string> args = {"/F", "/IM", std::string(image)};
  auto output = tools.run("taskkill", args);
  if (output && output->exit_code == 0) {
    log::info(kTarget, fmt::format("{} killed", image));
  } else {
    log::debug(kTarget, fmt::format("{} not running or already stopped", image));
  }
  // The pause follows every taskkill, whether it succeeded or not.
  co_await clock.sleep(std::chrono::seconds(TRAY_KILL_PAUSE_SECS));
}

asio::awaitable<void> kill_tray(talo::ToolRunner& tools, talo::Clock& clock) {
  co_await kill_image(tools, clock, kTrayImageName);
}

asio::awaitable<void> stop_tray_gracefully(TrayPlatform platform) {
  log::info(kTarget, "Requesting graceful tray shutdown via IPC");
  auto requested = co_await request_tray_shutdown(platform.ipc);
  if (!requested) {
    log::warn(kTarget, "ShutdownTray IPC failed, falling back to taskkill",
              {log::plain("error", requested.error())});
    co_await kill_tray(platform.tools, platform.clock);
    co_return;
  }
  log::info(kTarget, "ShutdownTray IPC sent");
  // Each round sleeps before it checks, so the tray gets TRAY_EXIT_POLL_COUNT ×
  // TRAY_EXIT_POLL_INTERVAL_MS = 20 × 500 ms = 10 s, the figure in the warning below.
  for (int check = 0; check < TRAY_EXIT_POLL_COUNT; ++check) {
    co_await platform.clock.sleep(std::chrono::milliseconds(TRAY_EXIT_POLL_INTERVAL_MS));
    if (!is_tray_running(platform.tools)) {
      log::info(kTarget, "talo-tray.exe exited gracefully");
      co_return;
    }
  }
  log::warn(kTarget, "talo-tray.exe still running after 10s, force killing");
  co_await kill_tray(platform.tools, platform.clock);
}

}  // namespace talo_updater
