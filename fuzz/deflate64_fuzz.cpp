// Decodes arbitrary bytes as Deflate64, through read spans and source chunks whose sizes come
// from the input's first bytes. Any outcome but a crash, a hang or a read out of bounds is fine;
// a stream that decodes must give the same bytes through one large span.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "common/archive/deflate64.hpp"
#include "tests/support/chunked_source.hpp"

namespace {

constexpr std::size_t kMaxOutput = 1 << 20;

// Returns the decoded bytes, or nothing when the stream is bad (or decodes to too much).
bool decode(std::span<const std::uint8_t> stream, std::size_t chunk,
            std::span<const std::uint8_t> span_sizes, std::vector<std::uint8_t>& out) {
  talo_test::ChunkedSource source(stream, chunk);
  talo::Deflate64Decoder decoder(source);
  constexpr std::size_t kBufSize = 1 << 17;
  const auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(kBufSize);
  for (std::size_t i = 0;; ++i) {
    std::size_t want = kBufSize;
    if (!span_sizes.empty()) {
      const std::uint8_t s = span_sizes[i % span_sizes.size()];
      want = s < 128 ? std::size_t{s} + 1 : static_cast<std::size_t>(s - 127) << 10;
    }
    auto n = decoder.read(std::span(buf.get(), want));
    if (!n) return false;
    if (*n > want) std::abort();
    if (*n == 0) return true;
    out.insert(out.end(), buf.get(), buf.get() + *n);
    if (out.size() > kMaxOutput) return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  // Byte 0: source chunk size; byte 1: how many span sizes follow; then the stream.
  const std::size_t chunk = data[0] < 200 ? std::size_t{data[0]} + 1 : SIZE_MAX;
  const std::size_t nsizes = std::min<std::size_t>(data[1] % 8, size - 2);
  const std::span<const std::uint8_t> sizes(data + 2, nsizes);
  const std::span<const std::uint8_t> stream(data + 2 + nsizes, size - 2 - nsizes);

  std::vector<std::uint8_t> small, large;
  const bool ok = decode(stream, chunk, sizes, small);
  if (ok != decode(stream, SIZE_MAX, {}, large)) {
    if (small.size() <= kMaxOutput && large.size() <= kMaxOutput) std::abort();
  } else if (ok && small != large) {
    std::abort();
  }
  return 0;
}
