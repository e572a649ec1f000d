/*
 * Builds streaming decompressors for the ZIP compression methods over a source of compressed
 * bytes. Each decoder derives from Decoder, which owns a 64 KiB input buffer, pulls input on
 * demand and keeps the first error so that every later read repeats it. Subclasses implement
 * decode() on zlib, bzip2, liblzma or Zstandard. make_zip_decoder picks the class by method number
 * and runs init() through started(), so a decoder is returned only once its library stream is set
 * up. Deflate64 is offered only when its header is present at build time.
 */
#include "common/zip_decoders.hpp"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <string>
#include <string_view>

#if __has_include("common/deflate64.hpp")
#include "common/deflate64.hpp"
#define TALO_HAVE_DEFLATE64 1
#else
#define TALO_HAVE_DEFLATE64 0
#endif

namespace talo {
namespace {

constexpr std::size_t input_buffer_size = 64 * 1024;
// The largest LZMA or XZ dictionary, and Zstandard window, that a decoder will allocate.
constexpr std::uint64_t max_window = 64ull * 1024 * 1024;
// 2^26 bytes is 64 MiB, the same limit as max_window.
constexpr int max_zstd_window_log = 26;  // 64 MiB

// Common state of the decoders: the compressed input buffer, the end of input and of the
// stream, and the sticky error.
class Decoder : public ByteSource {
 public:
  Decoder(ByteSource& in, std::string_view name) : in_(in), name_(name) {}

  // Once a decode has failed, every later read returns that same error without calling decode
  // again.
  Result<std::size_t> read(std::span<std::uint8_t> out) final {
    if (error_) return fail(*error_);
    // An empty output span returns 0 here, so decode never sees one.
    if (done_ || out.empty()) return 0;
    Result<std::size_t> r = decode(out);
    if (!r) error_ = r.error();
    return r;
  }

 protected:
  // Decodes into `out` (not empty): returns at least one byte, or 0 after setting done_.
  virtual Result<std::size_t> decode(std::span<std::uint8_t> out) = 0;

  // Reads the next piece of compressed input; an empty span marks its end.
  Result<std::span<const std::uint8_t>> pull() {
    // After the source has reported 0 once, further pulls return empty without reading it again.
    if (in_eof_) return std::span<const std::uint8_t>();
    // The buffer is allocated on the first pull, so a decoder that is never read allocates
    // nothing.
    if (!buffer_) buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(input_buffer_size);
    Result<std::size_t> n = in_.read(std::span(buffer_.get(), input_buffer_size));
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) in_eof_ = true;
    // The span points into buffer_ and is valid only until the next pull. Each decoder pulls again
    // only after its library has consumed the whole piece.
    return std::span<const std::uint8_t>(buffer_.get(), *n);
  }

  Error invalid(std::string_view reason) const {
    return Error(fmt::format("invalid {} data: {}", name_, reason));
  }
  Error truncated() const { return invalid("unexpected end of data"); }

  bool in_eof_ = false;
  bool done_ = false;

 private:
  ByteSource& in_;
  std::string_view name_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::optional<Error> error_;
};

// zlib and bzip2 count available bytes as unsigned int. A larger span is cut to UINT_MAX, so one
// decode fills at most that much.
unsigned clamp_uint(std::size_t n) {
  return static_cast<unsigned>(std::min<std::size_t>(n, UINT_MAX));
}

class InflateDecoder final : public Decoder {
 public:
  explicit InflateDecoder(ByteSource& in) : Decoder(in, "Deflate") {}
  ~InflateDecoder() override {
    if (ready_) inflateEnd(&z_);
  }

  Result<void> init() {
    // Negative window bits select raw Deflate, with no zlib header or checksum, as ZIP stores it.
    if (inflateInit2(&z_, -MAX_WBITS) != Z_OK) return fail("out of memory for the Deflate decoder");
    ready_ = true;
    return {};
  }

