// File times that std::filesystem does not give.
#pragma once

#include <chrono>
#include <filesystem>

#include "common/error.hpp"

namespace talo {

// Returns when the file at `path` was created, without following a final link: its birth time
// where the file system records one, else its last modification time.
[[nodiscard]] Result<std::chrono::system_clock::time_point> file_creation_time(
    const std::filesystem::path& path);

}  // namespace talo
