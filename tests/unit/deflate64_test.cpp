/*
 * Tests the Deflate64 decoder by feeding it byte streams and comparing what it returns with the
 * data the stream encodes. The streams come from three sources. A bit-level StreamBuilder writes
 * stored, fixed and dynamic blocks and tracks the output they stand for. zlib raw deflate is run
 * over data that avoids the one length symbol the two formats read differently. ZIP archives are
 * made by the 7z program when it is on PATH. The decode helper drives a decoder over a
 * MemorySource until read returns zero, so chunk and span sizes can vary, and the bad-data cases
 * build malformed headers and codes and check the exact error message.
 */
#include "common/deflate64.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace talo {
namespace {

using Bytes = std::vector<std::uint8_t>;

// ---- sources --------------------------------------------------------------------------------

// Hands out `data` at most `chunk` bytes per read.
class MemorySource final : public ByteSource {
 public:
  // The span is not copied, so the bytes must outlive the source. The default chunk of SIZE_MAX
  // lets each read take as much as `out` holds.
  explicit MemorySource(std::span<const std::uint8_t> data, std::size_t chunk = SIZE_MAX)
      : data_(data), chunk_(chunk) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    // Takes the smallest of the caller's space, the chunk limit and what is left, so once pos_
    // reaches the end every read returns 0. With chunk 3 and 10 bytes, reads give 3, 3, 3, 1, then
    // 0.
    const std::size_t n = std::min({out.size(), chunk_, data_.size() - pos_});
    std::copy_n(data_.begin() + pos_, n, out.begin());
    pos_ += n;
    return n;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t chunk_;
  // Bytes already handed out; never exceeds data_.size().
  std::size_t pos_ = 0;
};

// Hands out `data`, then fails.
class FailingSource final : public ByteSource {
 public:
  explicit FailingSource(std::span<const std::uint8_t> data) : data_(data) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    // Only the first read succeeds, and every later one returns the error, so the decoder meets
    // the failure as soon as it asks for more than that first read gave.
    if (done_) return fail(Error("disk read failed"));
    // The first read may hand out less than data_ if `out` is smaller; the rest is never
    // delivered.
    const std::size_t n = std::min(out.size(), data_.size());
    std::copy_n(data_.begin(), n, out.begin());
    done_ = true;
    return n;
  }

 private:
  std::span<const std::uint8_t> data_;
  bool done_ = false;
};

