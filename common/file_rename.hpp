// Renames of files that replace what is at the destination, with the system's own errors
// (MinGW's std::filesystem::rename keeps only EACCES or EIO of a failed MoveFileExW).
#pragma once

#include <filesystem>

#include "common/error.hpp"

namespace talo {

// Renames the file `from` to `to` in the same volume, replacing a file there. Fails with the
// system's error, for example on Windows when either file is held open without delete sharing.
[[nodiscard]] Result<> rename_replacing(const std::filesystem::path& from,
                                        const std::filesystem::path& to);

}  // namespace talo
