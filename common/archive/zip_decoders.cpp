/*
 * Builds streaming ByteSource decoders for ZIP compression methods on top of zlib, bzip2, liblzma
 * and zstd, and hands Deflate64 to its own decoder. make_zip_decoder picks a decoder class by
 * method, and started constructs it and runs its init. Each read goes through Decoder::read, which
 * keeps a sticky error and an end flag and calls the codec's decode; decode pulls compressed input
 * through pull in pieces of up to 64 KiB. A ZipDecoderPool keeps one spare zlib, XZ and Zstandard
 * state: Pooled takes it when a decoder is built and puts it back when the decoder is destroyed,
 * so later entries can skip allocation.
 */
#include "common/archive/zip_decoders.hpp"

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

#include "common/archive/deflate64.hpp"

namespace talo {
namespace {

// Size of the one input buffer each decoder allocates on its first pull.
constexpr std::size_t kInputBufferSize = 64 * 1024;
// The largest LZMA or XZ dictionary, and Zstandard window, that a decoder will allocate.
constexpr std::uint64_t kMaxWindow = 64ull * 1024 * 1024;
// Zstandard frames that ask for a larger window make ZSTD_decompressStream fail, which is reported
// through invalid().
constexpr int kMaxZstdWindowLog = 26;  // 64 MiB

// Frees zlib's internal state before the z_stream itself. The z_stream lives on the heap so that
// its pointer can move into and out of the pool.
struct InflateEnd {
  void operator()(z_stream* z) const {
    inflateEnd(z);
    delete z;
  }
};
// Same pattern for liblzma: lzma_end releases the coder, then the heap lzma_stream is deleted.
struct LzmaEnd {
  void operator()(lzma_stream* s) const {
    lzma_end(s);
    delete s;
  }
};
// The context comes from ZSTD_createDStream, so ZSTD_freeDStream alone releases it.
struct ZstdFree {
  void operator()(ZSTD_DStream* d) const { ZSTD_freeDStream(d); }
};
using InflateState = std::unique_ptr<z_stream, InflateEnd>;
using LzmaState = std::unique_ptr<lzma_stream, LzmaEnd>;
using ZstdState = std::unique_ptr<ZSTD_DStream, ZstdFree>;

}  // namespace

// One kept state per pooled codec. A slot stays empty until a decoder of that kind finishes set-up
// and is destroyed without an error.
struct ZipDecoderPool::Spares {
  InflateState inflate;
  LzmaState xz;
  ZstdState zstd;
};

ZipDecoderPool::ZipDecoderPool() : spares_(std::make_unique<Spares>()) {}
ZipDecoderPool::~ZipDecoderPool() = default;

namespace {

// Takes the kept state of `slot` (when there is a pool and it holds one), and gives it back.
template <class State>
class Pooled {
 public:
  // Moving the state out leaves the slot empty, so two decoders alive at once never share a state.
  // A null slot means there is no pool and the decoder owns its state alone.
  explicit Pooled(State* slot) : slot_(slot) {
    if (slot_) state_ = std::move(*slot_);
  }
  ~Pooled() {
    // The state goes back only if the slot is still empty and set-up finished. If another decoder
    // refilled the slot first, this state is freed instead. Codecs clear ready_ on a decode error,
    // so a broken state is destroyed rather than reused.
    if (slot_ && !*slot_ && ready_) *slot_ = std::move(state_);
  }
  Pooled(const Pooled&) = delete;
  Pooled& operator=(const Pooled&) = delete;

  // Null until init creates a state or the slot supplies one.
  State state_;
  // Whether the state finished its set-up, so that it can be used again.
  bool ready_ = false;

 private:
  State* slot_;
};

// Common state of the decoders: the compressed input buffer, the end of input and of the
// stream, and the sticky error.
class Decoder : public ByteSource {
 public:
  // name_ is a view. Every caller shown passes a string literal, so the text outlives the decoder.
  Decoder(ByteSource& in, std::string_view name) : in_(in), name_(name) {}

  Result<std::size_t> read(std::span<std::uint8_t> out) final {
    // After a failure, each later read returns the first error again without touching the codec.
    if (error_) return fail(*error_);
    // An empty `out` never reaches decode, which keeps decode's precondition.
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
    // Once `in_` has returned 0, it is not read again. Decoders test in_eof_ to tell the end of
    // input from a drained buffer.
    if (in_eof_) return std::span<const std::uint8_t>();
    // The returned span points into this single buffer, so the next pull overwrites it. The
    // decoders pull only when their pending input count is 0.
    if (!buffer_) buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(kInputBufferSize);
    Result<std::size_t> n = in_.read(std::span(buffer_.get(), kInputBufferSize));
    if (!n) return fail(std::move(n.error()));
    // Zero bytes from `in_` marks the end of input; the empty span is still returned.
    if (*n == 0) in_eof_ = true;
    return std::span<const std::uint8_t>(buffer_.get(), *n);
  }