// Decodes `stream` to the end, reading through spans of `out_size` bytes.
Result<Bytes> decode(std::span<const std::uint8_t> stream, std::size_t out_size = 65536,
                     std::size_t chunk = SIZE_MAX) {
  // A fresh source and decoder per call, so each decode starts at the beginning of the stream.
  MemorySource source(stream, chunk);
  Deflate64Decoder decoder(source);
  Bytes out, buf(out_size);
  for (;;) {
    auto n = decoder.read(buf);
    if (!n) return std::unexpected(n.error());
    // A zero count marks the end of the decoded stream, so the bytes gathered so far are the whole
    // output.
    if (*n == 0) return out;
    // Checks that the decoder never reports more bytes than the span it was given; otherwise the
    // insert below would read past the end of buf.
    if (*n > out_size) return fail("read returned more than asked");
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// Collapses a result into one string so EXPECT_EQ can compare messages; a success becomes a marker
// text that no expected error equals.
std::string error_of(const Result<Bytes>& r) { return r ? "<no error>" : r.error().message(); }

Bytes random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  // Keeps the low 8 bits of each 32-bit draw; a fixed seed gives the same bytes on every run, so
  // cases are repeatable.
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

Bytes as_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// ---- a Deflate64 writer for hand-made streams ----------------------------------------------

class BitWriter {
 public:
  // Appends the low `n` bits of `value`, least significant first.
  void bits(std::uint32_t value, unsigned n) {
    // Deflate packs bits from the least significant end of each byte, so header fields and extra
    // bits go out in this order.
    for (unsigned i = 0; i < n; ++i) push((value >> i) & 1);
  }
  // Appends a Huffman code of `len` bits, most significant first.
  void code(std::uint32_t code, unsigned len) {
    // Huffman codes go out most significant bit first, the reverse of other fields; code 0b110 of
    // length 3 is pushed as 1, 1, 0.
    for (unsigned i = len; i-- > 0;) push((code >> i) & 1);
  }
  // Pads with zero bits to the next byte boundary, as stored blocks and raw_bytes need; does
  // nothing when already aligned.
  void align() {
    while (count_ % 8 != 0) push(0);
  }
  const Bytes& bytes() const { return out_; }

 private:
  void push(unsigned bit) {
    // A new zero byte is started at each multiple of 8 bits, so out_ always holds count_ / 8
    // bytes, rounded up.
    if (count_ % 8 == 0) out_.push_back(0);
    // Bit i of the stream lands at bit i % 8 of byte i / 8.
    out_.back() |= static_cast<std::uint8_t>(bit << (count_ % 8));
    ++count_;
  }
  Bytes out_;
  // Number of bits written so far.
  std::size_t count_ = 0;
};

// Base value and number of extra bits of a length or distance symbol; the symbol covers base to
// base + 2^extra - 1.
struct SymbolInfo {
  unsigned base;
  unsigned extra;
};

// Length symbols 257..285 and distance symbols 0..31, derived from the format's rules.
std::vector<SymbolInfo> length_symbols() {
  std::vector<SymbolInfo> t;
  unsigned base = 3;
  for (unsigned sym = 257; sym <= 284; ++sym) {
    // Symbols 257 to 264 take no extra bits and each group of four after that takes one more: 265
    // gets (265 - 261) / 4 = 1, 269 gets 2, 281 to 284 get 5. Symbol 284 thus starts at 227 and
    // with 5 extra bits reaches 258.
    const unsigned extra = sym < 265 ? 0 : (sym - 261) / 4;
    t.push_back({base, extra});
    // The next base follows the last value this symbol can reach; 265 covers 11 and 12, so 266
    // starts at 13.
    base += 1u << extra;
  }
  // Symbol 285 at index 28 takes the Deflate64 form: base 3 with 16 extra bits, covering 3 to
  // 65538.
  t.push_back({3, 16});
  return t;
}
std::vector<SymbolInfo> distance_symbols() {
  std::vector<SymbolInfo> t;
  unsigned base = 1;
  for (unsigned sym = 0; sym < 32; ++sym) {
    // Symbols 0 to 3 take no extra bits, then each pair takes one more, so 30 and 31 take 14.
    // Tracing the bases gives 32769 for symbol 30 and 49153 for 31, whose top value is 49153 +
    // 16383 = 65536.
    const unsigned extra = sym < 4 ? 0 : sym / 2 - 1;
    t.push_back({base, extra});
    base += 1u << extra;
  }
  return t;
}

// Assigns canonical Huffman codes: codes of one length are consecutive, in symbol order, and
// follow all shorter codes. Lengths must be at most 15, the last index of count. For lengths {2,
// 1, 3, 3} the codes are 10, 0, 110, 111.
std::vector<std::uint32_t> canonical_codes(const std::vector<std::uint8_t>& lens) {
  std::vector<unsigned> count(16);
  for (auto l : lens) ++count[l];
  // Unused symbols must not take code space, so their count is dropped before the first codes are
  // computed.
  count[0] = 0;
  std::vector<std::uint32_t> next(16), codes(lens.size());
  std::uint32_t code = 0;
  for (unsigned len = 1; len < 16; ++len) {
    code = (code + count[len - 1]) << 1;
    next[len] = code;
  }
  for (std::size_t s = 0; s < lens.size(); ++s) {
    // A symbol of length 0 keeps code 0; writing it with length 0 emits no bits.
    if (lens[s] != 0) codes[s] = next[lens[s]]++;
  }
  return codes;
}

// Lengths of a complete code over the symbols marked in `used` (one used symbol gets length 1).
std::vector<std::uint8_t> balanced_lengths(const std::vector<bool>& used) {
  std::vector<std::size_t> syms;
  for (std::size_t s = 0; s < used.size(); ++s) {
    if (used[s]) syms.push_back(s);
  }
  std::vector<std::uint8_t> lens(used.size());
  if (syms.size() == 1) lens[syms[0]] = 1;
  // No used symbols gives all zero lengths; a single one gets length 1, which leaves half the code
  // space unused.
  if (syms.size() < 2) return lens;
  // k is the number of bits needed to number the used symbols. The first 2^k - n of them get k - 1
  // bits and the rest get k, which fills the code exactly. With 5 symbols k = 3, so three get 2
  // bits and two get 3: 3/4 + 2/8 = 1.
  const unsigned k = static_cast<unsigned>(std::bit_width(syms.size() - 1));
  const std::size_t shorter = (std::size_t{1} << k) - syms.size();
  for (std::size_t i = 0; i < syms.size(); ++i) {
    lens[syms[i]] = static_cast<std::uint8_t>(i < shorter ? k - 1 : k);
  }
  return lens;
}

// A literal when literal >= 0; otherwise a match copying len bytes from dist bytes back.
struct Token {
  int literal = -1;  // or a match:
  unsigned len = 0;
  unsigned dist = 0;
  bool long_form = false;  // length symbol 285 even where another symbol fits
};
Token lit(std::uint8_t c) { return {.literal = c}; }
Token match(unsigned len, unsigned dist) { return {.len = len, .dist = dist}; }
// Forces length symbol 285, whose 16 extra bits can also spell lengths 3 to 258 that other symbols
// cover.
Token match285(unsigned len, unsigned dist) {
  return {.len = len, .dist = dist, .long_form = true};
}
// Returns the index into length_symbols() that encodes `t`'s length.
unsigned length_symbol(const Token& t) {
  // Static, so the table is built once across calls.
  static const auto kLen = length_symbols();
  // Index 28 is symbol 285, the only symbol for lengths above 258; without this check the scan
  // below would stop at 284 for them.
  if (t.long_form || t.len > 258) return 28;
  // Scans down from symbol 284 to the first base not above the length. 258 lands on 284 with extra
  // value 31, and 10 lands on 264 with no extra bits.
  unsigned ls = 27;
  while (kLen[ls].base > t.len) --ls;
  return ls;
}

std::vector<Token> lits(std::string_view s) {
  std::vector<Token> t;
  for (char c : s) t.push_back(lit(static_cast<std::uint8_t>(c)));
  return t;
}
// Takes the left side by value so chains like lits(...) + std::vector{...} + lits(...) append into
// one vector.
std::vector<Token> operator+(std::vector<Token> a, const std::vector<Token>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Writes Deflate64 blocks and keeps the output they stand for.
class StreamBuilder {
 public:
  // Writes the header bits, pads to a byte, then writes LEN and NLEN as 16-bit fields and the raw
  // bytes. Only the low 16 bits of the size are kept, so data longer than 65535 bytes does not
  // fit.
  StreamBuilder& stored(std::span<const std::uint8_t> data, bool final) {
    bw_.bits(final, 1);
    bw_.bits(0, 2);
    bw_.align();
    bw_.bits(static_cast<std::uint32_t>(data.size()), 16);
    // Keeping 16 bits of ~size gives the one's complement NLEN; for 5 bytes that is 0xFFFA.
    bw_.bits(static_cast<std::uint32_t>(~data.size()), 16);
    for (auto b : data) bw_.bits(b, 8);
    // Stored bytes join the expected output, so later matches may reach back into them.
    out_.insert(out_.end(), data.begin(), data.end());
    return *this;
  }

  // Sets the fixed code: literals 0 to 143 take 8 bits, 144 to 255 take 9, 256 to 279 take 7 and
  // 280 to 287 take 8, with all 32 distance symbols at 5 bits. Symbols 286 and 287 get codes here
  // too, which lets bad cases write them.
  StreamBuilder& fixed_header(bool final) {
    bw_.bits(final, 1);
    bw_.bits(1, 2);
    lit_lens_.assign(288, 8);
    std::fill(lit_lens_.begin() + 144, lit_lens_.begin() + 256, 9);
    std::fill(lit_lens_.begin() + 256, lit_lens_.begin() + 280, 7);
    dist_lens_.assign(32, 5);
    lit_codes_ = canonical_codes(lit_lens_);
    dist_codes_ = canonical_codes(dist_lens_);
    return *this;
  }

  // Writes a dynamic block header for the given code lengths, the code lengths themselves
  // sent with repeat codes 16/17/18 when `runs` is set.
  StreamBuilder& dynamic_header(bool final, std::vector<std::uint8_t> lit_lens,
                                std::vector<std::uint8_t> dist_lens, bool runs = false) {
    bw_.bits(final, 1);
    // Trailing zero lengths are dropped, keeping at least 257 literal/length lengths and 1
    // distance length, the fewest HLIT and HDIST can send.
    bw_.bits(2, 2);
    while (lit_lens.size() > 257 && lit_lens.back() == 0) lit_lens.pop_back();
    while (dist_lens.size() > 1 && dist_lens.back() == 0) dist_lens.pop_back();
    // Both sets of lengths are sent as one sequence, so a repeat may run from the literal/length
    // lengths into the distance lengths.
    std::vector<std::uint8_t> all = lit_lens;
    all.insert(all.end(), dist_lens.begin(), dist_lens.end());
    std::vector<std::pair<unsigned, unsigned>> items;  // precode symbol, extra value
    for (std::size_t i = 0; i < all.size();) {
      std::size_t run = 1;
      while (i + run < all.size() && all[i + run] == all[i]) ++run;
      // Runs of 11 or more zeros become symbol 18 with 7 extra bits (11 to 138); a longer run
      // takes several items, since only `run` positions are consumed each round.
      if (runs && all[i] == 0 && run >= 11) {
        run = std::min<std::size_t>(run, 138);
        items.push_back({18, static_cast<unsigned>(run - 11)});
      } else if (runs && all[i] == 0 && run >= 3) {
        items.push_back({17, static_cast<unsigned>(run - 3)});
      } else if (runs && run >= 4) {
        items.push_back({all[i], 0});
        run = std::min<std::size_t>(run - 1, 6);
        items.push_back({16, static_cast<unsigned>(run - 3)});
        ++i;
      } else {
        // Without `runs`, or for short runs, each length goes out by itself, one position at a
        // time.
        run = 1;
        items.push_back({all[i], 0});
      }
      i += run;
    }
    std::vector<bool> used(19);
    for (auto& [sym, extra] : items) used[sym] = true;
    // A single used symbol would get a 1-bit code covering half the space, so an unused second
    // symbol is added to make the precode complete.
    if (std::count(used.begin(), used.end(), true) < 2) used[used[0] ? 1 : 0] = true;
    dynamic_header_raw(static_cast<unsigned>(lit_lens.size()),
                       static_cast<unsigned>(dist_lens.size()), balanced_lengths(used), items);
    // The trimmed lengths and their codes are kept for the tokens and end of block that follow.
    lit_lens_ = lit_lens;
    dist_lens_ = dist_lens;
    lit_codes_ = canonical_codes(lit_lens_);
    dist_codes_ = canonical_codes(dist_lens_);
    return *this;
  }

  // Writes a dynamic block header exactly as given: counts, precode lengths (by symbol) and
  // the precode items (symbol, extra value) that follow.
  StreamBuilder& dynamic_header_raw(unsigned nlit, unsigned ndist,
                                    const std::vector<std::uint8_t>& pre_lens,
                                    const std::vector<std::pair<unsigned, unsigned>>& items) {
    // Order in which the 19 precode lengths are sent; pre_lens itself is indexed by symbol and
    // must have 19 entries.
    static constexpr std::uint8_t kOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                11, 4,  12, 3, 13, 2, 14, 1, 15};
    // Trailing zero entries in that order are not sent, keeping at least the 4 that HCLEN
    // requires.
    unsigned nprecode = 19;
    while (nprecode > 4 && pre_lens[kOrder[nprecode - 1]] == 0) --nprecode;
    // HLIT, HDIST and HCLEN hold each count less its minimum; an nlit of 287 writes 30, which a
    // bad case uses.
    bw_.bits(nlit - 257, 5);
    bw_.bits(ndist - 1, 5);
    bw_.bits(nprecode - 4, 4);
    for (unsigned i = 0; i < nprecode; ++i) bw_.bits(pre_lens[kOrder[i]], 3);
    // Items are not checked against pre_lens or against nlit + ndist, so malformed headers can be
    // written on purpose.
    const auto pre_codes = canonical_codes(pre_lens);
    for (auto [sym, extra] : items) {
      bw_.code(pre_codes[sym], pre_lens[sym]);
      // Extra bits: 2 for symbol 16, 3 for 17 and 7 for 18; other symbols carry none.
      if (sym == 16) bw_.bits(extra, 2);
      if (sym == 17) bw_.bits(extra, 3);
      if (sym == 18) bw_.bits(extra, 7);
    }
    return *this;
  }

  // Flags a symbol without a code as a test failure but still writes its bits, none when the
  // length is 0; at() throws on a symbol outside the current alphabet.
  StreamBuilder& symbol(unsigned sym) {
    EXPECT_NE(lit_lens_.at(sym), 0) << "symbol " << sym << " has no code";
    bw_.code(lit_codes_[sym], lit_lens_[sym]);
    return *this;
  }

  StreamBuilder& tokens(const std::vector<Token>& tokens) {
    static const auto kLen = length_symbols();
    static const auto kDist = distance_symbols();
    for (const Token& t : tokens) {
      if (t.literal >= 0) {
        symbol(static_cast<unsigned>(t.literal));
        out_.push_back(static_cast<std::uint8_t>(t.literal));
        continue;
      }
      // The length symbol's extra bits hold the length less its base. Length 200 uses symbol 283,
      // with base 195 and extra value 5.
      const unsigned ls = length_symbol(t);
      symbol(257 + ls);
      bw_.bits(t.len - kLen[ls].base, kLen[ls].extra);
      // Distance symbols are found the same way, scanning down from 31; distance 40000 falls in
      // symbol 30 (32769 to 49152) with extra value 7231.
      unsigned ds = 31;
      while (kDist[ds].base > t.dist) --ds;
      EXPECT_NE(dist_lens_.at(ds), 0) << "distance symbol " << ds << " has no code";
      bw_.code(dist_codes_[ds], dist_lens_[ds]);
      bw_.bits(t.dist - kDist[ds].base, kDist[ds].extra);
      // A distance past everything written so far leaves the output unknown, so nothing is
      // appended and far_ records it. The bits are still written for bad-data cases.
      if (t.dist > out_.size()) {
        far_ = true;
        continue;
      }
      // Copies one byte at a time so a match may overlap its own output: after "x", match(200, 1)
      // reads each byte just appended and yields 201 x's.
      for (unsigned i = 0; i < t.len; ++i) out_.push_back(out_[out_.size() - t.dist]);
    }
    return *this;
  }

  // Symbol 256 ends the block; the block header must have given it a code.
  StreamBuilder& end_block() { return symbol(256); }

  StreamBuilder& fixed(bool final, const std::vector<Token>& t) {
    return fixed_header(final).tokens(t).end_block();
  }

  // A dynamic block with a complete code over the symbols that `t` uses.
  StreamBuilder& dynamic(bool final, const std::vector<Token>& t, bool runs = false) {
    static const auto kLen = length_symbols();
    static const auto kDist = distance_symbols();
    std::vector<bool> lit_used(286), dist_used(32);
    // The end-of-block symbol is always marked, since end_block writes it.
    lit_used[256] = true;
    for (const Token& x : t) {
      if (x.literal >= 0) {
        lit_used[x.literal] = true;
        continue;
      }
      const unsigned ls = length_symbol(x);
      lit_used[257 + ls] = true;
      unsigned ds = 31;
      while (kDist[ds].base > x.dist) --ds;
      dist_used[ds] = true;
    }
    // A block of literals only leaves every distance length at 0, which dynamic_header trims to a
    // single zero length.
    return dynamic_header(final, balanced_lengths(lit_used), balanced_lengths(dist_used), runs)
        .tokens(t)
        .end_block();
  }

  // Writes bits with no checks, for hand-built headers and for padding bad streams.
  StreamBuilder& raw_bits(std::uint32_t value, unsigned n) {
    bw_.bits(value, n);
    return *this;
  }
  // Aligns first, so the bytes start on a byte boundary.
  StreamBuilder& raw_bytes(const Bytes& b) {
    bw_.align();
    for (auto x : b) bw_.bits(x, 8);
    return *this;
  }

  // The encoded stream; output() is the decoded data it stands for.
  const Bytes& bytes() const { return bw_.bytes(); }
  const Bytes& output() const { return out_; }
  // Returns whether a match reached back before the start of the output.
  bool reached_too_far() const { return far_; }

 private:
  BitWriter bw_;
  Bytes out_;
  bool far_ = false;
  // Code lengths and codes of the current block, set by the last header; symbol() and tokens() use
  // them.
  std::vector<std::uint8_t> lit_lens_, dist_lens_;
  std::vector<std::uint32_t> lit_codes_, dist_codes_;
};

// A code of lengths 1, 2, ..., 14, 15, 15 over the given 16 symbols: the longest codes use
// sub-tables of the decoder's lookup tables.
std::vector<std::uint8_t> skewed_lengths(std::size_t alphabet, const std::vector<unsigned>& syms) {
  std::vector<std::uint8_t> lens(alphabet);
  // Entry i of the list gets length i + 1, capped at 15, so 16 symbols give 1/2 + 1/4 + ... +
  // 1/2^14 + 2/2^15 = 1, a complete code; all other symbols stay 0.
  for (std::size_t i = 0; i < syms.size(); ++i) {
    lens[syms[i]] = static_cast<std::uint8_t>(std::min<std::size_t>(i + 1, 15));
  }
  return lens;
}

// ---- hand-made streams ----------------------------------------------------------------------

struct StreamCase {
  const char* name;
  std::function<StreamBuilder()> build;
};

const std::vector<StreamCase>& stream_cases() {
  // Built once and shared by the tests below; each case builds a fresh builder whenever it is
  // called.
  static const std::vector<StreamCase> cases = {
      {"empty stored block", [] { return std::move(StreamBuilder().stored({}, true)); }},
      {"stored blocks of 65535 and 1 bytes",
       [] {
         StreamBuilder b;
         // 65535 is the largest count a stored block can hold.
         b.stored(random_bytes(65535, 1), false).stored(as_bytes("z"), true);
         return b;
       }},
      {"empty stored block between others",
       [] {
         StreamBuilder b;
         // An empty stored block in the middle must neither end the stream nor add output.
         b.stored(as_bytes("ab"), false).stored({}, false).stored(as_bytes("cd"), true);
         return b;
       }},
      {"fixed literals",
       [] { return std::move(StreamBuilder().fixed(true, lits("Hello, enhanced deflate!"))); }},
      {"fixed match over its own output (distance 1)",
       [] {
         // std::move turns the reference returned by the chained calls into an rvalue, so the
         // temporary builder is moved into the result instead of copied.
         return std::move(StreamBuilder().fixed(true, lits("x") + std::vector{match(200, 1)}));
       }},
      {"fixed overlapping matches of distances 2 to 17",
       [] {
         std::vector<Token> t = lits("0123456789abcdefgh");
         // Each match copies 3 + 7d bytes from d back, always more than d, so every copy overlaps
         // its own output.
         for (unsigned d = 2; d <= 17; ++d) t.push_back(match(3 + 7 * d, d));
         return std::move(StreamBuilder().fixed(true, t));
       }},
      {"lengths 258 and up through symbols 284 and 285",
       [] {
         // Covers the Deflate64 length symbols: 258 through 284 with extra value 31, symbol 285
         // forced for 258 and for 3, and 285 for 259 up to its largest length 65538.
         return std::move(StreamBuilder().fixed(
             true, lits("ab") + std::vector{match(258, 2), match285(258, 1), match(259, 2),
                                            match285(3, 1), match(65538, 1), match(65537, 2),
                                            match(40000, 3)}));
       }},
      {"distance codes 30 and 31",
       [] {
         // Two full stored blocks give 131070 bytes of history, enough for distance 65536. The
         // matches hit both ends of symbols 30 and 31.
         StreamBuilder b;
         b.stored(random_bytes(65535, 2), false).stored(random_bytes(65535, 3), false);
         b.fixed(true, std::vector{match(100, 40000), match(50, 49153), match(70, 65536),
                                   match(10, 32769), match(5000, 65536), match(3, 49152),
                                   match285(60000, 65535)});
         return b;
       }},
      {"dynamic block",
       [] {
         // The text is 21 bytes, so match(20, 21) copies from its start, and match(300, 23) is
         // longer than its distance and keeps repeating the last 23 bytes.
         return std::move(StreamBuilder().dynamic(
             true, lits("the quick brown fox; ") + std::vector{match(20, 21), match(5, 4)} +
                       lits("jumps over the lazy dog") + std::vector{match(300, 23)}));
       }},
      {"dynamic block with repeated code lengths",
       [] {
         // Setting `runs` sends the code lengths with repeat symbols 16, 17 and 18, over runs of
         // equal lengths and zero runs between used symbols.
         return std::move(
             StreamBuilder().dynamic(true,
                                     lits("aaaabbbbccccddddeeeeffffgggg 0123456789 {}") +
                                         std::vector{match(10, 40), match(3, 1), match(1000, 13)},
                                     true));
       }},
      {"dynamic block with 15-bit codes",
       [] {
         StreamBuilder b;
         // 75535 bytes of history let the matches reach back 65536.
         b.stored(random_bytes(65535, 4), false).stored(random_bytes(10000, 5), false);
         // Literals e, ' ', t, ... get lengths 1..13; end of block, symbol 285 and 284
         // the longest codes; distance symbols likewise with 31 and 30 the longest.
         auto lit_lens = skewed_lengths(
             286, {'e', ' ', 't', 'a', 'o', 'i', 'n', 's', 'h', 'r', 'd', 'l', 'u', 256, 285, 284});
         auto dist_lens =
             skewed_lengths(32, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 31, 30});
         // Every literal here is one of the 13 with a code. The four matches use length symbols
         // 285, 284, 285 and 284 and distance symbols 31, 31, 0 and 30, so all the longest codes
         // are exercised.
         std::vector<Token> t = lits("the red hat sat on the lint dust ") +
                                std::vector{match(65538, 65536), match(258, 49153), match(65000, 1),
                                            match(227, 32769)} +
                                lits("hurt dens");
         b.dynamic_header(true, lit_lens, dist_lens, true).tokens(t).end_block();
         return b;
       }},
      {"dynamic block without distance codes",
       [] {
         std::vector<bool> used(286);
         for (char c : std::string_view("literals only"))
           used[static_cast<unsigned char>(c)] = true;
         used[256] = true;
         StreamBuilder b;
         // A distance list of one zero length means the block has no distance codes; only literals
         // may follow.
         b.dynamic_header(true, balanced_lengths(used), {0}).tokens(lits("literals only"));
         return std::move(b.end_block());
       }},
      {"dynamic block with a single distance code",
       [] {
         std::vector<bool> used(286);
         // Symbol 260 is length 6, the length of the match below.
         used['a'] = used[256] = used[260] = true;
         std::vector<std::uint8_t> dist(32);
         // Distance symbol 3 (distance 4) alone gets a 1-bit code, a one-symbol code that uses
         // half the space and is expected to decode.
         dist[3] = 1;
         StreamBuilder b;
         b.dynamic_header(true, balanced_lengths(used), dist)
             .tokens(lits("aaaa") + std::vector{match(6, 4)});
         return std::move(b.end_block());
       }},
      {"dynamic block holding only the end of block",
       [] {
         // Only symbol 256 has a code, of one bit, so the block holds just its end; the stored
         // blocks around it check that the stream goes on after a non-final empty block.
         std::vector<std::uint8_t> lens(257);
         lens[256] = 1;
         StreamBuilder b;
         b.stored(as_bytes("before"), false).dynamic_header(false, lens, {0}).end_block();
         b.stored(as_bytes("after"), true);
         return b;
       }},
      {"blocks of every kind with matches across them",
       [] {
         // Matches reach into earlier blocks: after 13 stored and 12 fixed bytes, match(13, 25)
         // copies the whole stored text.
         StreamBuilder b;
         b.stored(as_bytes("stored text, "), false);
         b.fixed(false, lits("fixed text, ") + std::vector{match(13, 25)});
         b.dynamic(false, lits("dynamic text, ") + std::vector{match(12, 26), match(40, 64)});
         b.stored(as_bytes("last"), false);
         b.fixed(true, std::vector{match(100, 50)});
         return b;
       }},
      {"data after the final block is ignored",
       [] {
         StreamBuilder b;
         b.fixed(true, lits("end"));
         // Bytes after the final block are aligned and arbitrary; output() does not include them.
         b.raw_bytes(as_bytes("\xff\xff\xff garbage after the stream"));
         return b;
       }},
      {"megabytes through many window slides",
       [] {
         StreamBuilder b;
         // A 65535-byte and a 1-byte stored block give exactly 65536 bytes of history, the least
         // that distance 65536 needs.
         b.stored(random_bytes(65535, 6), false).stored(random_bytes(1, 7), false);
         std::vector<Token> t;
         const Bytes noise = random_bytes(40, 8);
         // Each round adds 65538 + 1 + (40000 + i) + 258 bytes, so 24 rounds produce over 2.5
         // million bytes of output from a small stream.
         for (unsigned i = 0; i < 24; ++i) {
           t.push_back(match(65538, 65536));
           t.push_back(lit(noise[i]));
           t.push_back(match(40000 + i, 49999 + i));
           t.push_back(match(258, 1 + i));
         }
         b.dynamic(false, t);
         // The final fixed block reaches back 65535 bytes, into the dynamic block's output.
         b.fixed(true, std::vector{match(65538, 65535)});
         return b;
       }},
  };
  return cases;
}

TEST(Deflate64Decoder, DecodesHandMadeStreams) {
  for (const auto& c : stream_cases()) {
    const StreamBuilder b = c.build();
    // A match beyond the output would leave output() incomplete and the comparison meaningless.
    ASSERT_FALSE(b.reached_too_far()) << c.name;
    auto out = decode(b.bytes());
    ASSERT_TRUE(out) << c.name << ": " << out.error().message();
    // EXPECT_TRUE on == prints only the sizes on failure, not megabytes of contents.
    EXPECT_TRUE(*out == b.output())
        << c.name << ": " << out->size() << " bytes, expected " << b.output().size();
  }
}

TEST(Deflate64Decoder, SpanAndChunkSizesGiveTheSameOutput) {
  // Spans of 1 and 7 bytes force output out of the decoder in pieces smaller than most matches;
  // chunk 1 feeds it one byte per source read.
  const std::size_t out_sizes[] = {1, 7, 8192, 1 << 20};
  const std::size_t chunks[] = {1, 3, 4096, SIZE_MAX};
  for (const auto& c : stream_cases()) {
    const StreamBuilder b = c.build();
    for (std::size_t out_size : out_sizes) {
      for (std::size_t chunk : chunks) {
        // Streams above 200000 bytes skip chunks of 1 and 3, each of which would take that many
        // source reads.
        if (chunk < 4096 && b.bytes().size() > 200000) continue;
        auto out = decode(b.bytes(), out_size, chunk);
        ASSERT_TRUE(out) << c.name << " out " << out_size << " chunk " << chunk << ": "
                         << out.error().message();
        EXPECT_TRUE(*out == b.output()) << c.name << " out " << out_size << " chunk " << chunk;
      }
    }
  }
}

TEST(Deflate64Decoder, EveryTruncationIsAnError) {
  for (const auto& c : stream_cases()) {
    const StreamBuilder b = c.build();
    Bytes stream = b.bytes();
    // That stream still decodes fully when cut inside its trailing garbage, so no error is
    // expected there.
    if (std::string_view(c.name) == "data after the final block is ignored") continue;
    // Every cut of the small streams; for the large ones a spread of cuts and the last bytes.
    std::vector<std::size_t> cuts;
    for (std::size_t cut = 0; cut < stream.size(); ++cut) {
      // Streams under 4000 bytes are cut at every position, larger ones at multiples of 997 and in
      // their last 40 bytes. Cut 0 checks that empty input is an error too.
      if (stream.size() < 4000 || cut % 997 == 0 || cut + 40 > stream.size()) cuts.push_back(cut);
    }
    for (std::size_t cut : cuts) {
      auto out = decode(std::span(stream).first(cut));
      // Every cut, whether in a header, a code or stored data, must give this exact message.
      EXPECT_EQ(error_of(out), "invalid Deflate64 data: unexpected end of data")
          << c.name << " cut at " << cut << " of " << stream.size();
    }
  }
}

TEST(Deflate64Decoder, DataAfterTheFinalBlockIsNotRead) {
  StreamBuilder b;
  b.fixed(true, lits("done"));
  Bytes stream = b.bytes();
  // 100000 filler bytes follow the final block; reads after the data must still return 0, not an
  // error or more bytes.
  stream.resize(stream.size() + 100000, 0xA5);
  MemorySource source(stream);
  Deflate64Decoder decoder(source);
  Bytes buf(64);
  auto n = decoder.read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)), "done");
  // Repeated reads at the end keep returning 0.
  for (int i = 0; i < 3; ++i) {
    n = decoder.read(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
  }
}

