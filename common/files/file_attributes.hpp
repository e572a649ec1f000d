// File attributes that std::filesystem does not give on every platform.
#pragma once

#include <filesystem>

#include "common/error.hpp"

namespace talo {

// Returns whether the entry at `path` is itself a link, without following it: a symbolic
// link, and on Windows a reparse point that is a name surrogate (symbolic links and junctions
// alike, file_tree.hpp's detail::is_link_reparse_tag), which MinGW's
// std::filesystem::symlink_status reports as the file or directory it points to. Any other
// reparse point (a deduplicated file, a cloud file placeholder) is no link.
[[nodiscard]] Result<bool> is_link(const std::filesystem::path& path);

}  // namespace talo
