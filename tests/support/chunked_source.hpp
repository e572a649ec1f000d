// A ByteSource over bytes in memory that hands them out in chunks of at most a given size, as
// a file or a network stream may.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "common/archive/byte_source.hpp"

namespace talo_test {

class ChunkedSource final : public talo::ByteSource {
 public:
  // Reads `data` (which must outlive the source), at most `chunk` bytes per read.
  explicit ChunkedSource(std::span<const std::uint8_t> data, std::size_t chunk = SIZE_MAX)
      : data_(data), chunk_(chunk) {}
  talo::Result<std::size_t> read(std::span<std::uint8_t> out) override {
    const std::size_t n = std::min({out.size(), chunk_, data_.size() - pos_});
    if (n != 0) std::memcpy(out.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

}  // namespace talo_test