 private:
  Result<std::size_t> decode(std::span<std::uint8_t> out) override {
    unsigned want = clamp_uint(out.size());
    z_.next_out = out.data();
    z_.avail_out = want;
    // While avail_out still equals want, nothing has been written yet, so the loop runs until at
    // least one byte comes out.
    while (z_.avail_out == want) {
      // Input is pulled only when the last piece is used up. After the source ends, inflate is
      // still called with no input so it can flush what it holds.
      if (z_.avail_in == 0 && !in_eof_) {
        auto piece = pull();
        if (!piece) return std::unexpected(std::move(piece.error()));
        z_.next_in = const_cast<Bytef*>(piece->data());
        z_.avail_in = static_cast<uInt>(piece->size());
      }
      int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        done_ = true;
        break;
      }
      if (rc == Z_OK) continue;
      // Z_BUF_ERROR means no progress was possible. With no input left, this is a wait for more
      // input, or a cut-short stream once the source has ended.
      if (rc == Z_BUF_ERROR && z_.avail_in == 0) {
        if (in_eof_) return fail(truncated());
        continue;
      }
      if (rc == Z_MEM_ERROR) return fail("out of memory for the Deflate decoder");
      return fail(invalid(z_.msg ? z_.msg : "corrupt stream"));
    }
    // Bytes written in this call. For example, want 4096 with 96 left gives 4000.
    return want - z_.avail_out;
  }

  z_stream z_{};
  bool ready_ = false;
};

class Bzip2Decoder final : public Decoder {
 public:
  explicit Bzip2Decoder(ByteSource& in) : Decoder(in, "bzip2") {}
  ~Bzip2Decoder() override {
    if (ready_) BZ2_bzDecompressEnd(&bz_);
  }

  Result<void> init() {
    // The two zeros turn off verbose output and the small-memory mode.
    if (BZ2_bzDecompressInit(&bz_, 0, 0) != BZ_OK)
      return fail("out of memory for the bzip2 decoder");
    ready_ = true;
    return {};
  }

 private:
  Result<std::size_t> decode(std::span<std::uint8_t> out) override {
    unsigned want = clamp_uint(out.size());
    bz_.next_out = reinterpret_cast<char*>(out.data());
    bz_.avail_out = want;
    while (bz_.avail_out == want) {
      if (bz_.avail_in == 0 && !in_eof_) {
        auto piece = pull();
        if (!piece) return std::unexpected(std::move(piece.error()));
        bz_.next_in = const_cast<char*>(reinterpret_cast<const char*>(piece->data()));
        bz_.avail_in = static_cast<unsigned>(piece->size());
      }
      unsigned before_in = bz_.avail_in;
      int rc = BZ2_bzDecompress(&bz_);
      if (rc == BZ_STREAM_END) {
        done_ = true;
        break;
      }
      if (rc == BZ_MEM_ERROR) return fail("out of memory for the bzip2 decoder");
      if (rc != BZ_OK) return fail(invalid("corrupt stream"));
      // BZ2_bzDecompress returns BZ_OK even when it can do nothing. A call that wrote nothing,
      // consumed nothing and had no input left after the source ended is the only sign of
      // truncation. Without this check the loop would repeat forever.
      if (bz_.avail_out == want && bz_.avail_in == before_in && bz_.avail_in == 0 && in_eof_) {
        return fail(truncated());
      }
    }
    return want - bz_.avail_out;
  }

  bz_stream bz_{};
  bool ready_ = false;
};

// liblzma streams: the raw LZMA1 decoder of ZIP method 14 and the .xz stream decoder of 95.
class LzmaStreamDecoder final : public Decoder {
 public:
  LzmaStreamDecoder(ByteSource& in, std::string_view name, const ZipDecoderOptions& options,
                    bool xz)
      : Decoder(in, name), options_(options), xz_(xz) {}
  ~LzmaStreamDecoder() override { lzma_end(&strm_); }

  Result<void> init() {
    if (!xz_) return {};  // The LZMA decoder starts once its properties header is read.
    // The memory limit is 64 MiB plus 1 MiB. A stream that needs more fails with
    // LZMA_MEMLIMIT_ERROR, reported as "dictionary too large".
    return check(lzma_stream_decoder(&strm_, max_window + (1u << 20), 0));
  }

 private:
  Result<void> check(lzma_ret rc) const {
    switch (rc) {
      case LZMA_OK:
        return {};
      case LZMA_MEM_ERROR:
        return fail(fmt::format("out of memory for the {} decoder", xz_ ? "XZ" : "LZMA"));
      case LZMA_MEMLIMIT_ERROR:
        return fail(invalid("dictionary too large"));
      case LZMA_OPTIONS_ERROR:
        return fail(invalid("unsupported options"));
      // decode passes LZMA_BUF_ERROR here only after the source has ended, so it means the data
      // stopped short.
      case LZMA_BUF_ERROR:
        return fail(truncated());
      default:
        return fail(invalid("corrupt stream"));
    }
  }

