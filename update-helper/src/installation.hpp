// The installation transaction: companions and service stopped, binaries backed up, new files
// copied in with the replaced ones kept under `.old` names, the service started and awaited,
// and the backup restored when the copy, the start or the wait fails.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

#include "common/error.hpp"
#include "update-helper/src/helper_log.hpp"
#include "update-helper/src/helper_system.hpp"

namespace talo_helper {

inline constexpr std::array<const char*, 1> COMPANION_SERVICES = {"TaloUpdater"};
inline constexpr std::array<const char*, 2> COMPANION_PROCESSES = {"talo-tray.exe",
                                                                   "talo-updater.exe"};
inline constexpr std::array<const char*, 2> EXTRA_DIRS = {"python", "scripts"};
// The scheduled task deleted after a successful update.
inline constexpr const char* kUpdateTask = "TaloUpdate";

// Returns `path` with ".old" appended to its full name.
std::filesystem::path old_name(const std::filesystem::path& path);

// Asks TaloUpdater to stop and ends the tray and updater processes, ignoring the outcomes;
// logs each and pauses 2 seconds after the services and after the processes.
void stop_companions(HelperSystem& system, HelperLog& log);

// Rebuilds `backup` from the installation: removes it with talo::remove_tree (a link as
// itself), then copies the installation's .exe and .dll files (extension compared after
// lower-casing) and its `python` and `scripts` trees (copy_dir_tree). A refused file copy
// fails with the context "Failed to backup {:?}"; every other failure is the bare
// operating-system error. A backup that is kept (talo::backup_is_kept: the last restore from
// it failed, so it holds the only good copy) is left as it is, with the line "  Backup kept:
// the last restore from it failed", and the step succeeds.
[[nodiscard]] talo::Result<> backup_install_dir(const std::filesystem::path& install_dir,
                                                const std::filesystem::path& backup,
                                                HelperLog& log);

// Copies the regular files of the bin source of `archive_root` into `install_dir`, renaming
// each file it replaces to its `.old` name first, then the `python` and `scripts` trees of the
// archive root. Stops at the first failure, leaving what was copied.
[[nodiscard]] talo::Result<> install_new_files(const std::filesystem::path& install_dir,
                                               const std::filesystem::path& archive_root,
                                               HelperLog& log);

// Returns how many files install_new_files copies from the bin source of `archive_root`: its
// regular files (links followed); 0 when it cannot be listed.
std::uint64_t count_new_files(const std::filesystem::path& archive_root);

// Returns whether a tree of EXTRA_DIRS in `archive_root` holds a file that copy_dir_tree
// copies (talo::tree_holds_file), so that install_new_files installs something from it.
bool has_extra_files(const std::filesystem::path& archive_root);

// Queries `name` every 2 seconds until its output shows "RUNNING" or `timeout_secs` have
// passed; returns whether it ran.
bool wait_for_service_start(HelperSystem& system, const std::string& name,
                            std::uint64_t timeout_secs, HelperLog& log);

// Copies the entries of `backup` back over `install_dir`: its files first (the executables),
// then its directories, each group in listing order, never the backup's marker. A directory
// replaces the directory of its name, which is first removed with talo::remove_tree (a link in
// it as itself, never what it points to). The helper's own running executable
// (`system.own_executable`) is not copied over when it holds the backup's bytes; otherwise it
// is renamed to its `.old` name first, as install_new_files does. An entry that cannot be
// restored does not stop the others: the roll-back fails with the first error after every
// entry was tried, and marks the backup as kept (talo::mark_backup_kept; a failure of that is
// logged) so that the next run neither rebuilds it nor purges the `.old` files. On success it
// releases the mark and writes "Rollback complete" to standard error (not to the log).
[[nodiscard]] talo::Result<> rollback(HelperSystem& system, const std::filesystem::path& backup,
                                      const std::filesystem::path& install_dir, HelperLog& log);

// Copies the tree `source` to `target` with talo::copy_tree, replacing files there. A link
// below `source` is not followed: it is skipped with the line "  Skipping link: {:?}". Returns
// the first operating-system error, leaving what was copied before it.
[[nodiscard]] talo::Result<> copy_dir_tree(const std::filesystem::path& source,
                                           const std::filesystem::path& target, HelperLog& log);

// Asks schtasks to delete the task TaloUpdate, ignoring the outcome.
void delete_update_task(HelperSystem& system);

}  // namespace talo_helper
