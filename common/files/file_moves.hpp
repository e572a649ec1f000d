// Removing and renaming single files with the system's own errors (MinGW's std::filesystem
// reports most Windows failures as a few errno values, and removes empty directories too).
#pragma once

#include <filesystem>

#include "common/error.hpp"

namespace talo {

// Removes the file `path` (a link itself, not what it points to); on Windows clears its
// read-only attribute first, which would make the system refuse. A directory is refused with
// the system's error, as any other entry that is not a file.
[[nodiscard]] Result<> remove_file(const std::filesystem::path& path);

// Renames the file `from` to `to`, replacing a file there (on Windows its read-only attribute,
// which would make the system refuse, is cleared first); fails with the system's error, for
// example when another process holds `from` open without sharing it for deletion.
[[nodiscard]] Result<> rename_file(const std::filesystem::path& from,
                                   const std::filesystem::path& to);

}  // namespace talo