  // Reads the ZIP LZMA header (version, properties size, properties) and starts the decoder.
  Result<void> start_lzma() {
    std::uint8_t header[9];
    std::size_t have = 0;
    // The header may be split across pieces, so bytes are gathered until all nine are in. What
    // follows them in the piece stays in strm_ as LZMA data.
    while (have < sizeof header) {
      if (strm_.avail_in == 0) {
        auto piece = pull();
        if (!piece) return std::unexpected(std::move(piece.error()));
        if (piece->empty()) return fail(truncated());
        strm_.next_in = piece->data();
        strm_.avail_in = piece->size();
      }
      std::size_t n = std::min(sizeof header - have, strm_.avail_in);
      std::copy_n(strm_.next_in, n, header + have);
      strm_.next_in += n;
      strm_.avail_in -= n;
      have += n;
      // Bytes 2 and 3 are the little-endian properties size. Only 5 is accepted, and this is
      // checked as soon as four bytes are in.
      if (have >= 4 && (header[2] | header[3] << 8) != 5) {
        return fail(invalid("unsupported properties header"));
      }
    }
    lzma_filter decoded{LZMA_FILTER_LZMA1, nullptr};
    // The five property bytes give the literal/position settings and the dictionary size. liblzma
    // allocates the options, so they are copied out and released with free.
    if (lzma_properties_decode(&decoded, nullptr, header + 4, 5) != LZMA_OK) {
      return fail(invalid("unsupported properties"));
    }
    lzma_options_lzma opts = *static_cast<lzma_options_lzma*>(decoded.options);
    free(decoded.options);
    // No match can reach further back than the entry's start, so a dictionary larger than the
    // entry is never needed.
    std::uint64_t need = std::max<std::uint64_t>(options_.uncompressed_size, LZMA_DICT_SIZE_MIN);
    // For example, a 10 KiB entry whose header asks for an 8 MiB dictionary gets min(8 MiB,
    // max(10240, 4096)) = 10240 bytes.
    opts.dict_size = static_cast<std::uint32_t>(std::min<std::uint64_t>(opts.dict_size, need));
    // After the clamp, this fails only for an entry over 64 MiB whose header asks for more than 64
    // MiB.
    if (opts.dict_size > max_window) return fail(invalid("dictionary too large"));
    opts.ext_flags = options_.lzma_end_marker ? LZMA_LZMA1EXT_ALLOW_EOPM : 0;
    // The 64-bit uncompressed size is split into low and high 32-bit halves for the LZMA1EXT
    // options.
    opts.ext_size_low = static_cast<std::uint32_t>(options_.uncompressed_size);
    opts.ext_size_high = static_cast<std::uint32_t>(options_.uncompressed_size >> 32);
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &opts}, {LZMA_VLI_UNKNOWN, nullptr}};
    // The rest of the header's piece is the start of the LZMA data. It is saved and put back
    // around the decoder's setup so none of it is lost.
    const std::uint8_t* next = strm_.next_in;
    std::size_t avail = strm_.avail_in;
    if (auto r = check(lzma_raw_decoder(&strm_, filters)); !r) return r;
    strm_.next_in = next;
    strm_.avail_in = avail;
    started_ = true;
    return {};
  }

  Result<std::size_t> decode(std::span<std::uint8_t> out) override {
    // The raw decoder can only start on the first read, because its options come from the entry's
    // first bytes.
    if (!xz_ && !started_) {
      if (auto r = start_lzma(); !r) return std::unexpected(std::move(r.error()));
    }
    strm_.next_out = out.data();
    strm_.avail_out = out.size();
    while (strm_.avail_out == out.size()) {
      if (strm_.avail_in == 0 && !in_eof_) {
        auto piece = pull();
        if (!piece) return std::unexpected(std::move(piece.error()));
        strm_.next_in = piece->data();
        strm_.avail_in = piece->size();
      }
      // LZMA_RUN lets liblzma wait for more input. LZMA_FINISH tells it that nothing more comes,
      // so a cut-short stream ends in an error instead of waiting.
      lzma_ret rc = lzma_code(&strm_, in_eof_ && strm_.avail_in == 0 ? LZMA_FINISH : LZMA_RUN);
      if (rc == LZMA_STREAM_END) {
        done_ = true;
        break;
      }
      if (rc == LZMA_OK) continue;
      // Before the source ends, LZMA_BUF_ERROR only means this call made no progress. The loop
      // pulls more input.
      if (rc == LZMA_BUF_ERROR && !in_eof_) continue;
      return std::unexpected(check(rc).error());
    }
    return out.size() - strm_.avail_out;
  }

  lzma_stream strm_ = LZMA_STREAM_INIT;
  ZipDecoderOptions options_;
  bool xz_;
  bool started_ = false;
};

