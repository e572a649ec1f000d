// The state of an update's backup directory that both programs share: after a restore from it
// failed, the backup holds the only good copy of the installation and is kept as it is until a
// restore from it succeeds or an update completes. The state is a file in the backup directory
// (kRestoreFailedMarker), which the restores never copy back.
#pragma once

#include <filesystem>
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

}  // namespace talo
