// Watchdog steps for tests of the loop's frames: nothing to swap, no update applied, nothing
// staged or cleaned up; each update check records the installation directory it was given.
#pragma once

#include <asio/awaitable.hpp>
#include <filesystem>
#include <vector>

#include "common/error.hpp"
#include "updater/src/watchdog/watchdog.hpp"

namespace talo_test {

class IdleWatchdogSteps final : public talo_updater::WatchdogSteps {
 public:
  // The installation directory of every update check, in order; read it once the loop has
  // returned.
  std::vector<std::filesystem::path> install_dirs;

  talo::Result<bool> apply_pending_self_update() override { return false; }
  asio::awaitable<talo::Result<bool>> check_for_update(
      const talo_updater::UpdaterConfig&, const std::filesystem::path& install_dir) override {
    install_dirs.push_back(install_dir);
    co_return false;
  }
  asio::awaitable<void> stage_self_update(const std::filesystem::path&) override { co_return; }
  asio::awaitable<void> cleanup_old_staging(const std::filesystem::path&) override { co_return; }
};

}  // namespace talo_test