class ZstdDecoder final : public Decoder {
 public:
  explicit ZstdDecoder(ByteSource& in) : Decoder(in, "Zstandard") {}
  ~ZstdDecoder() override { ZSTD_freeDStream(ds_); }

  Result<void> init() {
    ds_ = ZSTD_createDStream();
    if (!ds_) return fail("out of memory for the Zstandard decoder");
    // Frames that declare a window over 2^26 bytes are rejected instead of allocated.
    ZSTD_DCtx_setParameter(ds_, ZSTD_d_windowLogMax, max_zstd_window_log);
    return {};
  }

 private:
  Result<std::size_t> decode(std::span<std::uint8_t> out) override {
    ZSTD_outBuffer ob{out.data(), out.size(), 0};
    while (ob.pos == 0) {
      if (input_.pos == input_.size && !in_eof_) {
        auto piece = pull();
        if (!piece) return std::unexpected(std::move(piece.error()));
        // A new piece replaces input_ only after the old one is fully consumed.
        input_ = ZSTD_inBuffer{piece->data(), piece->size(), 0};
      }
      bool no_input = input_.pos == input_.size;
      // The stream ends only when the source is exhausted right after a frame has finished. A
      // source that ends mid-frame reaches the truncation branch instead.
      if (no_input && in_eof_ && at_frame_end_) {
        done_ = true;
        break;
      }
      std::size_t before = input_.pos;
      std::size_t rc = ZSTD_decompressStream(ds_, &ob, &input_);
      if (ZSTD_isError(rc)) {
        if (ZSTD_getErrorCode(rc) == ZSTD_error_memory_allocation) {
          return fail("out of memory for the Zstandard decoder");
        }
        return fail(invalid(ZSTD_getErrorName(rc)));
      }
      // A return of 0 means a frame is complete and flushed. Any later progress means another
      // frame has begun, so concatenated frames decode as one stream.
      if (rc == 0) {
        at_frame_end_ = true;
      } else if (input_.pos != before || ob.pos != 0) {
        at_frame_end_ = false;
      } else if (no_input && in_eof_) {
        return fail(truncated());
      }
    }
    return ob.pos;
  }

  ZSTD_DStream* ds_ = nullptr;
  ZSTD_inBuffer input_{nullptr, 0, 0};
  bool at_frame_end_ = false;
};

template <class T, class... Args>
Result<std::unique_ptr<ByteSource>> started(Args&&... args) {
  auto decoder = std::make_unique<T>(std::forward<Args>(args)...);
  if (auto r = decoder->init(); !r) return std::unexpected(std::move(r.error()));
  return std::unique_ptr<ByteSource>(std::move(decoder));
}

}  // namespace

bool zip_method_supported(std::uint16_t method) {
  switch (method) {
    // No decoder is built for this method below; make_zip_decoder returns the unsupported-method
    // error for it.
    case zip_stored:
    case zip_deflate:
    case zip_bzip2:
    case zip_lzma:
    case zip_zstd:
    case zip_xz:
      return true;
    case zip_deflate64:
      // True only when the build found the Deflate64 header.
      return TALO_HAVE_DEFLATE64;
    default:
      return false;
  }
}

Result<std::unique_ptr<ByteSource>> make_zip_decoder(std::uint16_t method, ByteSource& compressed,
                                                     const ZipDecoderOptions& options) {
  switch (method) {
    case zip_deflate:
      return started<InflateDecoder>(compressed);
#if TALO_HAVE_DEFLATE64
    case zip_deflate64:
      // Deflate64Decoder needs no init step, so it is built directly.
      return std::unique_ptr<ByteSource>(std::make_unique<Deflate64Decoder>(compressed));
#endif
    case zip_bzip2:
      return started<Bzip2Decoder>(compressed);
    case zip_lzma:
      return started<LzmaStreamDecoder>(compressed, "LZMA", options, false);
    case zip_xz:
      return started<LzmaStreamDecoder>(compressed, "XZ", options, true);
    case zip_zstd:
      return started<ZstdDecoder>(compressed);
    default:
      return fail("unsupported Zip archive: Compression method not supported");
  }
}

}  // namespace talo
