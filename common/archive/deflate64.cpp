/*
 * Decodes a Deflate64 stream pulled from a ByteSource: Deflate with 64 KiB distances, 32 distance
 * codes and a length code 285 that carries 16 extra bits. read hands out bytes already decoded
 * into a window. Once they are drained, decode runs block_header, stored and huffman until 256 KiB
 * more are decoded or the final block ends. A full area then slides its last 64 KiB to the front
 * to serve as match history. Huffman codes are looked up in root tables with one level of
 * sub-tables, and huffman switches to an unchecked fast loop while enough input and room remain.
 * The first error is kept and returned by later reads.
 */
#include "common/archive/deflate64.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace talo {
namespace {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

constexpr std::size_t kHistory = 64 * 1024;  // the farthest a match reaches back
constexpr std::size_t kArea = 256 * 1024;    // bytes decoded between two slides of the window
// Output goes to window positions [kHistory, kAreaEnd); when pos reaches kAreaEnd, the last
// kHistory bytes slide to the front.
constexpr std::size_t kAreaEnd = kHistory + kArea;
constexpr std::size_t kSlack = 64;  // lets match copies overshoot the area's end
constexpr std::size_t kInSize = 64 * 1024;
constexpr std::size_t kInMargin = 64;  // unread input bytes the fast loop needs at each step

// Width of each root table's index; longer codes go through one sub-table. kPreRoot equals the
// longest precode length (3-bit lengths, so 7), so the precode table never needs sub-tables.
constexpr unsigned kLitRoot = 11;
constexpr unsigned kDistRoot = 8;
constexpr unsigned kPreRoot = 7;
constexpr unsigned kMaxLen = 15;
// At most one sub-table per symbol, each of at most 2^(15-root) entries: 2048 + 288*16 = 6656
// literal/length entries and 256 + 32*128 = 4352 distance entries.
constexpr std::size_t kLitTableSize = (1u << kLitRoot) + 288 * (1u << (kMaxLen - kLitRoot));
constexpr std::size_t kDistTableSize = (1u << kDistRoot) + 32 * (1u << (kMaxLen - kDistRoot));
constexpr std::size_t kPreTableSize = 1u << kPreRoot;

// A decoding table entry: bits 0-5 the code length (the whole code, also in sub-tables),
// bits 6-10 the number of extra bits (or a sub-table's index bits), bits 11-26 the value
// (literal byte, length or distance base, or a sub-table's offset), bits 27-31 flags.
constexpr u32 kLiteral = 1u << 31;
constexpr u32 kSubTable = 1u << 29;
constexpr u32 kEndOfBlock = 1u << 28;
constexpr u32 kInvalid = 1u << 27;

// For example, a distance code 29 with a 5-bit code is make_entry(24577, 5, 13, 0), so value_of
// gives 24577 and extra_bits gives 13.
constexpr u32 make_entry(u32 value, u32 code_len, u32 extra, u32 flags) {
  return flags | value << 11 | extra << 6 | code_len;
}
constexpr unsigned code_len(u32 e) { return e & 63; }
constexpr unsigned extra_bits(u32 e) { return (e >> 6) & 31; }
constexpr unsigned value_of(u32 e) { return (e >> 11) & 0xFFFF; }
// With a code length of 0, the checks on available bits never reject an invalid entry, so callers
// test kInvalid separately.
constexpr u32 kInvalidEntry = make_entry(0, 0, 0, kInvalid);

// Length codes 257..285; code 285 carries 16 extra bits over base 3 (lengths 3..65538).
constexpr std::array<u16, 29> kLengthBase = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                             15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                             67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::array<u8, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                             2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
// Distance codes 0..31; codes 30 and 31 reach back up to 65536 bytes.
constexpr std::array<u16, 32> kDistBase = {1,    2,    3,    4,     5,     7,     9,     13,
                                           17,   25,   33,   49,    65,    97,    129,   193,
                                           257,  385,  513,  769,   1025,  1537,  2049,  3073,
                                           4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::array<u8, 32> kDistExtra = {0,  0,  0,  0,  1,  1,  2,  2,  3,  3, 4,
                                           4,  5,  5,  6,  6,  7,  7,  8,  8,  9, 9,
                                           10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
// The order in which code length code lengths are sent.
constexpr std::array<u8, 19> kPrecodeOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                              11, 4,  12, 3, 13, 2, 14, 1, 15};

enum class Alphabet { literal_length, distance, precode };

// Gives each symbol the entry the decoders need: literals their byte, lengths and distances their
// base and extra-bit count, and symbol 256 the end-of-block flag. Symbols 286 and 287, which only
// the fixed code assigns, become invalid.
u32 symbol_entry(Alphabet alphabet, unsigned symbol, unsigned len) {
  switch (alphabet) {
    case Alphabet::precode:
      return make_entry(symbol, len, 0, 0);
    case Alphabet::distance:
      return make_entry(kDistBase[symbol], len, kDistExtra[symbol], 0);
    case Alphabet::literal_length:
      if (symbol < 256) return make_entry(symbol, len, 0, kLiteral);
      if (symbol == 256) return make_entry(0, len, 0, kEndOfBlock);
      if (symbol <= 285) {
        return make_entry(kLengthBase[symbol - 257], len, kLengthExtra[symbol - 257], 0);
      }
      return make_entry(0, len, 0, kInvalid);
  }
  return kInvalidEntry;
}

// Deflate packs Huffman codes from their most significant bit, while the bit buffer is consumed
// from its least significant end, so table indices use the reversed code: code 0b110 of length 3
// becomes 0b011.
u32 reverse_bits(u32 code, unsigned len) {
  u32 r = 0;
  for (unsigned i = 0; i < len; ++i) {
    r = (r << 1) | (code & 1);
    code >>= 1;
  }
  return r;
}

// Fills `table` (a root table of 2^root entries followed by sub-tables) for the canonical
// code with code lengths `lens`. Returns false when the lengths are over-subscribed or leave
// the code incomplete; an incomplete code of at most one length-1 code (and, for `allow_empty`,
// no code at all) is accepted, its unused codes decoding to invalid entries.
bool build_table(std::span<u32> table, unsigned root, std::span<const u8> lens, Alphabet alphabet,
                 bool allow_empty) {
  std::array<unsigned, kMaxLen + 1> count{};
  for (u8 len : lens) ++count[len];
  // Zero-length symbols are unused and must not take codes.
  count[0] = 0;
  // `left` counts the unused codes at each length: each length doubles it, and that length's codes
  // use some up. Lengths {1,2,2} end with 0 (complete); {1,1,1} drive it below 0 at length 1
  // (over-subscribed).
  int left = 1;
  unsigned max_len = 0;
  for (unsigned len = 1; len <= kMaxLen; ++len) {
    left = 2 * left - static_cast<int>(count[len]);
    if (left < 0) return false;
    if (count[len] != 0) max_len = len;
  }
  const std::size_t root_size = std::size_t{1} << root;
  // Accepted incomplete codes have at most one length-1 code, so they need no sub-tables, and the
  // root slots that no code claims stay invalid.
  if (left > 0) {
    if (max_len > 1 || (max_len == 0 && !allow_empty)) return false;
    std::fill(table.begin(), table.begin() + root_size, kInvalidEntry);
  }

  // Counting sort by length and then by symbol, which is the canonical order; offset[len] is where
  // the first symbol of that length goes.
  std::array<unsigned, kMaxLen + 2> offset{};
  for (unsigned len = 1; len <= kMaxLen; ++len) offset[len + 1] = offset[len] + count[len];
  const unsigned total = offset[kMaxLen + 1];
  std::array<u16, 288> sorted;
  for (unsigned s = 0; s < lens.size(); ++s) {
    if (lens[s] != 0) sorted[offset[lens[s]]++] = static_cast<u16>(s);
  }
  // The first code of each length is the previous length's first code plus its count, shifted left
  // once. For example, lengths {2,1,3,3} for symbols A-D give B=0, A=10, C=110, D=111.
  std::array<u32, kMaxLen + 1> next_code{};
  u32 code = 0;
  for (unsigned len = 1; len <= kMaxLen; ++len) {
    code = (code + count[len - 1]) << 1;
    next_code[len] = code;
  }
  std::array<u16, 288> codes;
  for (unsigned i = 0; i < total; ++i) codes[i] = static_cast<u16>(next_code[lens[sorted[i]]]++);

  // Sub-tables are appended after the root, in the order their groups are met.
  std::size_t sub_next = root_size;
  unsigned i = 0;
  while (i < total) {
    unsigned len = lens[sorted[i]];
    // A short code fills every root slot whose low `len` bits equal its reversed code, stepping by
    // 2^len. A length-3 code reversed to 3 in a 7-bit root fills slots 3, 11, ..., 123: 16 slots
    // in all.
    if (len <= root) {
      const u32 entry = symbol_entry(alphabet, sorted[i], len);
      for (std::size_t j = reverse_bits(codes[i], len); j < root_size; j += std::size_t{1} << len) {
        table[j] = entry;
      }
      ++i;
      continue;
    }
    // The codes that share these first `root` bits are contiguous and get one sub-table.
    const u32 prefix = codes[i] >> (len - root);
    unsigned end = i;
    while (end < total && u32{codes[end]} >> (lens[sorted[end]] - root) == prefix) ++end;
    // The codes are sorted by length, so the group's last code is its longest, and its bits beyond
    // the root set the sub-table's size.
    const unsigned sub_bits = lens[sorted[end - 1]] - root;
    const std::size_t sub_size = std::size_t{1} << sub_bits;
    // Rejects a layout that would run past the end of the table.
    if (sub_next + sub_size > table.size()) return false;
    // The root slot for the shared prefix holds the sub-table's offset and index width. Its code
    // length is 0, so a lookup must follow it before consuming any bits.
    table[reverse_bits(prefix, root)] =
        make_entry(static_cast<u32>(sub_next), 0, sub_bits, kSubTable);
    for (; i < end; ++i) {
      len = lens[sorted[i]];
      const u32 entry = symbol_entry(alphabet, sorted[i], len);
      // A sub-table is indexed by the reversed code's bits past the root, and the group's shorter
      // codes fill every slot that shares them. The entries keep the whole code length, so one
      // consume takes both parts.
      for (std::size_t j = reverse_bits(codes[i], len) >> root; j < sub_size;
           j += std::size_t{1} << (len - root)) {
        table[sub_next + j] = entry;
      }
    }
    sub_next += sub_size;
  }
  return true;
}

// Reads eight bytes as a little-endian value on either host byte order; eight bytes at p must be
// readable.
inline u64 load_le64(const u8* p) {
  u64 v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

inline u64 low_bits(u64 v, unsigned n) { return v & ((u64{1} << n) - 1); }

// Copies a match of `len` bytes from `dist` bytes back; may write up to 31 bytes past the end.
inline void copy_match(u8* out, std::size_t dist, std::size_t len) {
  const u8* src = out - dist;
  u8* const end = out + len;
  // A chunk copy is correct only when its source chunk was fully written before it is read:
  // 16-byte chunks need dist >= 16 and 8-byte chunks dist >= 8. The first two chunks are copied
  // unconditionally, which gives the overshoot for short matches.
  if (dist >= 16) {
    std::memcpy(out, src, 16);
    std::memcpy(out + 16, src + 16, 16);
    out += 32;
    src += 32;
    while (out < end) {
      std::memcpy(out, src, 16);
      out += 16;
      src += 16;
    }
  } else if (dist >= 8) {
    do {
      std::memcpy(out, src, 8);
      out += 8;
      src += 8;
    } while (out < end);
  } else if (dist == 1) {
    std::memset(out, *src, len);
  } else {
    do {
      *out++ = *src++;
    } while (out < end);
  }
}

std::unexpected<Error> bad_data(std::string_view what) {
  return fail("invalid Deflate64 data: " + std::string(what));
}
std::unexpected<Error> truncated() { return bad_data("unexpected end of data"); }

}  // namespace

// Holds all decoding state, including the window of kHistory + kArea + kSlack bytes, the tables
// and the input buffer, behind the decoder's pointer, so the decoder object itself stays small and
// movable.
struct Deflate64Decoder::State {
  explicit State(ByteSource& compressed) : source(compressed) {}

  Result<void> decode();
  Result<void> block_header();
  Result<void> dynamic_tables();
  void fixed_tables();
  Result<void> stored();
  Result<void> huffman();
  Result<void> fast_loop();
  Result<void> top_up();
  Result<void> fill();
  void consume(unsigned n) {
    bitbuf >>= n;
    bitcount -= n;
  }
  void slide();

  // header reads the next block's header; stored and huffman resume a block across calls; done
  // follows the end of the final block.
  enum class Mode { header, stored, huffman, done };

  ByteSource& source;
  std::optional<Error> error;

  // Input: bytes [in_pos, in_end) of `in` are unread; `bitbuf` holds `bitcount` bits before them.
  std::size_t in_pos = 0;
  std::size_t in_end = 0;
  bool in_eof = false;
  u64 bitbuf = 0;
  unsigned bitcount = 0;

  // Output: `window` holds history before `pos`; [drained, pos) is not yet handed out; bytes
  // before `valid_from` were never written.
  std::size_t pos = kHistory;
  std::size_t drained = kHistory;
  std::size_t valid_from = kHistory;

  Mode mode = Mode::header;
  bool final_block = false;
  bool fixed_loaded = false;
  // Together with match_left and match_dist, lets a stored block or a match that is cut off at the
  // area's end continue after the slide.
  std::size_t stored_left = 0;
  std::size_t match_left = 0;
  std::size_t match_dist = 0;

  alignas(64) std::array<u32, kLitTableSize> lit_table;
  alignas(64) std::array<u32, kDistTableSize> dist_table;
  alignas(64) std::array<u32, kPreTableSize> pre_table;
  alignas(64) std::array<u8, kHistory + kArea + kSlack> window;
  alignas(64) std::array<u8, kInSize> in;
};

// Moves the unread bytes to the front of `in`, then reads until at least kInMargin bytes are
// unread or the source ends. in_eof is set only when the source returns 0.
Result<void> Deflate64Decoder::State::top_up() {
  if (in_eof) return {};
  std::memmove(in.data(), in.data() + in_pos, in_end - in_pos);
  in_end -= in_pos;
  in_pos = 0;
  do {
    auto n = source.read(std::span(in).subspan(in_end));
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) {
      in_eof = true;
    } else {
      in_end += *n;
    }
  } while (!in_eof && in_end < kInMargin);
  return {};
}

// Makes `bitcount` at least 57, or takes every remaining bit at the end of the input.
Result<void> Deflate64Decoder::State::fill() {
  // Stops at 56 so that a whole byte still fits: at bitcount 56, the new byte takes bits 56 to 63.
  while (bitcount <= 56) {
    if (in_pos == in_end) {
      // At the end of the input, returns with fewer bits; callers compare bitcount with what they
      // need and report truncation.
      if (in_eof) return {};
      if (auto r = top_up(); !r) return r;
      continue;
    }
    bitbuf |= u64{in[in_pos++]} << bitcount;
    bitcount += 8;
  }
  return {};
}

void Deflate64Decoder::State::slide() {
  static_assert(kArea >= kHistory, "a slide must leave a whole window of output behind");
  // Copies the last kHistory bytes of the area, [kArea, kAreaEnd), to the front; with kArea >=
  // kHistory the ranges do not overlap, as memcpy requires. An unfinished match then still finds
  // its source dist bytes before pos.
  std::memcpy(window.data(), window.data() + kArea, kHistory);
  // A slide only follows a full area, so the whole history is real output, and from now on any
  // distance up to kHistory is allowed.
  valid_from = 0;
  pos = drained = kHistory;
}

Result<void> Deflate64Decoder::State::decode() {
  // block_header produces no output, so several headers may be read in one call before the area
  // fills or the final block ends.
  while (pos < kAreaEnd && mode != Mode::done) {
    Result<void> r;
    switch (mode) {
      case Mode::header:
        r = block_header();
        break;
      case Mode::stored:
        r = stored();
        break;
      case Mode::huffman:
        r = huffman();
        break;
      case Mode::done:
        break;
    }
    if (!r) return r;
  }
  return {};
}

Result<void> Deflate64Decoder::State::block_header() {
  if (auto r = fill(); !r) return r;
  if (bitcount < 3) return truncated();
  // Three header bits, least significant first: BFINAL, then the two bits of BTYPE.
  final_block = (bitbuf & 1) != 0;
  const unsigned type = (bitbuf >> 1) & 3;
  consume(3);
  switch (type) {
    case 0: {
      // Stored blocks start on a byte boundary. fill only adds whole bytes, so bitcount & 7 is
      // exactly the number of bits left in the current byte.
      consume(bitcount & 7);
      if (auto r = fill(); !r) return r;
      if (bitcount < 32) return truncated();
      const u32 len = bitbuf & 0xFFFF;
      const u32 nlen = (bitbuf >> 16) & 0xFFFF;
      consume(32);
      // NLEN must be the one's complement of LEN: LEN 5 needs NLEN 0xFFFA.
      if (len != (~nlen & 0xFFFF)) return bad_data("invalid stored block lengths");
      stored_left = len;
      mode = Mode::stored;
      return {};
    }
    case 1:
      // The fixed tables are kept across blocks until a dynamic block overwrites them.
      if (!fixed_loaded) fixed_tables();
      mode = Mode::huffman;
      return {};
    case 2:
      if (auto r = dynamic_tables(); !r) return r;
      mode = Mode::huffman;
      return {};
    default:
      return bad_data("invalid block type");
  }
}

void Deflate64Decoder::State::fixed_tables() {
  std::array<u8, 288> lens;
  // Fixed code lengths: symbols 0-143 take 8 bits, 144-255 take 9, 256-279 take 7 and 280-287 take
  // 8; every distance takes 5.
  std::fill(lens.begin(), lens.begin() + 144, 8);
  std::fill(lens.begin() + 144, lens.begin() + 256, 9);
  std::fill(lens.begin() + 256, lens.begin() + 280, 7);
  std::fill(lens.begin() + 280, lens.end(), 8);
  build_table(lit_table, kLitRoot, lens, Alphabet::literal_length, false);
  std::array<u8, 32> dist_lens;
  dist_lens.fill(5);
  build_table(dist_table, kDistRoot, dist_lens, Alphabet::distance, false);
  fixed_loaded = true;
}

Result<void> Deflate64Decoder::State::dynamic_tables() {
  if (auto r = fill(); !r) return r;
  if (bitcount < 14) return truncated();
  // HLIT, HDIST and HCLEN (5, 5 and 4 bits) give 257-288 literal/length lengths, 1-32 distance
  // lengths and 4-19 precode lengths.
  const unsigned nlit = (bitbuf & 31) + 257;
  const unsigned ndist = ((bitbuf >> 5) & 31) + 1;
  const unsigned nprecode = ((bitbuf >> 10) & 15) + 4;
  consume(14);
  // Only 286 literal/length symbols exist, while all 32 distance codes are allowed, since
  // Deflate64 uses codes 30 and 31.
  if (nlit > 286) return bad_data("too many length or distance symbols");

  std::array<u8, 19> pre_lens{};
  for (unsigned i = 0; i < nprecode; ++i) {
    if (bitcount < 3) {
      if (auto r = fill(); !r) return r;
      if (bitcount < 3) return truncated();
    }
    pre_lens[kPrecodeOrder[i]] = bitbuf & 7;
    consume(3);
  }
  // Cleared before the tables are rebuilt, so a later fixed block reloads its tables even if this
  // block fails.
  fixed_loaded = false;
  if (!build_table(pre_table, kPreRoot, pre_lens, Alphabet::precode, false)) {
    return bad_data("invalid code lengths set");
  }

  std::array<u8, 286 + 32> lens;
  const unsigned total = nlit + ndist;
  unsigned i = 0;
  while (i < total) {
    // A precode symbol needs at most 7 bits and its repeat count at most 7 more, well within this
    // bound.
    if (bitcount < kMaxLen + 7) {
      if (auto r = fill(); !r) return r;
    }
    const u32 e = pre_table[bitbuf & (kPreTableSize - 1)];
    // Near the end of the input, a code may need more bits than remain. Invalid entries have
    // length 0 and pass this check, so the next line catches them.
    if (code_len(e) > bitcount) return truncated();
    if (e & kInvalid) return bad_data("invalid code lengths set");
    consume(code_len(e));
    const unsigned symbol = value_of(e);
    if (symbol < 16) {
      lens[i++] = static_cast<u8>(symbol);
      continue;
    }
    unsigned extra = 0, base = 0;
    u8 value = 0;
    // 16 repeats the previous length 3-6 times, 17 repeats a zero 3-10 times and 18 repeats a zero
    // 11-138 times; for example, 18 with extra bits 127 gives 138 zeros.
    if (symbol == 16) {
      if (i == 0) return bad_data("invalid bit length repeat");
      value = lens[i - 1];
      extra = 2;
      base = 3;
    } else if (symbol == 17) {
      extra = 3;
      base = 3;
    } else {
      extra = 7;
      base = 11;
    }
    if (bitcount < extra) return truncated();
    const unsigned repeat = base + static_cast<unsigned>(low_bits(bitbuf, extra));
    consume(extra);
    // Both sets of lengths share one array, so a repeat may run from the literal/length lengths
    // into the distance lengths, but not past their total.
    if (repeat > total - i) return bad_data("invalid bit length repeat");
    std::fill_n(lens.begin() + i, repeat, value);
    i += repeat;
  }
  // Without a code for symbol 256, the block could never end.
  if (lens[256] == 0) return bad_data("missing end-of-block code");
  if (!build_table(lit_table, kLitRoot, std::span(lens).first(nlit), Alphabet::literal_length,
                   false)) {
    return bad_data("invalid literal/lengths set");
  }
  // The distance code may be empty in a block of literals only; allow_empty accepts it, and any
  // distance lookup then hits an invalid entry.
  if (!build_table(dist_table, kDistRoot, std::span(lens).subspan(nlit, ndist), Alphabet::distance,
                   true)) {
    return bad_data("invalid distances set");
  }
  return {};
}

Result<void> Deflate64Decoder::State::stored() {
  // A block that the area's end cuts off resumes here after the slide.
  while (stored_left != 0 && pos < kAreaEnd) {
    std::size_t room = std::min(stored_left, kAreaEnd - pos);
    // Whole bytes still in the bit buffer come first, because they precede in[in_pos] in the
    // stream.
    if (bitcount >= 8) {
      for (; bitcount >= 8 && room != 0; --room, --stored_left) {
        window[pos++] = static_cast<u8>(bitbuf);
        consume(8);
      }
      continue;
    }
    // After the header's byte alignment, bitcount is a multiple of 8, so below 8 it is 0; the rest
    // of the block is copied straight from `in`.
    bitbuf = 0;
    if (in_pos == in_end) {
      if (in_eof) return truncated();
      if (auto r = top_up(); !r) return r;
      continue;
    }
    const std::size_t n = std::min(room, in_end - in_pos);
    std::memcpy(window.data() + pos, in.data() + in_pos, n);
    pos += n;
    in_pos += n;
    stored_left -= n;
  }
  // A block that ends exactly at the area's end moves on here, so the next decode starts with a
  // header.
  if (stored_left == 0) mode = final_block ? Mode::done : Mode::header;
  return {};
}

Result<void> Deflate64Decoder::State::huffman() {
  for (;;) {
    // First finishes a match that the area's end cut short.
    if (match_left != 0) {
      const std::size_t n = std::min(match_left, kAreaEnd - pos);
      copy_match(window.data() + pos, match_dist, n);
      pos += n;
      match_left -= n;
    }
    // Returns on a full area so that read can hand it out and slide.
    if (pos == kAreaEnd) return {};
    // Keeps at least kInMargin bytes buffered while the source has more, so the fast loop can run.
    if (in_end - in_pos < kInMargin && !in_eof) {
      if (auto r = top_up(); !r) return r;
      continue;
    }
    // Unlike the top-up test above, exactly kInMargin unread bytes do not qualify, so that case
    // and the last bytes of the input take the checked path below.
    if (in_end - in_pos > kInMargin && kAreaEnd - pos > 8) {
      if (auto r = fast_loop(); !r) return r;
      if (mode != Mode::huffman) return {};
      continue;
    }

    // One symbol at a time, near the end of the input or of the area.
    if (auto r = fill(); !r) return r;
    u32 e = lit_table[bitbuf & ((1u << kLitRoot) - 1)];
    if (e & kSubTable) {
      e = lit_table[value_of(e) + low_bits(bitbuf >> kLitRoot, extra_bits(e))];
    }
    // Bits past bitcount are zero, so lookups near the end are defined; this check catches a code
    // that needs more bits than remain.
    if (code_len(e) > bitcount) return truncated();
    if (e & kLiteral) {
      consume(code_len(e));
      window[pos++] = static_cast<u8>(value_of(e));
      continue;
    }
    if (e & kEndOfBlock) {
      consume(code_len(e));
      mode = final_block ? Mode::done : Mode::header;
      return {};
    }
    if (e & kInvalid) return bad_data("invalid literal/length code");
    // For example, code 285 has base 3 and 16 extra bits, so an extra value of 65535 gives length
    // 65538.
    if (code_len(e) + extra_bits(e) > bitcount) return truncated();
    const std::size_t len = value_of(e) + low_bits(bitbuf >> code_len(e), extra_bits(e));
    consume(code_len(e) + extra_bits(e));

    // The length may have used up to 31 bits, and the distance code with its up to 14 extra bits
    // needs up to 29 more.
    if (auto r = fill(); !r) return r;
    e = dist_table[bitbuf & ((1u << kDistRoot) - 1)];
    if (e & kSubTable) {
      e = dist_table[value_of(e) + low_bits(bitbuf >> kDistRoot, extra_bits(e))];
    }
    if (code_len(e) > bitcount) return truncated();
    if (e & kInvalid) return bad_data("invalid distance code");
    if (code_len(e) + extra_bits(e) > bitcount) return truncated();
    const std::size_t dist = value_of(e) + low_bits(bitbuf >> code_len(e), extra_bits(e));
    consume(code_len(e) + extra_bits(e));
    // Rejects distances that reach before the first byte ever written. Before the first slide
    // valid_from is kHistory, so at pos kHistory+10 only distances up to 10 pass.
    if (dist > pos - valid_from) return bad_data("invalid distance too far back");
    // The match is copied on the loop's next pass, which also splits it at the area's end.
    match_left = len;
    match_dist = dist;
  }
}

// Decodes while more than kInMargin input bytes and 8 bytes of area remain, without checks
// per bit. Stops at the end of the block or when a match does not fit the area.
Result<void> Deflate64Decoder::State::fast_loop() {
  // Works on local copies of the pointers and the bit buffer, written back at the end however the
  // loop stops.
  u8* const base = window.data();
  u8* const out_end = base + kAreaEnd;
  u8* const out_fast_end = out_end - 8;
  u8* out = base + pos;
  const u8* const valid = base + valid_from;
  const u8* in_p = in.data() + in_pos;
  const u8* const in_fast_end = in.data() + in_end - kInMargin;
  const u32* const lit = lit_table.data();
  const u32* const dist_tab = dist_table.data();
  u64 bb = bitbuf;
  unsigned bc = bitcount;
  Result<void> result;

  // ORs in eight bytes above the bits held, but advances in_p only by the whole bytes that fit
  // below bit 64, and sets bc to 56-63: from bc 10 it advances 6 bytes and bc becomes 58. Bytes
  // loaded past in_p land in the same bit positions on the next refill, so ORing them again leaves
  // bb unchanged.
  auto refill = [&] {
    bb |= load_le64(in_p) << bc;
    in_p += (63 - bc) >> 3;
    bc |= 56;
  };
  auto lookup_lit = [&]() -> u32 {
    u32 e = lit[bb & ((1u << kLitRoot) - 1)];
    if (e & kSubTable) [[unlikely]] {
      e = lit[value_of(e) + low_bits(bb >> kLitRoot, extra_bits(e))];
    }
    return e;
  };

  // A pass makes at most three refills, each reading 8 bytes and advancing at most 7, well within
  // the kInMargin bytes past in_fast_end; the 8 bytes of room hold three literals.
  while (in_p < in_fast_end && out < out_fast_end) {
    refill();
    // Up to three literals per refill: each code is at most 15 of the 56 bits.
    u32 e = lookup_lit();
    if (e & kLiteral) {
      bb >>= code_len(e);
      bc -= code_len(e);
      *out++ = static_cast<u8>(value_of(e));
      e = lookup_lit();
      if (e & kLiteral) {
        bb >>= code_len(e);
        bc -= code_len(e);
        *out++ = static_cast<u8>(value_of(e));
        e = lookup_lit();
        if (e & kLiteral) {
          bb >>= code_len(e);
          bc -= code_len(e);
          *out++ = static_cast<u8>(value_of(e));
          continue;
        }
      }
      // After one or two literals, the buffer may hold as few as 26 bits, too few for a length
      // code with 16 extra bits. The refill keeps the low bits, so e stays valid.
      refill();
    }
    if (e & (kEndOfBlock | kInvalid)) [[unlikely]] {
      if (e & kInvalid) {
        result = bad_data("invalid literal/length code");
        break;
      }
      bb >>= code_len(e);
      bc -= code_len(e);
      mode = final_block ? Mode::done : Mode::header;
      break;
    }
    const std::size_t len = value_of(e) + low_bits(bb >> code_len(e), extra_bits(e));
    bb >>= code_len(e) + extra_bits(e);
    bc -= code_len(e) + extra_bits(e);
    refill();
    e = dist_tab[bb & ((1u << kDistRoot) - 1)];
    if (e & kSubTable) [[unlikely]] {
      e = dist_tab[value_of(e) + low_bits(bb >> kDistRoot, extra_bits(e))];
    }
    if (e & kInvalid) [[unlikely]] {
      result = bad_data("invalid distance code");
      break;
    }
    const std::size_t dist = value_of(e) + low_bits(bb >> code_len(e), extra_bits(e));
    bb >>= code_len(e) + extra_bits(e);
    bc -= code_len(e) + extra_bits(e);
    if (dist > static_cast<std::size_t>(out - valid)) [[unlikely]] {
      result = bad_data("invalid distance too far back");
      break;
    }
    const std::size_t room = static_cast<std::size_t>(out_end - out);
    // A match that fits is copied whole; its overshoot of up to 31 bytes stays within kSlack past
    // the area.
    if (len <= room) [[likely]] {
      copy_match(out, dist, len);
      out += len;
    } else {
      copy_match(out, dist, room);
      out += room;
      match_left = len - room;
      match_dist = dist;
      break;
    }
  }

  pos = static_cast<std::size_t>(out - base);
  in_pos = static_cast<std::size_t>(in_p - in.data());
  // Drops the bits loaded past bc: their bytes start at in_pos and will be read again.
  bitbuf = low_bits(bb, bc);
  bitcount = bc;
  return result;
}

Deflate64Decoder::Deflate64Decoder(ByteSource& compressed)
    : state_(std::make_unique<State>(compressed)) {}
Deflate64Decoder::~Deflate64Decoder() = default;
Deflate64Decoder::Deflate64Decoder(Deflate64Decoder&&) noexcept = default;
Deflate64Decoder& Deflate64Decoder::operator=(Deflate64Decoder&&) noexcept = default;

// An empty `out` returns 0 before the error check, even after an error. Otherwise, bytes already
// decoded are handed out before any further decoding.
Result<std::size_t> Deflate64Decoder::read(std::span<std::uint8_t> out) {
  State& s = *state_;
  if (out.empty()) return 0;
  if (s.error) return fail(*s.error);
  for (;;) {
    if (s.drained < s.pos) {
      const std::size_t n = std::min(out.size(), s.pos - s.drained);
      std::memcpy(out.data(), s.window.data() + s.drained, n);
      s.drained += n;
      return n;
    }
    if (s.mode == State::Mode::done) return 0;
    // Slides only once every byte of a full area has been handed out, so undrained bytes are never
    // overwritten.
    if (s.pos == kAreaEnd) s.slide();
    if (auto r = s.decode(); !r) {
      // Keeps the error so that later reads repeat it instead of decoding from a broken state.
      s.error = r.error();
      return fail(std::move(r.error()));
    }
  }
}

}  // namespace talo
