// The Win32 side of file attributes that the copies, moves and tree functions share: what
// makes an entry a link, and the attributes that make Windows refuse to replace or remove it.
#pragma once

#include <windows.h>

#include <filesystem>

namespace talo::win {

// Returns whether the entry at `path`, whose own attributes are `attributes`, is a link: a
// reparse point whose tag is a name surrogate (file_tree.hpp's detail::is_link_reparse_tag).
bool is_link_entry(const std::filesystem::path& path, DWORD attributes);

// Clears those of `clear` among the entry's own attributes `attributes` (read-only, hidden),
// so that the system lets the entry at `path` be replaced or removed; keeps the others.
// A failure is left for the call that follows to meet.
void clear_attributes(const std::filesystem::path& path, DWORD attributes, DWORD clear);

// Clears those of `clear` among the attributes of the file at `path`, as clear_attributes
// does; leaves a directory, and a path where nothing is, alone.
void clear_file_attributes(const std::filesystem::path& path, DWORD clear);

}  // namespace talo::win
