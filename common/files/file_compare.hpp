// Comparison of two files by their contents.
#pragma once

#include <filesystem>

namespace talo {

// Returns whether the files `a` and `b` (links followed) hold the same bytes; false when either
// cannot be read. Reads both in pieces, sizes first.
bool same_file_contents(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace talo
