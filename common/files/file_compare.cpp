/*
 * Compares two files byte by byte. It opens both read-only, checks their sizes, then reads the
 * same 64 KiB window from each at the same offset until the first file's size is reached.
 */
#include "common/files/file_compare.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/files/read_only_file.hpp"

namespace talo {

bool same_file_contents(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto first = ReadOnlyFile::open(a);
  auto second = ReadOnlyFile::open(b);
  // A failed open counts as different. Unequal sizes settle the answer before any byte is read.
  if (!first || !second || first->size() != second->size()) return false;
  std::vector<std::uint8_t> first_bytes(64 * 1024), second_bytes(first_bytes.size());
  for (std::uint64_t offset = 0; offset < first->size();) {
    auto got_first = first->read_at(offset, first_bytes);
    auto got_second = second->read_at(offset, second_bytes);
    // Unequal counts mean the files no longer have the same length. A count of 0 before the
    // recorded size is reached means a file shrank while it was being read; without this check,
    // offset would never advance and the loop would not end.
    if (!got_first || !got_second || *got_first != *got_second || *got_first == 0) return false;
    const auto count = static_cast<std::ptrdiff_t>(*got_first);
    if (!std::equal(first_bytes.begin(), first_bytes.begin() + count, second_bytes.begin())) {
      return false;
    }
    offset += *got_first;
  }
  return true;
}

}  // namespace talo
