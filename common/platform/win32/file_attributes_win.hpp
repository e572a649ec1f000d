// The Win32 side of file attributes that the copies, moves and tree functions share: the
// attributes that make Windows refuse to replace or remove an entry.
#pragma once

#include <windows.h>

#include <filesystem>

namespace talo::win {

// Clears those of `clear` among the entry's own attributes `attributes` (read-only, hidden),
// so that the system lets the entry at `path` be replaced or removed; keeps the others.
// A failure is left for the call that follows to meet.
void clear_attributes(const std::filesystem::path& path, DWORD attributes, DWORD clear);

// Clears those of `clear` among the attributes of the file at `path`, as clear_attributes
// does; leaves a directory, and a path where nothing is, alone.
void clear_file_attributes(const std::filesystem::path& path, DWORD clear);

}  // namespace talo::win