  Error invalid(std::string_view reason) const {
    // For example, the name "bzip2" with truncated() gives "invalid bzip2 data: unexpected end of
    // data".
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

// zlib and bzip2 count bytes in unsigned ints. A 5 GiB span on a 64-bit build becomes UINT_MAX, so
// decode writes at most UINT_MAX bytes per call.
unsigned clamp_uint(std::size_t n) {
  return static_cast<unsigned>(std::min<std::size_t>(n, UINT_MAX));
}

class InflateDecoder final : public Decoder {
 public:
  InflateDecoder(ByteSource& in, ZipDecoderPool* pool)
      : Decoder(in, "Deflate"), z_(pool ? &pool->spares().inflate : nullptr) {}

  // A pooled state is reused through inflateReset; if the reset fails, it is dropped and a new one
  // is allocated. Clearing next_in first discards any pointer into an earlier decoder's buffer.
  Result<void> init() {
    if (z_.state_) {
      z_.state_->next_in = nullptr;
      z_.state_->avail_in = 0;
      if (inflateReset(z_.state_.get()) == Z_OK) {
        z_.ready_ = true;
        return {};
      }
      z_.state_.reset();
    }
    auto* z = new z_stream{};
    // Negative window bits select raw deflate with a 32 KiB window and no zlib header or trailer.
    if (inflateInit2(z, -MAX_WBITS) != Z_OK) {
      delete z;
      return fail("out of memory for the Deflate decoder");
    }
    z_.state_.reset(z);
    z_.ready_ = true;
    return {};
  }

 private:
  Result<std::size_t> decode(std::span<std::uint8_t> out) override {
    z_stream& z = *z_.state_;
    unsigned want = clamp_uint(out.size());
    z.next_out = out.data();
    z.avail_out = want;
    // avail_out still equal to want means nothing has been written yet, so the loop feeds input
    // until at least one byte is produced or the stream ends.
    while (z.avail_out == want) {
      if (z.avail_in == 0 && !in_eof_) {
        auto piece = pull();
        if (!piece) return fail(std::move(piece.error()));
        z.next_in = const_cast<Bytef*>(piece->data());
        z.avail_in = static_cast<uInt>(piece->size());
      }
      int rc = inflate(&z, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        done_ = true;
        break;
      }
      if (rc == Z_OK) continue;
      // With the input used up, inflate cannot progress. If input has ended the data is truncated;
      // otherwise the loop pulls more.
      if (rc == Z_BUF_ERROR && z.avail_in == 0) {
        if (in_eof_) return fail(truncated());
        continue;
      }
      // Marks the state as unfit for the pool.
      z_.ready_ = false;
      if (rc == Z_MEM_ERROR) return fail("out of memory for the Deflate decoder");
      return fail(invalid(z.msg ? z.msg : "corrupt stream"));
    }
    return want - z.avail_out;
  }

  Pooled<InflateState> z_;
};

class Bzip2Decoder final : public Decoder {
 public:
  explicit Bzip2Decoder(ByteSource& in) : Decoder(in, "bzip2") {}
  // Library state exists only after a successful init.
  ~Bzip2Decoder() override {
    if (ready_) BZ2_bzDecompressEnd(&bz_);
  }

  Result<void> init() {
    // Arguments are verbosity 0 and the normal mode, not the small-memory mode.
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
        if (!piece) return fail(std::move(piece.error()));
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
      // BZ2_bzDecompress can return BZ_OK without progress. No output, no input consumed, and
      // input exhausted and ended means truncated data; without this check the loop would spin.
      if (bz_.avail_out == want && bz_.avail_in == before_in && bz_.avail_in == 0 && in_eof_) {
        return fail(truncated());
      }
    }
    return want - bz_.avail_out;
  }

  // Value-initialising leaves the allocator hooks null, so bzlib uses its default allocator.
  bz_stream bz_{};
  bool ready_ = false;
};

// liblzma streams: the raw LZMA1 decoder of ZIP method 14 and the .xz stream decoder of 95.
class LzmaStreamDecoder final : public Decoder {
 public:
  // Only XZ decoders with a pool get a slot; raw LZMA streams always start with a state of their
  // own.
  LzmaStreamDecoder(ByteSource& in, std::string_view name, const ZipDecoderOptions& options,
                    bool xz, ZipDecoderPool* pool)
      : Decoder(in, name),
        strm_(xz && pool ? &pool->spares().xz : nullptr),
        options_(options),
        xz_(xz) {}

