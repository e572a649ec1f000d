// Decoders for the compression methods of ZIP entries, each a ByteSource over the entry's
// compressed bytes.
#pragma once

#include <cstdint>
#include <memory>

#include "common/archive/byte_source.hpp"
#include "common/error.hpp"

namespace talo {

// ZIP compression method numbers.
inline constexpr std::uint16_t kZipStored = 0;
inline constexpr std::uint16_t kZipDeflate = 8;
inline constexpr std::uint16_t kZipDeflate64 = 9;
inline constexpr std::uint16_t kZipBzip2 = 12;
inline constexpr std::uint16_t kZipLzma = 14;
inline constexpr std::uint16_t kZipZstd = 93;
inline constexpr std::uint16_t kZipXz = 95;

// Returns whether entries of `method` can be decoded (stored included).
bool zip_method_supported(std::uint16_t method);

// What a decoder may know of its entry from the central directory.
struct ZipDecoderOptions {
  // The declared size of the decoded data. LZMA needs it to find the end of a stream without
  // an end marker; LZMA and XZ also size their dictionary by it.
  std::uint64_t uncompressed_size = 0;
  // General-purpose flag bit 1 for LZMA: the stream may end with an end-of-stream marker.
  bool lzma_end_marker = false;
};

// Decoder states kept between entries, so that each entry does not set up its decoder anew
// (an XZ decoder allocates its whole dictionary, up to 64 MiB). A decoder made with a pool
// takes a kept state when there is one and gives its own back when it ends. Not thread-safe;
// it must outlive the decoders made with it.
class ZipDecoderPool {
 public:
  ZipDecoderPool();
  ~ZipDecoderPool();
  ZipDecoderPool(const ZipDecoderPool&) = delete;
  ZipDecoderPool& operator=(const ZipDecoderPool&) = delete;

  struct Spares;
  Spares& spares() { return *spares_; }

 private:
  std::unique_ptr<Spares> spares_;
};

// Returns a decoder of the compressed method `method` (not stored) that pulls its input from
// `compressed`, which must outlive it, as must `pool` when given. Memory stays bounded whatever the
// input declares: LZMA and XZ dictionaries and Zstandard windows above 64 MiB are refused. Corrupt
// or truncated data gives errors such as "invalid Deflate data: unexpected end of data"; an error
// of `compressed` is returned as it is. After an error every later read returns it again. Fails for
// an unsupported method with "unsupported Zip archive: Compression method not supported".
[[nodiscard]] Result<std::unique_ptr<ByteSource>> make_zip_decoder(std::uint16_t method,
                                                                   ByteSource& compressed,
                                                                   const ZipDecoderOptions& options,
                                                                   ZipDecoderPool* pool = nullptr);

}  // namespace talo