// ---- bad data --------------------------------------------------------------------------------

struct BadCase {
  const char* name;
  std::function<Bytes()> build;
  const char* message;
};

// Precode items that send `lens` one by one.
std::vector<std::pair<unsigned, unsigned>> plain_items(const std::vector<std::uint8_t>& lens) {
  std::vector<std::pair<unsigned, unsigned>> items;
  for (auto l : lens) items.push_back({l, 0});
  return items;
}

// Precode lengths under which symbols 0..15 have 4 bits and 16..18 are absent.
std::vector<std::uint8_t> flat_precode() {
  // Sixteen 4-bit codes fill the precode exactly (16/16), so plain lengths 0 to 15 can be sent and
  // no repeat symbol has a code.
  std::vector<std::uint8_t> p(19, 4);
  p[16] = p[17] = p[18] = 0;
  return p;
}

// A dynamic header sending `lit` and `dist` code lengths plainly.
Bytes header_with(std::vector<std::uint8_t> lit, std::vector<std::uint8_t> dist) {
  const unsigned nlit = static_cast<unsigned>(lit.size());
  const unsigned ndist = static_cast<unsigned>(dist.size());
  lit.insert(lit.end(), dist.begin(), dist.end());
  StreamBuilder b;
  // The block header bits come first as raw_bits, since dynamic_header_raw writes only the counts
  // and what follows them.
  b.raw_bits(1, 1).raw_bits(2, 2).dynamic_header_raw(nlit, ndist, flat_precode(), plain_items(lit));
  // Trailing zero bits give the decoder input past the header, so the failure comes from the
  // header check, not from running out of data.
  b.raw_bits(0, 32);
  return b.bytes();
}

