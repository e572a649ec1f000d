// The state of an update's backup directory that both programs share: after a restore from it
// failed, the backup holds the only good copy of the installation and is kept as it is until a
// restore from it succeeds or an update completes. The state is a file in the backup directory
// (kRestoreFailedMarker), which the restores never copy back.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "common/error.hpp"

namespace talo {

// The name of the file in the backup directory that says a restore from it failed.
inline constexpr std::string_view kRestoreFailedMarker = "restore-failed.txt";

// Returns whether the backup `backup` is kept: a restore from it failed and neither a restore
// nor an update has succeeded since. False when the system cannot tell.
bool backup_is_kept(const std::filesystem::path& backup);

// Returns whether the entry named `name` of a backup directory is the marker, which a restore
// skips.
bool is_backup_marker(const std::filesystem::path& name);

// Marks `backup` as kept, writing `reason` (the restore's error) into the marker for whoever
// looks. Fails with the system's error.
[[nodiscard]] Result<> mark_backup_kept(const std::filesystem::path& backup,
                                        std::string_view reason);

// Removes the marker of `backup`; succeeds when there is none. Fails with the system's error.
[[nodiscard]] Result<> release_backup(const std::filesystem::path& backup);

// How a program puts the entries of its backup back into its installation.
struct BackupRestore {
  // Puts back the backup's file `source` (an entry that is no directory).
  std::function<Result<>(const std::filesystem::path& source)> file;
  // Puts back the backup's directory `source` (links followed).
  std::function<Result<>(const std::filesystem::path& source)> directory;
  // Told when the backup cannot be marked as kept after a failed restore.
  std::function<void(const Error& error)> mark_failed;
};

// Restores the entries of `backup` through `restore`: its files first (the executables, which
// a file held open in a tree must not keep from their place), then its directories, each group
// in listing order, never the marker. An entry that fails does not stop the others. Returns
// the first error (the listing's, else the first failing entry's in that order) after marking
// the backup as kept with that error's chain (a failure of the mark goes to
// `restore.mark_failed`); on success releases the backup (a failure to do so is ignored).
[[nodiscard]] Result<> restore_backup(const std::filesystem::path& backup,
                                      const BackupRestore& restore);

}  // namespace talo
