#include "updater/src/foreground.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <utility>

#include "common/log.hpp"

namespace talo_updater {

asio::awaitable<void> run_foreground(const UpdaterConfig& config, ForegroundPlatform& platform) {
  auto [sender, receiver] = ShutdownSignal::create();
  asio::co_spawn(co_await asio::this_coro::executor, wait_for_ctrl_c(platform.console, sender),
                 asio::detached);
  const std::filesystem::path install_dir = resolve_install_dir(platform.executable_path);
  co_await run_watchdog(config, install_dir, std::move(receiver), platform.watchdog);
}

asio::awaitable<void> wait_for_ctrl_c(talo::ConsoleControl& console, ShutdownSender shutdown) {
  // A wait that cannot be set up counts as Ctrl+C, so that the loop stops at its next wait.
  (void)co_await console.wait_for_ctrl_c();
  talo::log::info("talo_updater", "Received Ctrl+C, shutting down...");
  (void)shutdown.send(true);
}

}  // namespace talo_updater