std::vector<std::uint8_t> lens_with(std::size_t n, std::uint8_t len) {
  return std::vector<std::uint8_t>(n, len);
}

// Complete literal/length code lengths: 254 literals of 8 bits, four symbols of 9 bits.
std::vector<std::uint8_t> complete_lit() {
  // Covers symbols 0 to 257: 254/256 + 4/512 = 1, a complete code that includes end of block.
  auto lens = lens_with(258, 8);
  for (std::size_t s = 254; s < 258; ++s) lens[s] = 9;
  return lens;
}

const std::vector<BadCase>& bad_cases() {
  // Each case pairs a stream with the message expected after the common prefix.
  static const std::vector<BadCase> cases = {
      {"block type 3", [] { return StreamBuilder().raw_bits(1, 1).raw_bits(3, 2).bytes(); },
       "invalid block type"},
      {"block type 3 after a good block",
       [] {
         StreamBuilder b;
         // After a non-final fixed block, the next header has final bit 0 and type 3.
         b.fixed(false, lits("ok")).raw_bits(0, 1).raw_bits(3, 2).raw_bits(0, 16);
         return b.bytes();
       },
       "invalid block type"},
      {"stored lengths that do not match",
       [] {
         StreamBuilder b;
         // Three bits with value 1 give final and type 0, five zero bits pad to the byte, then LEN
         // 5 is followed by NLEN also 5 rather than its complement 0xFFFA.
         b.raw_bits(1, 3).raw_bits(0, 5).raw_bits(5, 16).raw_bits(5, 16).raw_bytes(
             as_bytes("hello"));
         return b.bytes();
       },
       "invalid stored block lengths"},
      {"distance beyond the output",
       [] {
         StreamBuilder b;
         // After 3 bytes, distance 4 points one byte before the start.
         b.fixed(true, lits("abc") + std::vector{match(3, 4)});
         return b.bytes();
       },
       "invalid distance too far back"},
      {"distance beyond the output in a long block",
       [] {
         StreamBuilder b;
         const Bytes text = random_bytes(300, 10);
         // The bad match follows 200 good literals and precedes 300 more, so it sits in the middle
         // of a block.
         b.fixed(true, lits(std::string_view(reinterpret_cast<const char*>(text.data()), 200)) +
                           std::vector{match(10, 201)} +
                           lits(std::string_view(reinterpret_cast<const char*>(text.data()), 300)));
         return b.bytes();
       },
       "invalid distance too far back"},
      {"distance beyond the output of earlier blocks",
       [] {
         StreamBuilder b;
         // 40000 stored bytes, then distance 40001: one past the start, across a block boundary.
         b.stored(random_bytes(40000, 9), false).fixed(true, std::vector{match(30, 40001)});
         return b.bytes();
       },
       "invalid distance too far back"},
      {"distance 65536 after 65535 bytes",
       [] {
         StreamBuilder b;
         // 65536 is a valid distance but has one byte too little history behind it.
         b.stored(random_bytes(65535, 9), false).fixed(true, std::vector{match(30, 65536)});
         return b.bytes();
       },
       "invalid distance too far back"},
      {"too many literal/length codes",
       [] {
         StreamBuilder b;
         // HLIT 30 asks for 287 literal/length lengths, one more than the 286 symbols; the zero
         // bits after it give the decoder data past the counts.
         b.raw_bits(1, 1).raw_bits(2, 2).raw_bits(30, 5).raw_bits(0, 5).raw_bits(15, 4);
         b.raw_bits(0, 32).raw_bits(0, 32).raw_bits(0, 32);
         return b.bytes();
       },
       "too many length or distance symbols"},
      {"incomplete code length code",
       [] {
         std::vector<std::uint8_t> pre(19);
         // Two 2-bit codes fill only half the precode space.
         pre[0] = pre[8] = 2;
         StreamBuilder b;
         b.raw_bits(1, 1).raw_bits(2, 2).dynamic_header_raw(257, 1, pre, {});
         return std::move(b.raw_bits(0, 32)).bytes();
       },
       "invalid code lengths set"},
      {"over-subscribed code length code",
       [] {
         std::vector<std::uint8_t> pre(19);
         // Three 1-bit codes need more space than exists.
         pre[0] = pre[8] = pre[7] = 1;
         StreamBuilder b;
         b.raw_bits(1, 1).raw_bits(2, 2).dynamic_header_raw(257, 1, pre, {});
         return std::move(b.raw_bits(0, 32)).bytes();
       },
       "invalid code lengths set"},
      {"repeat of the previous length with none before",
       [] {
         std::vector<std::uint8_t> pre(19);
         // Symbol 16 repeats the previous length, but it is the first item.
         pre[16] = pre[8] = 1;
         StreamBuilder b;
         b.raw_bits(1, 1).raw_bits(2, 2).dynamic_header_raw(257, 1, pre, {{16, 0}});
         return std::move(b.raw_bits(0, 32)).bytes();
       },
       "invalid bit length repeat"},
      {"repeat past the last length",
       [] {
         std::vector<std::uint8_t> pre(19);
         // 257 + 1 = 258 lengths are expected; two 18s with extra 127 give 138 zeros each, already
         // 276.
         pre[18] = pre[8] = 1;
         StreamBuilder b;
         b.raw_bits(1, 1).raw_bits(2, 2).dynamic_header_raw(257, 1, pre,
                                                            {{18, 127}, {18, 127}, {18, 0}});
         return std::move(b.raw_bits(0, 32)).bytes();
       },
       "invalid bit length repeat"},
      {"over-subscribed literal/length code", [] { return header_with(lens_with(286, 8), {1}); },
       "invalid literal/lengths set"},
      {"incomplete literal/length code", [] { return header_with(lens_with(257, 9), {1}); },
       "invalid literal/lengths set"},
      {"no end-of-block code",
       [] {
         // Symbol 256 gets no code while the other lengths stay as in complete_lit.
         auto lit = complete_lit();
         lit[256] = 0;
         return header_with(lit, {1});
       },
       "missing end-of-block code"},
      {"over-subscribed distance code",
       [] {
         // Three 1-bit distance codes over-subscribe the space.
         return header_with(complete_lit(), {1, 1, 1});
       },
       "invalid distances set"},
      {"incomplete distance code",
       [] {
         // Three 2-bit codes use 3/4 of the space; unlike a single 1-bit code, this incomplete set
         // is expected to be rejected.
         return header_with(complete_lit(), {2, 2, 2});
       },
       "invalid distances set"},
      {"literal/length symbol 286 in a fixed block",
       [] {
         StreamBuilder b;
         // Symbols 286 and 287 have codes under the fixed code but stand for no length.
         b.fixed_header(true).tokens(lits("a")).symbol(286).raw_bits(0, 16);
         return b.bytes();
       },
       "invalid literal/length code"},
      {"literal/length symbol 287 in a fixed block",
       [] {
         StreamBuilder b;
         b.fixed_header(true).symbol(287).raw_bits(0, 16);
         return b.bytes();
       },
       "invalid literal/length code"},
      {"match in a block without distance codes",
       [] {
         std::vector<bool> used(286);
         used['a'] = used[256] = used[257] = true;
         StreamBuilder b;
         // Symbol 257 is length 3 and needs a distance code, but the block has none.
         b.dynamic_header(true, balanced_lengths(used), {0}).tokens(lits("aa")).symbol(257);
         return std::move(b.raw_bits(0, 32)).bytes();
       },
       "invalid distance code"},
      {"unused code of a single distance code",
       [] {
         std::vector<bool> used(286);
         used['a'] = used[256] = used[257] = true;
         StreamBuilder b;
         // With one distance length of 1, code 0 is distance symbol 0 and code 1 is unassigned;
         // the 1 bit written after symbol 257 selects it.
         b.dynamic_header(true, balanced_lengths(used), {1}).tokens(lits("aa")).symbol(257);
         return std::move(b.raw_bits(1, 1).raw_bits(0, 32)).bytes();
       },
       "invalid distance code"},
  };
  return cases;
}

