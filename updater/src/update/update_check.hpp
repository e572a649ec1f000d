// The scheduled update check: the newest release against the installed version, handed to the
// update application when newer.
#pragma once

#include <asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <string>

#include "common/error.hpp"
#include "updater/src/config/config.hpp"
#include "updater/src/update/release_sources.hpp"

namespace talo_updater {

// Installs a release: true when it is installed and the agent runs, false when it was rolled
// back, or the error of a failed update. Takes the configuration, the installation directory,
// the installed version text and the release.
using ApplyUpdate = std::function<asio::awaitable<talo::Result<bool>>(
    const UpdaterConfig& config, const std::filesystem::path& install_dir,
    const std::string& current_version, const UpdateInfo& release)>;

// Finds the newest release (the manifest, else the releases API), compares it with the
// installed version and, only when it is newer, awaits `apply` and returns its result; false
// when it is not newer. Fails only with the releases API's error or `apply`'s; a failing
// manifest is logged and dropped. Logs its events under "talo_updater::updater", the version
// texts cut at talo::kMaxShownVersionBytes (they are compared and passed on whole).
asio::awaitable<talo::Result<bool>> check_for_update(const UpdaterConfig& config,
                                                     const std::filesystem::path& install_dir,
                                                     const ReleaseSources& sources,
                                                     const ApplyUpdate& apply);

}  // namespace talo_updater
