/*
 * Adapts UpdaterStepsParts to the WatchdogSteps interface. Each override forwards to one part, or
 * to the free update-check and staging clean-up functions, passing the parts' sources, update
 * application or blocking pool.
 */
#include "updater/src/updater_steps.hpp"

#include <utility>

namespace talo_updater {

SelfUpdateSwap no_self_update_swap() {
  // False tells the caller that no restart is needed.
  return []() -> talo::Result<bool> { return false; };
}

SelfUpdateStaging no_self_update_staging() {
  return [](const std::filesystem::path&) -> asio::awaitable<void> { co_return; };
}

UpdaterSteps::UpdaterSteps(UpdaterStepsParts parts) : parts_(std::move(parts)) {}

talo::Result<bool> UpdaterSteps::apply_pending_self_update() { return parts_.self_update_swap(); }

asio::awaitable<talo::Result<bool>> UpdaterSteps::check_for_update(
    const UpdaterConfig& config, const std::filesystem::path& install_dir) {
  return talo_updater::check_for_update(config, install_dir, parts_.sources, parts_.apply_update);
}

asio::awaitable<void> UpdaterSteps::stage_self_update(const std::filesystem::path& data_dir) {
  return parts_.self_update_staging(data_dir);
}

asio::awaitable<void> UpdaterSteps::cleanup_old_staging(const std::filesystem::path& data_dir) {
  return talo_updater::cleanup_old_staging(data_dir, parts_.blocking_pool);
}

}  // namespace talo_updater
