/*
 * Implements the two RandomAccessSource kinds: a buffer copied into memory, and a file whose size
 * is taken once when it is opened.
 */
#include "common/files/read_only_file.hpp"

#include <algorithm>
#include <cstring>

namespace talo {

Result<std::size_t> MemorySource::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
  // An offset at or past the end reads nothing. Otherwise n is capped by the bytes left: reading
  // 10 bytes at offset 8 of 12 gives 4.
  if (offset >= bytes_.size()) return 0;
  std::size_t n = std::min<std::uint64_t>(out.size(), bytes_.size() - offset);
  std::memcpy(out.data(), bytes_.data() + offset, n);
  return n;
}

Result<ReadOnlyFile> ReadOnlyFile::open(const std::filesystem::path& path) {
  Result<unique_file_handle> file = open_file(path, FileMode::read);
  if (!file) return fail(std::move(file.error()));
  Result<std::uint64_t> size = file_size(*file);
  if (!size) return fail(std::move(size.error()));
  return ReadOnlyFile(std::move(*file), *size);
}

Result<std::size_t> ReadOnlyFile::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
  return talo::read_at(file_, offset, out);
}

}  // namespace talo