  Result<void> init() {
    if (!strm_.state_) strm_.state_.reset(new lzma_stream(LZMA_STREAM_INIT));
    strm().next_in = nullptr;
    strm().avail_in = 0;
    if (!xz_) return {};  // The LZMA decoder starts once its properties header is read.
    // The memory limit is the 64 MiB window plus 1 MiB for decoder overhead. Streams that need
    // more fail with LZMA_MEMLIMIT_ERROR, which check reports as "dictionary too large". Flags 0
    // decode a single .xz stream.
    if (auto r = check(lzma_stream_decoder(&strm(), kMaxWindow + (1u << 20), 0)); !r) return r;
    strm_.ready_ = true;
    return {};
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
      case LZMA_BUF_ERROR:
        return fail(truncated());
      default:
        return fail(invalid("corrupt stream"));
    }
  }

  // Reads the ZIP LZMA header (version, properties size, properties) and starts the decoder.
  Result<void> start_lzma() {
    // 9 bytes: a 2-byte version, a 2-byte little-endian properties size, then 5 property bytes.
    std::uint8_t header[9];
    std::size_t have = 0;
    while (have < sizeof header) {
      if (strm().avail_in == 0) {
        auto piece = pull();
        if (!piece) return fail(std::move(piece.error()));
        if (piece->empty()) return fail(truncated());
        strm().next_in = piece->data();
        strm().avail_in = piece->size();
      }
      // The header may span several pulls. Its bytes are consumed from the stream's input, so
      // whatever remains there is compressed data.
      std::size_t n = std::min(sizeof header - have, strm().avail_in);
      std::copy_n(strm().next_in, n, header + have);
      strm().next_in += n;
      strm().avail_in -= n;
      have += n;
      // The size is checked as soon as bytes 2 and 3 are in. For example, bytes 05 00 give 5 and
      // pass.
      if (have >= 4 && (header[2] | header[3] << 8) != 5) {
        return fail(invalid("unsupported properties header"));
      }
    }
    lzma_filter decoded{LZMA_FILTER_LZMA1, nullptr};
    // liblzma allocates the decoded options; they are copied and then freed.
    if (lzma_properties_decode(&decoded, nullptr, header + 4, 5) != LZMA_OK) {
      return fail(invalid("unsupported properties"));
    }
    lzma_options_lzma opts = *static_cast<lzma_options_lzma*>(decoded.options);
    free(decoded.options);
    // No match can reach further back than the entry's start, so a dictionary larger than the
    // entry is never needed.
    std::uint64_t need = std::max<std::uint64_t>(options_.uncompressed_size, LZMA_DICT_SIZE_MIN);
    // Example: the header asks for 8 MiB and the entry is 100000 bytes. need = max(100000, 4096) =
    // 100000, so the dictionary becomes 100000 bytes.
    opts.dict_size = static_cast<std::uint32_t>(std::min<std::uint64_t>(opts.dict_size, need));
    // Reached only when both the header's dictionary and the entry size exceed 64 MiB.
    if (opts.dict_size > kMaxWindow) return fail(invalid("dictionary too large"));
    // The end marker is accepted only when the entry says one is present. The uncompressed size,
    // split into low and high 32-bit halves, tells the decoder where to stop.
    opts.ext_flags = options_.lzma_end_marker ? LZMA_LZMA1EXT_ALLOW_EOPM : 0;
    opts.ext_size_low = static_cast<std::uint32_t>(options_.uncompressed_size);
    opts.ext_size_high = static_cast<std::uint32_t>(options_.uncompressed_size >> 32);
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &opts}, {LZMA_VLI_UNKNOWN, nullptr}};
    // Keeps the input position just past the header across the decoder set-up, so the leftover
    // compressed bytes are fed next.
    const std::uint8_t* next = strm().next_in;
    std::size_t avail = strm().avail_in;
    if (auto r = check(lzma_raw_decoder(&strm(), filters)); !r) return r;
    strm().next_in = next;
    strm().avail_in = avail;
    started_ = true;
    return {};
  }

  Result<std::size_t> decode(std::span<std::uint8_t> out) override {
    // The raw LZMA decoder starts on the first read, because its header sits at the front of the
    // compressed input.
    if (!xz_ && !started_) {
      if (auto r = start_lzma(); !r) return fail(std::move(r.error()));
    }
    strm().next_out = out.data();
    strm().avail_out = out.size();
    while (strm().avail_out == out.size()) {
      if (strm().avail_in == 0 && !in_eof_) {
        auto piece = pull();
        if (!piece) return fail(std::move(piece.error()));
        strm().next_in = piece->data();
        strm().avail_in = piece->size();
      }
      // LZMA_FINISH is passed only once input has ended and is drained, so liblzma reports a
      // cut-off stream instead of waiting for more.
      lzma_ret rc = lzma_code(&strm(), in_eof_ && strm().avail_in == 0 ? LZMA_FINISH : LZMA_RUN);
      if (rc == LZMA_STREAM_END) {
        done_ = true;
        break;
      }
      if (rc == LZMA_OK) continue;
      // LZMA_BUF_ERROR before the end of input just means more input is needed. After the end, it
      // reaches check and becomes truncated().
      if (rc == LZMA_BUF_ERROR && !in_eof_) continue;
      strm_.ready_ = false;
      return fail(check(rc).error());
    }
    return out.size() - strm().avail_out;
  }

