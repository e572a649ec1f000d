// The scheduled update check (newest release against the installed version, handed to the
// update application when newer) and the clean-up of old staging directories.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

#include "common/error.hpp"
#include "updater/src/config.hpp"
#include "updater/src/release_sources.hpp"

namespace talo_updater {

// How many staging directories the clean-up leaves.
inline constexpr std::size_t STAGING_DIRS_KEPT = 2;

// Installs a release: true when it is installed and the agent runs, false when it was rolled
// back, or the error of a failed update. Takes the configuration, the installation directory,
// the installed version text and the release.
using ApplyUpdate = std::function<asio::awaitable<talo::Result<bool>>(
    const UpdaterConfig& config, const std::filesystem::path& install_dir,
    const std::string& current_version, const UpdateInfo& release)>;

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
