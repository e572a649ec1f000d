// Streaming decoder for Deflate64 ("enhanced deflate", ZIP method 9).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/archive/byte_source.hpp"
#include "common/error.hpp"

namespace talo {

// Decodes raw Deflate64 data pulled from `compressed` as it is read. Memory stays bounded
// (about 430 KiB: the 64 KiB window, decoded bytes not yet read, input and code tables) whatever
// the stream holds. May read ahead in `compressed` past the end of the stream; data after the
// final block is ignored. Bad or truncated data
// gives an error whose message starts with "invalid Deflate64 data: "; an error from
// `compressed` is returned as it is. After an error every later read returns the same error.
// Not thread-safe; `compressed` must outlive the decoder.
class Deflate64Decoder final : public ByteSource {
 public:
  explicit Deflate64Decoder(ByteSource& compressed);
  ~Deflate64Decoder() override;
  Deflate64Decoder(Deflate64Decoder&&) noexcept;
  Deflate64Decoder& operator=(Deflate64Decoder&&) noexcept;

  // Fills `out` with the next decoded bytes; returns 0 only at the end of the stream (or for
  // an empty `out`).
  [[nodiscard]] Result<std::size_t> read(std::span<std::uint8_t> out) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace talo
