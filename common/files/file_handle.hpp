// The platform's file descriptor or handle, owned, and the few file operations built on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "common/error.hpp"
#include "common/unique_any.hpp"

namespace talo {

struct file_handle_traits {
  using pointer = std::intptr_t;
  static constexpr pointer invalid() noexcept { return -1; }
  static void close(pointer handle) noexcept;
};

// Owns a file descriptor (POSIX) or a file HANDLE (Win32, where -1 is INVALID_HANDLE_VALUE).
using unique_file_handle = unique_any<file_handle_traits>;

// How open_file opens a file. Every mode lets other processes read, write, rename and delete
// the file while it is open.
enum class FileMode {
  read,    // an existing regular file, for reading; a directory is refused
  create,  // for writing from the start: created when missing, emptied when it exists
  append,  // for writing at its end, whatever other writers do: created when missing
};

// Opens `path` as `mode` says; fails with the operating system's error.
[[nodiscard]] Result<unique_file_handle> open_file(const std::filesystem::path& path,
                                                   FileMode mode);
// Writes all of `data` at the file's position (its end for FileMode::append).
[[nodiscard]] Result<void> write_all(const unique_file_handle& file,
                                     std::span<const std::uint8_t> data);
// Reads up to `out.size()` bytes at `offset` and returns how many were read; returns fewer
// only at the end of the file (0 at or past it).
[[nodiscard]] Result<std::size_t> read_at(const unique_file_handle& file, std::uint64_t offset,
                                          std::span<std::uint8_t> out);
// Returns the file's size now.
[[nodiscard]] Result<std::uint64_t> file_size(const unique_file_handle& file);

}  // namespace talo
