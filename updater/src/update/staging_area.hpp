// The update staging area `<data_dir>\updates` (`data_dir` of the configuration's `agent`
// table): one staging directory per downloaded release, named by its version text and holding
// the archive and its `extracted` directory; the backup of the installation; the files that
// record the installed version and the last update's outcome. Its layout, the listing of its
// staging directories in version order (compare_staging_names), the clean-up of old ones and
// the choice of the executable that the self-update stages.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace talo_updater {

inline constexpr std::string_view kUpdatesDirName = "updates";
inline constexpr std::string_view kExtractedDirName = "extracted";
inline constexpr std::string_view kBackupDirName = "backup";
inline constexpr std::string_view kCurrentVersionFileName = "current-version.txt";
inline constexpr std::string_view kUpdateResultFileName = "last-update-result.json";

// How many staging directories the clean-up leaves.
inline constexpr std::size_t STAGING_DIRS_KEPT = 2;

// Return the paths of the staging area of `data_dir`: the area itself, the staging directory
// of the release `version` (UTF-8 text, converted as talo::path_from_utf8 does), the backup
// directory, `current-version.txt` and `last-update-result.json`.
std::filesystem::path updates_dir(const std::filesystem::path& data_dir);
std::filesystem::path release_staging_dir(const std::filesystem::path& data_dir,
                                          std::string_view version);
std::filesystem::path backup_dir(const std::filesystem::path& data_dir);
std::filesystem::path current_version_file(const std::filesystem::path& data_dir);
std::filesystem::path update_result_file(const std::filesystem::path& data_dir);
// Returns where the archive of the staging directory `staging` is extracted.
std::filesystem::path extracted_dir(const std::filesystem::path& staging);

// Removes every staging directory of <data_dir>\updates but the STAGING_DIRS_KEPT newest
// (compare_staging_names orders them), leaving `backup` and the state files. Removes with
// talo::remove_tree: a link, named like a staging directory or inside one, goes as itself and
// what it points to stays. Never fails: a directory that cannot be removed is logged and the
// others are still removed. Lists and removes on `blocking_pool` (the executor of the
// runtime's pool for blocking work). Logs its events under "talo_updater::updater".
asio::awaitable<void> cleanup_old_staging(std::filesystem::path data_dir,
                                          asio::any_io_executor blocking_pool);

// Returns the talo-updater.exe that the self-update stages from <data_dir>\updates: the one in
// `extracted` itself, else the one in `extracted\bin`, of the staging directory that sorts last
// by compare_staging_names among the directories other than "backup" that hold an
// `extracted`. Returns nothing when that directory has neither, when no directory qualifies,
// or when the area is missing or cannot be listed to its end (a directory found before the
// failure is dropped too). Blocking; logs nothing.
std::optional<std::filesystem::path> choose_self_update_source(
    const std::filesystem::path& data_dir);

}  // namespace talo_updater
