// The scheduled update check (newest release against the installed version, handed to the
// update application when newer) and the clean-up of old staging directories.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/http_client.hpp"
#include "updater/src/config.hpp"
#include "updater/src/release_sources.hpp"

namespace talo_updater {

// How many staging directories the clean-up leaves.
inline constexpr std::size_t STAGING_DIRS_KEPT = 2;

// Where the update check and the check command learn the installed version and the newest
// release. Each callable must stay valid while an operation it returned runs.
struct ReleaseSources {
  // The installed version text; never fails.
  std::function<asio::awaitable<std::string>(std::filesystem::path data_dir)> current_version;
  // The release the manifest describes; nothing when no manifest URL is configured.
  std::function<asio::awaitable<talo::Result<std::optional<UpdateInfo>>>(
      const UpdaterConfig& config)>
      manifest;
  // The latest release of the configured repository.
  std::function<asio::awaitable<talo::Result<UpdateInfo>>(const UpdaterConfig& config)>
      latest_release;
};

// Returns the sources of release_sources.hpp: clients built through `http`, the releases API
// at `releases_api` (talo::releases_api_base), the version file read on `blocking_pool`.
ReleaseSources release_sources(talo::HttpClientFactory http, std::string releases_api,
                               asio::any_io_executor blocking_pool);

// Installs a release: true when it is installed and the agent runs, false when it was rolled
// back, or the error of a failed update. Takes the configuration, the installation directory,
// the installed version text and the release.
using ApplyUpdate = std::function<asio::awaitable<talo::Result<bool>>(
    const UpdaterConfig& config, const std::filesystem::path& install_dir,
    const std::string& current_version, const UpdateInfo& release)>;

// Returns an update application that installs nothing and answers false.
ApplyUpdate apply_no_update();

// Finds the newest release (the manifest, else the releases API), compares it with the
// installed version and, only when it is newer, awaits `apply` and returns its result; false
// when it is not newer. Fails only with the releases API's error or `apply`'s; a failing
// manifest is logged and dropped. Logs its events under "talo_updater::updater".
asio::awaitable<talo::Result<bool>> check_for_update(const UpdaterConfig& config,
                                                     const std::filesystem::path& install_dir,
                                                     const ReleaseSources& sources,
                                                     const ApplyUpdate& apply);

// Removes every staging directory of <data_dir>\updates but the STAGING_DIRS_KEPT newest
// (compare_staging_names orders them), leaving `backup` and the state files. Removes with
// talo::remove_tree: a link, named like a staging directory or inside one, goes as itself and
// what it points to stays. Never fails: a directory that cannot be removed is logged and the
// others are still removed. Lists and removes on `blocking_pool` (the executor of the
// runtime's pool for blocking work).
asio::awaitable<void> cleanup_old_staging(std::filesystem::path data_dir,
                                          asio::any_io_executor blocking_pool);

}  // namespace talo_updater
