// Extraction of a downloaded release archive.
#pragma once

#include <filesystem>

#include "common/error.hpp"

namespace talo_updater {

// Unpacks every entry of the ZIP archive `archive` below the directory `dest`, in the order of
// its central directory: directory entries become directories, file entries files (replacing
// files of the same name; parents created as needed). Blocks the calling thread; logs
// nothing. Errors: "Failed to open ZIP" over the system error, "Invalid ZIP" over the
// reader's error, "Invalid ZIP entry" for a name that would leave `dest`, and otherwise the
// failing entry's reader or system error unchanged. Stops at the first failure and removes
// nothing: entries already written, and a partly written file, stay.
[[nodiscard]] talo::Result<> extract_zip(const std::filesystem::path& archive,
                                         const std::filesystem::path& dest);

}  // namespace talo_updater