TEST(Deflate64Decoder, RejectsBadData) {
  for (const auto& c : bad_cases()) {
    const Bytes stream = c.build();
    for (std::size_t chunk : {std::size_t{1}, SIZE_MAX}) {
      // Each case runs with one byte per source read and with the whole stream at once, so the
      // error must not depend on where input is split.
      auto out = decode(stream, 4096, chunk);
      EXPECT_EQ(error_of(out), std::string("invalid Deflate64 data: ") + c.message)
          << c.name << ", chunk " << chunk;
    }
  }
}

TEST(Deflate64Decoder, KeepsReportingTheFirstError) {
  // Block type 3 right away; the second read must give the same error, not end of data or success.
  const Bytes stream = StreamBuilder().raw_bits(1, 1).raw_bits(3, 2).bytes();
  MemorySource source(stream);
  Deflate64Decoder decoder(source);
  Bytes buf(16);
  for (int i = 0; i < 2; ++i) {
    auto n = decoder.read(buf);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), "invalid Deflate64 data: invalid block type");
  }
}

TEST(Deflate64Decoder, PassesOnSourceErrors) {
  StreamBuilder b;
  b.fixed(true, lits("a long enough stream that is cut"));
  const Bytes stream = b.bytes();
  // Only the first 6 bytes arrive before the source fails; the message must come through
  // unchanged, without the decoder's prefix.
  FailingSource source{std::span(stream).first(6)};
  Deflate64Decoder decoder(source);
  Bytes buf(100);
  auto n = decoder.read(buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "disk read failed");
}

