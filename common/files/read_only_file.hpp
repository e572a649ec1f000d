// Bytes read at any offset: a file opened read-only (shared with other processes) or a buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <utility>

#include "common/error.hpp"
#include "common/files/file_handle.hpp"

namespace talo {

// Bytes of a fixed size that can be read at any offset. Not thread-safe.
class RandomAccessSource {
 public:
  virtual ~RandomAccessSource() = default;
  // Returns the number of bytes.
  virtual std::uint64_t size() const = 0;
  // Reads up to `out.size()` bytes at `offset` and returns how many were read; returns fewer
  // only at the end of the data (0 at or past it). Errors are the operating system's.
  [[nodiscard]] virtual Result<std::size_t> read_at(std::uint64_t offset,
                                                    std::span<std::uint8_t> out) = 0;
};

// A buffer in memory read as a RandomAccessSource. Owns a copy of the bytes.
class MemorySource final : public RandomAccessSource {
 public:
  explicit MemorySource(std::string bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t size() const override { return bytes_.size(); }
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override;

 private:
  std::string bytes_;
};

// A regular file opened for reading. Other processes may read, write, rename or delete it
// while it is open. Move-only; closes the file when destroyed.
class ReadOnlyFile final : public RandomAccessSource {
 public:
  // Opens `path`; fails with the operating system's error (also for a directory).
  [[nodiscard]] static Result<ReadOnlyFile> open(const std::filesystem::path& path);

  // Returns the size the file had when it was opened.
  std::uint64_t size() const override { return size_; }
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override;

 private:
  ReadOnlyFile(unique_file_handle file, std::uint64_t size) : file_(std::move(file)), size_(size) {}

  unique_file_handle file_;
  std::uint64_t size_ = 0;
};

}  // namespace talo