  lzma_stream& strm() { return *strm_.state_; }

  Pooled<LzmaState> strm_;
  ZipDecoderOptions options_;
  bool xz_;
  bool started_ = false;
};

class ZstdDecoder final : public Decoder {
 public:
  ZstdDecoder(ByteSource& in, ZipDecoderPool* pool)
      : Decoder(in, "Zstandard"), ds_(pool ? &pool->spares().zstd : nullptr) {}

  Result<void> init() {
    if (ds_.state_) {
      // A session-only reset keeps the window limit set when the context was created.
      ZSTD_DCtx_reset(ds_.state_.get(), ZSTD_reset_session_only);
    } else {
      ds_.state_.reset(ZSTD_createDStream());
      if (!ds_.state_) return fail("out of memory for the Zstandard decoder");
      ZSTD_DCtx_setParameter(ds_.state_.get(), ZSTD_d_windowLogMax, kMaxZstdWindowLog);
    }
    ds_.ready_ = true;
    return {};
  }

 private:
  Result<std::size_t> decode(std::span<std::uint8_t> out) override {
    ZSTD_outBuffer ob{out.data(), out.size(), 0};
    while (ob.pos == 0) {
      if (input_.pos == input_.size && !in_eof_) {
        auto piece = pull();
        if (!piece) return fail(std::move(piece.error()));
        input_ = ZSTD_inBuffer{piece->data(), piece->size(), 0};
      }
      bool no_input = input_.pos == input_.size;
      // The stream ends only when input is exhausted and ended and the last call completed a
      // frame. Concatenated frames decode one after another, because new progress clears
      // at_frame_end_.
      if (no_input && in_eof_ && at_frame_end_) {
        done_ = true;
        break;
      }
      std::size_t before = input_.pos;
      std::size_t rc = ZSTD_decompressStream(ds_.state_.get(), &ob, &input_);
      if (ZSTD_isError(rc)) {
        ds_.ready_ = false;
        if (ZSTD_getErrorCode(rc) == ZSTD_error_memory_allocation) {
          return fail("out of memory for the Zstandard decoder");
        }
        return fail(invalid(ZSTD_getErrorName(rc)));
      }
      // A return of 0 means a frame was fully decoded and flushed.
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

  Pooled<ZstdState> ds_;
  // Persists across reads and points into the Decoder's input buffer.
  ZSTD_inBuffer input_{nullptr, 0, 0};
  bool at_frame_end_ = false;
};

// If init fails, the decoder is destroyed here. Its Pooled member never set ready_, so no state
// goes back to the pool.
template <class T, class... Args>
Result<std::unique_ptr<ByteSource>> started(Args&&... args) {
  auto decoder = std::make_unique<T>(std::forward<Args>(args)...);
  if (auto r = decoder->init(); !r) return fail(std::move(r.error()));
  return std::unique_ptr<ByteSource>(std::move(decoder));
}

}  // namespace

bool zip_method_supported(std::uint16_t method) {
  switch (method) {
    case kZipStored:
    case kZipDeflate:
    case kZipBzip2:
    case kZipLzma:
    case kZipZstd:
    case kZipXz:
    case kZipDeflate64:
      return true;
    default:
      return false;
  }
}

Result<std::unique_ptr<ByteSource>> make_zip_decoder(std::uint16_t method, ByteSource& compressed,
                                                     const ZipDecoderOptions& options,
                                                     ZipDecoderPool* pool) {
  switch (method) {
    case kZipDeflate:
      return started<InflateDecoder>(compressed, pool);
    case kZipDeflate64:
      // Deflate64Decoder has no init step, so it is built directly.
      return std::unique_ptr<ByteSource>(std::make_unique<Deflate64Decoder>(compressed));
    case kZipBzip2:
      return started<Bzip2Decoder>(compressed);
    case kZipLzma:
      return started<LzmaStreamDecoder>(compressed, "LZMA", options, false, pool);
    case kZipXz:
      return started<LzmaStreamDecoder>(compressed, "XZ", options, true, pool);
    case kZipZstd:
      return started<ZstdDecoder>(compressed, pool);
    default:
      return fail("unsupported Zip archive: Compression method not supported");
  }
}

}  // namespace talo