TEST(Deflate64Decoder, EmptySpanReadsNothing) {
  StreamBuilder b;
  b.fixed(true, lits("abc"));
  MemorySource source(b.bytes());
  Deflate64Decoder decoder(source);
  // An empty span yields 0, which decode() would take as the end, yet the next read still returns
  // all 3 bytes.
  auto n = decoder.read({});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  Bytes buf(8);
  n = decoder.read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
}

// ---- streams from zlib -----------------------------------------------------------------------

// Text-like and binary data in which no 258 bytes repeat: every line and every binary record
// carries a unique number, so zlib never emits a match of length 258 (the one symbol whose
// meaning differs between the two formats).
Bytes data_without_258_repeats(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  const char* words[] = {"alpha", "beta",  "gamma", "delta", "update", "service", "agent",
                         "pipe",  "state", "start", "stop",  "return", "self",    "value",
                         "(",     ")",     "{",     "}",     ";",      " = ",     "\t"};
  Bytes out;
  std::uint32_t serial = 0;
  while (out.size() < size) {
    if (rng() % 4 != 0) {
      // Each line starts with a fresh serial number in angle brackets.
      std::string line = fmt::format("<{}> ", serial++);
      const unsigned n = rng() % 14;
      for (unsigned i = 0; i < n; ++i) line += words[rng() % std::size(words)];
      line += "\n";
      out.insert(out.end(), line.begin(), line.end());
    } else {
      const std::uint32_t s = serial++;
      // Binary records start with the serial's 4 bytes, low byte first.
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(s >> (8 * i)));
      const unsigned kind = rng() % 3;
      const unsigned n = 20 + rng() % 180;
      for (unsigned i = 0; i < n; ++i) {
        // The body is 20 to 199 bytes of zeros, random bytes, or a repeating pattern of period 2
        // to 6.
        out.push_back(kind == 0   ? 0
                      : kind == 1 ? static_cast<std::uint8_t>(rng())
                                  : static_cast<std::uint8_t>(i % (2 + s % 5)));
      }
    }
  }
  return out;
}

