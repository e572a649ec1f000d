// File attributes that std::filesystem does not give on every platform.
#pragma once

#include <filesystem>

#include "common/error.hpp"

namespace talo {

// Returns whether the entry at `path` is itself a link, without following it: a symbolic
// link, and on Windows any reparse point (symbolic links and junctions alike), which MinGW's
// std::filesystem::symlink_status reports as the file or directory it points to.
[[nodiscard]] Result<bool> is_link(const std::filesystem::path& path);

}  // namespace talo
