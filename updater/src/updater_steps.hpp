// The watchdog loop's update and self-update steps as the program runs them: the update check
// and the staging clean-up, with the update application and the self-update as parts that
// are plugged in (each does nothing until it is).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <filesystem>
#include <functional>

#include "common/error.hpp"
#include "updater/src/update_check.hpp"
#include "updater/src/watchdog.hpp"

namespace talo_updater {

// Swaps in a staged copy of the updater's executable; true when the process must restart.
using SelfUpdateSwap = std::function<talo::Result<bool>()>;
// Stages the updater's own new executable from the staging area of `data_dir`.
using SelfUpdateStaging =
    std::function<asio::awaitable<void>(const std::filesystem::path& data_dir)>;

// Returns a swap that finds nothing to swap (false).
SelfUpdateSwap no_self_update_swap();
// Returns a staging step that stages nothing.
SelfUpdateStaging no_self_update_staging();

// What UpdaterSteps runs.
struct UpdaterStepsParts {
  ReleaseSources sources;
  // The executor of the runtime's pool for blocking work.
  asio::any_io_executor blocking_pool;
  ApplyUpdate apply_update = apply_no_update();
  SelfUpdateSwap self_update_swap = no_self_update_swap();
  SelfUpdateStaging self_update_staging = no_self_update_staging();
};

// Runs check_for_update over the parts' sources and update application, cleanup_old_staging,
// and the parts' self-update swap and staging. Must outlive the loop that calls it.
class UpdaterSteps final : public WatchdogSteps {
 public:
  explicit UpdaterSteps(UpdaterStepsParts parts);

  talo::Result<bool> apply_pending_self_update() override;
  asio::awaitable<talo::Result<bool>> check_for_update(
      const UpdaterConfig& config, const std::filesystem::path& install_dir) override;
  asio::awaitable<void> stage_self_update(const std::filesystem::path& data_dir) override;
  asio::awaitable<void> cleanup_old_staging(const std::filesystem::path& data_dir) override;

 private:
  UpdaterStepsParts parts_;
};

}  // namespace talo_updater