Bytes zlib_raw_deflate(const Bytes& data, int level, int strategy) {
  z_stream z{};
  // windowBits -15 asks zlib for raw deflate, with no zlib header or checksum, which is the form
  // the decoder reads.
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 9, strategy), Z_OK);
  // deflateBound sizes the buffer for the worst case, so a single Z_FINISH call must finish the
  // stream.
  Bytes out(deflateBound(&z, static_cast<uLong>(data.size())));
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(Deflate64Decoder, DecodesZlibStreamsWithoutLength258) {
  const Bytes data = data_without_258_repeats(1500000, 42);
  struct Case {
    int level;
    int strategy;
  } cases[] = {{1, Z_DEFAULT_STRATEGY},
               {6, Z_DEFAULT_STRATEGY},
               {9, Z_DEFAULT_STRATEGY},
               {6, Z_FILTERED},
               {6, Z_HUFFMAN_ONLY},
               {6, Z_RLE},
               {6, Z_FIXED},
               {0, Z_DEFAULT_STRATEGY}};
  // The same data goes through each level and strategy: level 0 gives stored blocks,
  // Z_HUFFMAN_ONLY literals only, Z_RLE distance-1 matches and Z_FIXED fixed blocks only.
  for (auto [level, strategy] : cases) {
    const Bytes stream = zlib_raw_deflate(data, level, strategy);
    // A 7-byte span splits output in the middle of matches; 1 MiB takes large pieces.
    for (std::size_t out_size : {std::size_t{7}, std::size_t{1} << 20}) {
      auto out = decode(stream, out_size);
      ASSERT_TRUE(out) << "level " << level << " strategy " << strategy << ": "
                       << out.error().message();
      EXPECT_TRUE(*out == data) << "level " << level << " strategy " << strategy;
    }
  }
}

