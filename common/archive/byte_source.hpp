// A pull-style stream of bytes: archive entries, their decoders and files are read through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.hpp"

namespace talo {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to `out.size()` bytes into `out` and returns how many were read; returns 0 only
  // at the end of the data (or when `out` is empty).
  [[nodiscard]] virtual Result<std::size_t> read(std::span<std::uint8_t> out) = 0;
};

}  // namespace talo
