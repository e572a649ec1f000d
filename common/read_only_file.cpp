/*
 * Platform-neutral parts: MemorySource reads from an in-memory byte buffer, and ReadOnlyFile's
 * moves hand the handle over, leaving -1 in the source so that its close does nothing.
 */
#include "common/read_only_file.hpp"
#include <algorithm>
#include <cstring>
#include <utility>

namespace talo {

Result<std::size_t> MemorySource::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
  if (offset >= bytes_.size()) return 0;
  // 10 bytes read at offset 4 into an 8-byte out copies 6.
  std::size_t n = std::min<std::uint64_t>(out.size(), bytes_.size() - offset);
  std::memcpy(out.data(), bytes_.data() + offset, n);
  return n;
}

ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), size_(other.size_) {}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
    size_ = other.size_;
  }
  return *this;
}

ReadOnlyFile::~ReadOnlyFile() { close(); }

}  // namespace talo
