// Copies of files that replace what is at the destination, with the system's own errors
// (MinGW's std::filesystem::copy_file fails on an existing destination even when told to
// overwrite it).
#pragma once

#include <filesystem>

#include "common/error.hpp"

namespace talo {

// Copies the file `from` (links followed) to `to`, replacing a file there; the copy gets the
// source's permissions (on Windows its attributes). On Windows the read-only and hidden
// attributes of a file at `to`, which would make the system refuse, are cleared first (its
// other attributes stay until the copy replaces them). Fails with the system's error, for
// example when `to` is a directory or a file that cannot be replaced.
[[nodiscard]] Result<> copy_file_replacing(const std::filesystem::path& from,
                                           const std::filesystem::path& to);

}  // namespace talo
