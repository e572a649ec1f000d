/*
 * Builds the watchdog loop's steps from one platform record and one runtime. UpdaterSteps holds
 * references to the platform and the runtime's blocking pool, builds its release sources once at
 * construction, and forwards each step to the update, check, self-update and staging functions.
 * The check reaches installation through apply_, a function object that calls install on the same
 * object, so the check needs nothing of the platform. watchdog_platform hands the loop that
 * record's services, pipes, clock and exit along with these steps.
 */
#include "updater/src/update/updater_steps.hpp"

#include <string>

#include "updater/src/runtime.hpp"
#include "updater/src/update/self_update.hpp"
#include "updater/src/update/staging_area.hpp"
#include "updater/src/update/update_apply.hpp"
#include "updater/src/update/update_check.hpp"

namespace talo_updater {
namespace {

namespace fs = std::filesystem;

// Returns a factory of the platform's clients on `pool`.
talo::HttpClientFactory clients_on(const UpdaterPlatform& platform, asio::thread_pool& pool) {
  // The lambda holds `platform` and `pool` by reference, so the returned factory may only be
  // called while both still live.
  return [&platform, &pool](const talo::HttpClientSettings& settings) {
    return platform.http(settings, pool);
  };
}

// The steps that make_updater_steps returns.
class UpdaterSteps final : public WatchdogSteps {
 public:
  // Members initialize in declaration order: platform_, pool_, then sources_ built from the
  // runtime, and last apply_ through its default initializer.
  UpdaterSteps(const UpdaterPlatform& platform, Runtime& runtime)
      : platform_(platform),
        pool_(runtime.blocking_pool()),
        sources_(make_release_sources(platform, runtime)) {}

  talo::Result<bool> apply_pending_self_update() override {
    return talo_updater::apply_pending_self_update(platform_.executable_path);
  }

  asio::awaitable<talo::Result<bool>> check_for_update(const UpdaterConfig& config,
                                                       const fs::path& install_dir) override {
    return talo_updater::check_for_update(config, install_dir, sources_, apply_);
  }

  asio::awaitable<void> stage_self_update(const fs::path& data_dir) override {
    return talo_updater::stage_self_update(data_dir, platform_.executable_path,
                                           pool_.get_executor());
  }

  asio::awaitable<void> cleanup_old_staging(const fs::path& data_dir) override {
    return talo_updater::cleanup_old_staging(data_dir, pool_.get_executor());
  }

 private:
  // Installs `release` with the platform's agent service, pipes, tools, clock and clients.
  asio::awaitable<talo::Result<bool>> install(const UpdaterConfig& config,
                                              const fs::path& install_dir,
                                              const std::string& current_version,
                                              const UpdateInfo& release) {
    // Each update gets a fresh ApplyPlatform whose HTTP factory builds clients on the same pool
    // that runs the other blocking work.
    return apply_update(config, install_dir, current_version, release,
                        ApplyPlatform{.services = platform_.services,
                                      .pipes = platform_.pipes,
                                      .tools = platform_.tools,
                                      .clock = platform_.clock,
                                      .http = clients_on(platform_, pool_),
                                      .blocking_pool = pool_.get_executor()});
  }

  const UpdaterPlatform& platform_;
  asio::thread_pool& pool_;
  const ReleaseSources sources_;
  // Captures this, so check_for_update's call lands in install on this very object, which
  // make_updater_steps keeps behind a unique_ptr.
  const ApplyUpdate apply_ = [this](const UpdaterConfig& config, const fs::path& install_dir,
                                    const std::string& current_version, const UpdateInfo& release) {
    return install(config, install_dir, current_version, release);
  };
};

}  // namespace

ReleaseSources make_release_sources(const UpdaterPlatform& platform, Runtime& runtime) {
  asio::thread_pool& pool = runtime.blocking_pool();
  return release_sources(clients_on(platform, pool), platform.releases_api, pool.get_executor());
}

std::unique_ptr<WatchdogSteps> make_updater_steps(const UpdaterPlatform& platform,
                                                  Runtime& runtime) {
  return std::make_unique<UpdaterSteps>(platform, runtime);
}

WatchdogPlatform watchdog_platform(const UpdaterPlatform& platform, WatchdogSteps& steps) {
  // Passes on the record's references; the tools and the HTTP factory are not part of what the
  // loop gets.
  return WatchdogPlatform{.services = platform.services,
                          .pipes = platform.pipes,
                          .clock = platform.clock,
                          .steps = steps,
                          .exit_process = platform.exit_process};
}

}  // namespace talo_updater
