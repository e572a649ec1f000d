// Extraction of a downloaded release archive, in the updater's words.
#pragma once

#include <filesystem>

#include "common/archive/zip_extract.hpp"
#include "common/error.hpp"

namespace talo_updater {

// The updater's texts for talo::extract_zip.
inline constexpr talo::ZipExtractTexts kUpdateArchiveTexts{
    .open_failed = "Failed to open ZIP",
    .invalid_archive = "Invalid ZIP",
    .unsafe_entry = "Invalid ZIP entry",
};

// Unpacks the release archive `archive` below `dest` as talo::extract_zip does. Errors:
// "Failed to open ZIP" over the system error, "Invalid ZIP" over the reader's error,
// "Invalid ZIP entry" for a name that would leave `dest`, and otherwise the failing entry's
// reader or system error unchanged. Entries written before a failure stay.
[[nodiscard]] talo::Result<> extract_zip(const std::filesystem::path& archive,
                                         const std::filesystem::path& dest);

}  // namespace talo_updater
