// The file steps of an update: the backup of the installed binaries, the resolution of the
// release's root inside the extracted archive, the copy of the release into the installation,
// and the recursive directory copy that the restore from the backup shares.
//
// The asynchronous operations run their file work on `blocking_pool` (the executor of the
// runtime's asio::thread_pool for blocking work) and resume on the awaiting coroutine's
// executor. Errors are the file system's own (talo::os_error), without context unless a
// declaration names one.
#pragma once

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace talo_updater {

// The agent's executables that the backup takes, in this order.
inline constexpr std::array<std::string_view, 3> BACKUP_EXECUTABLES = {
    "talo-agent.exe", "talo-tray.exe", "talo-update-helper.exe"};
// The directories that lie directly in the installation directory and are copied whole.
inline constexpr std::array<std::string_view, 2> UPDATE_DIRS = {"python", "scripts"};
// The updater's own executable, which the copies never write (the self-update replaces it).
inline constexpr std::string_view kUpdaterExeName = "talo-updater.exe";

// Returns whether the file system reports attributes for `path`, links followed; false when
// the system cannot tell.
bool path_exists(const std::filesystem::path& path);
// Returns whether `path` is a directory, links followed; false when the system cannot tell.
bool is_directory_followed(const std::filesystem::path& path);

// Returns the talo-updater.exe that the self-update takes from a release extracted into
// `extracted`: `extracted\talo-updater.exe`, else `extracted\bin\talo-updater.exe`, the
// first that exists (links followed); nothing when neither does.
std::optional<std::filesystem::path> release_updater_exe(const std::filesystem::path& extracted);

// Returns `<install>\bin` when an entry of that name (of any kind) exists there, else
// `install` itself: where the installation's executables lie.
std::filesystem::path executables_dir(const std::filesystem::path& install);

// Backs up what an update of the installation from the release in `extracted` replaces: the
// executables of BACKUP_EXECUTABLES found in the installation's executables directory, then
// each other file there that copy_update_files will replace (a regular file of the release
// binaries directory, not talo-updater.exe, that is a regular file of the executables directory
// too), each to `<backup>\<name>` (replacing files there); then the directories of UPDATE_DIRS
// found in `install` to `<backup>\<name>` with copy_dir_recursive. Skips what is missing and
// empties nothing first, so entries of earlier backups stay. A kept backup
// (talo::backup_is_kept) is left as it is: nothing is copied, the warning "Backup kept: the
// last restore from it failed" (field `path`) is logged, and the call succeeds. Returns the
// first error, a failed listing of the release binaries directory included.
asio::awaitable<talo::Result<>> backup_files(std::filesystem::path install,
                                             std::filesystem::path backup,
                                             std::filesystem::path extracted,
                                             asio::any_io_executor blocking_pool);

// Returns the release's root in `extracted`: its only entry when that is a directory holding
// an entry `bin`, else `extracted` itself (also when it cannot be listed). Never fails.
asio::awaitable<std::filesystem::path> resolve_archive_root(std::filesystem::path extracted,
                                                            asio::any_io_executor blocking_pool);

// Copies the release in `extracted` into the installation: the regular files of the root's
// `bin` (or of the root itself when it has no `bin`), except talo-updater.exe, into the
// installation's executables directory, replacing files there; then each directory of
// UPDATE_DIRS found in the root to `<install>\<name>` with copy_dir_recursive. Returns the
// first error; a file's copy error carries the context "Failed to copy {}" with its name.
// What was copied before an error stays.
asio::awaitable<talo::Result<>> copy_update_files(std::filesystem::path extracted,
                                                  std::filesystem::path install,
                                                  asio::any_io_executor blocking_pool);

// Returns whether the release in `extracted` brings anything for the installation: a file
// that copy_update_files installs (a regular file of the release binaries directory other than
// talo-updater.exe, or a file that copy_dir_recursive copies from a directory of UPDATE_DIRS
// in the root), or, when `self_update_enabled`, a talo-updater.exe where the self-update takes
// it (`extracted` itself or its `bin`). What cannot be listed or read counts as nothing. Never
// fails.
asio::awaitable<bool> has_update_files(std::filesystem::path extracted, bool self_update_enabled,
                                       asio::any_io_executor blocking_pool);

// Copies the tree `source` into `target` (created with its parents) with talo::copy_tree,
// replacing files there and skipping every file named talo-updater.exe. A link below `source`
// is not followed: it is skipped with the warning "Skipping link (not followed)" (field `path`).
// Returns the first error; entries not yet reached are not copied.
asio::awaitable<talo::Result<>> copy_dir_recursive(std::filesystem::path source,
                                                   std::filesystem::path target,
                                                   asio::any_io_executor blocking_pool);

namespace detail {

// The blocking form of copy_dir_recursive, for work already running on the blocking pool (the
// restore from the backup runs it so).
[[nodiscard]] talo::Result<> copy_dir_recursive_blocking(const std::filesystem::path& source,
                                                         const std::filesystem::path& target);

// Return `path`, or its file name, as UTF-8 text, what is not Unicode replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);
std::string file_name_text(const std::filesystem::path& path);

}  // namespace detail

}  // namespace talo_updater