// ---- archives from 7-Zip ---------------------------------------------------------------------

std::optional<std::filesystem::path> find_program(std::string_view name) {
  // Splits PATH on ':' and returns the first directory holding a regular file of that name; empty
  // entries are skipped, and a filesystem error counts as not found.
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::stringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::error_code ec;
    auto p = std::filesystem::path(dir) / name;
    if (!dir.empty() && std::filesystem::is_regular_file(p, ec)) return p;
  }
  return std::nullopt;
}

Bytes read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  // Reads the whole file; a file that cannot be opened gives an empty vector.
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// Reads an n-byte little-endian value at `at`, starting from its highest byte; bytes {0x34, 0x12}
// give 0x1234. at() throws rather than reading past the end.
std::uint32_t le(const Bytes& b, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = n; i-- > 0;) v = v << 8 | b.at(at + static_cast<std::size_t>(i));
  return v;
}

TEST(Deflate64Decoder, DecodesSevenZipArchives) {
  auto seven_zip = find_program("7z");
  if (!seven_zip) seven_zip = find_program("7zz");
  if (!seven_zip) GTEST_SKIP() << "7z is not installed";

  // Text-like lines, random binary, long runs and repeats from far back.
  Bytes text = data_without_258_repeats(600000, 7);
  const Bytes noise = random_bytes(50000, 8);
  Bytes data = text;
  data.insert(data.end(), noise.begin(), noise.end());
  // 300000 zeros and 70000 'A's give long runs; the copies of earlier text and noise repeat data
  // from far back.
  data.insert(data.end(), 300000, 0);
  data.insert(data.end(), text.begin(), text.begin() + 20000);
  data.insert(data.end(), noise.begin(), noise.end());
  data.insert(data.end(), 70000, 'A');
  data.insert(data.end(), noise.begin(), noise.begin() + 30000);
  data.insert(data.end(), text.begin() + 1000, text.begin() + 400000);

  const auto dir = std::filesystem::temp_directory_path() /
                   ("deflate64_test_" + std::to_string(std::random_device()()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream f(dir / "data.bin", std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  for (const char* level : {"-mx=1", "-mx=5", "-mx=9"}) {
    // Each level starts with no archive, so 7z's add command builds a new one instead of adding to
    // the last.
    std::filesystem::remove(dir / "a.zip");
    const std::string cmd = "cd '" + dir.string() + "' && '" + seven_zip->string() +
                            "' a -tzip -mm=Deflate64 " + level + " a.zip data.bin >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const Bytes zip = read_file(dir / "a.zip");
    ASSERT_GE(zip.size(), 30u);
    // The archive must start with the ZIP local file header signature.
    ASSERT_EQ(le(zip, 0, 4), 0x04034B50u);
    // Compression method 9 in the local header marks Deflate64.
    ASSERT_EQ(le(zip, 8, 2), 9u) << "not a Deflate64 entry";
    // Compressed data begins after the 30-byte fixed header, the file name and the extra field,
    // whose lengths are at offsets 26 and 28.
    const std::size_t start = 30 + le(zip, 26, 2) + le(zip, 28, 2);
    std::size_t size = le(zip, 18, 4);
    // A size of 0, or one running past the file, falls back to the rest of the file; bytes after
    // the final block are ignored by the decoder.
    if (size == 0 || start + size > zip.size()) size = zip.size() - start;
    auto out = decode(std::span(zip).subspan(start, size), 1 << 20);
    ASSERT_TRUE(out) << level << ": " << out.error().message();
    EXPECT_TRUE(*out == data) << level << ": " << out->size() << " bytes of " << data.size();
  }
  // Removes the data file and archive once all levels have passed.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace talo
