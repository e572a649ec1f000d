// A Deflate64 writer for hand-made streams: stored, fixed and dynamic blocks written bit by
// bit exactly as a case needs (also codes and headers that a compressor never makes), with the
// output they stand for.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace talo_test {

// Bits packed into bytes as Deflate does: from each byte's least significant bit up.
class BitWriter {
 public:
  // Appends the low `n` bits of `value`, least significant first.
  void bits(std::uint32_t value, unsigned n) {
    for (unsigned i = 0; i < n; ++i) push((value >> i) & 1);
  }
  // Appends a Huffman code of `len` bits, most significant first.
  void code(std::uint32_t code, unsigned len) {
    for (unsigned i = len; i-- > 0;) push((code >> i) & 1);
  }
  // Pads with zero bits to the next byte.
  void align() {
    while (count_ % 8 != 0) push(0);
  }
  const std::vector<std::uint8_t>& bytes() const { return out_; }

 private:
  void push(unsigned bit) {
    if (count_ % 8 == 0) out_.push_back(0);
    out_.back() |= static_cast<std::uint8_t>(bit << (count_ % 8));
    ++count_;
  }
  std::vector<std::uint8_t> out_;
  std::size_t count_ = 0;
};

// A length or distance symbol: the smallest value it stands for and its count of extra bits.
struct SymbolInfo {
  unsigned base;
  unsigned extra;
};

// Length symbols 257..285 and distance symbols 0..31, derived from the format's rules.
inline std::vector<SymbolInfo> length_symbols() {
  std::vector<SymbolInfo> t;
  unsigned base = 3;
  for (unsigned sym = 257; sym <= 284; ++sym) {
    const unsigned extra = sym < 265 ? 0 : (sym - 261) / 4;
    t.push_back({base, extra});
    base += 1u << extra;
  }
  t.push_back({3, 16});
  return t;
}
inline std::vector<SymbolInfo> distance_symbols() {
  std::vector<SymbolInfo> t;
  unsigned base = 1;
  for (unsigned sym = 0; sym < 32; ++sym) {
    const unsigned extra = sym < 4 ? 0 : sym / 2 - 1;
    t.push_back({base, extra});
    base += 1u << extra;
  }
  return t;
}

// Returns the canonical Huffman codes of the given code lengths (0: the symbol has no code).
inline std::vector<std::uint32_t> canonical_codes(const std::vector<std::uint8_t>& lens) {
  std::vector<unsigned> count(16);
  for (auto l : lens) ++count[l];
  count[0] = 0;
  std::vector<std::uint32_t> next(16), codes(lens.size());
  std::uint32_t code = 0;
  for (unsigned len = 1; len < 16; ++len) {
    code = (code + count[len - 1]) << 1;
    next[len] = code;
  }
  for (std::size_t s = 0; s < lens.size(); ++s) {
    if (lens[s] != 0) codes[s] = next[lens[s]]++;
  }
  return codes;
}

// Lengths of a complete code over the symbols marked in `used` (one used symbol gets length 1).
inline std::vector<std::uint8_t> balanced_lengths(const std::vector<bool>& used) {
  std::vector<std::size_t> syms;
  for (std::size_t s = 0; s < used.size(); ++s) {
    if (used[s]) syms.push_back(s);
  }
  std::vector<std::uint8_t> lens(used.size());
  if (syms.size() == 1) lens[syms[0]] = 1;
  if (syms.size() < 2) return lens;
  const unsigned k = static_cast<unsigned>(std::bit_width(syms.size() - 1));
  const std::size_t shorter = (std::size_t{1} << k) - syms.size();
  for (std::size_t i = 0; i < syms.size(); ++i) {
    lens[syms[i]] = static_cast<std::uint8_t>(i < shorter ? k - 1 : k);
  }
  return lens;
}

// A literal byte or a match (length, distance) of an LZ77 stream.
struct Token {
  int literal = -1;  // or a match:
  unsigned len = 0;
  unsigned dist = 0;
  bool long_form = false;  // length symbol 285 even where another symbol fits
};
inline Token lit(std::uint8_t c) { return {.literal = c}; }
inline Token match(unsigned len, unsigned dist) { return {.len = len, .dist = dist}; }
inline Token match285(unsigned len, unsigned dist) {
  return {.len = len, .dist = dist, .long_form = true};
}
// Returns the index into length_symbols() that encodes `t`'s length.
inline unsigned length_symbol(const Token& t) {
  static const auto kLen = length_symbols();
  if (t.long_form || t.len > 258) return 28;
  unsigned ls = 27;
  while (kLen[ls].base > t.len) --ls;
  return ls;
}

// Returns the literals of `s`.
inline std::vector<Token> lits(std::string_view s) {
  std::vector<Token> t;
  for (char c : s) t.push_back(lit(static_cast<std::uint8_t>(c)));
  return t;
}
inline std::vector<Token> operator+(std::vector<Token> a, const std::vector<Token>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Writes Deflate64 blocks and keeps the output they stand for.
class StreamBuilder {
 public:
  StreamBuilder& stored(std::span<const std::uint8_t> data, bool final) {
    bw_.bits(final, 1);
    bw_.bits(0, 2);
    bw_.align();
    bw_.bits(static_cast<std::uint32_t>(data.size()), 16);
    bw_.bits(static_cast<std::uint32_t>(~data.size()), 16);
    for (auto b : data) bw_.bits(b, 8);
    out_.insert(out_.end(), data.begin(), data.end());
    return *this;
  }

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
    bw_.bits(2, 2);
    while (lit_lens.size() > 257 && lit_lens.back() == 0) lit_lens.pop_back();
    while (dist_lens.size() > 1 && dist_lens.back() == 0) dist_lens.pop_back();
    std::vector<std::uint8_t> all = lit_lens;
    all.insert(all.end(), dist_lens.begin(), dist_lens.end());
    std::vector<std::pair<unsigned, unsigned>> items;  // precode symbol, extra value
    for (std::size_t i = 0; i < all.size();) {
      std::size_t run = 1;
      while (i + run < all.size() && all[i + run] == all[i]) ++run;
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
        run = 1;
        items.push_back({all[i], 0});
      }
      i += run;
    }
    std::vector<bool> used(19);
    for (auto& [sym, extra] : items) used[sym] = true;
    if (std::count(used.begin(), used.end(), true) < 2) used[used[0] ? 1 : 0] = true;
    dynamic_header_raw(static_cast<unsigned>(lit_lens.size()),
                       static_cast<unsigned>(dist_lens.size()), balanced_lengths(used), items);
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
    static constexpr std::uint8_t kOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                11, 4,  12, 3, 13, 2, 14, 1, 15};
    unsigned nprecode = 19;
    while (nprecode > 4 && pre_lens[kOrder[nprecode - 1]] == 0) --nprecode;
    bw_.bits(nlit - 257, 5);
    bw_.bits(ndist - 1, 5);
    bw_.bits(nprecode - 4, 4);
    for (unsigned i = 0; i < nprecode; ++i) bw_.bits(pre_lens[kOrder[i]], 3);
    const auto pre_codes = canonical_codes(pre_lens);
    for (auto [sym, extra] : items) {
      bw_.code(pre_codes[sym], pre_lens[sym]);
      if (sym == 16) bw_.bits(extra, 2);
      if (sym == 17) bw_.bits(extra, 3);
      if (sym == 18) bw_.bits(extra, 7);
    }
    return *this;
  }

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
      const unsigned ls = length_symbol(t);
      symbol(257 + ls);
      bw_.bits(t.len - kLen[ls].base, kLen[ls].extra);
      unsigned ds = 31;
      while (kDist[ds].base > t.dist) --ds;
      EXPECT_NE(dist_lens_.at(ds), 0) << "distance symbol " << ds << " has no code";
      bw_.code(dist_codes_[ds], dist_lens_[ds]);
      bw_.bits(t.dist - kDist[ds].base, kDist[ds].extra);
      if (t.dist > out_.size()) {
        far_ = true;
        continue;
      }
      for (unsigned i = 0; i < t.len; ++i) out_.push_back(out_[out_.size() - t.dist]);
    }
    return *this;
  }

  StreamBuilder& end_block() { return symbol(256); }

  StreamBuilder& fixed(bool final, const std::vector<Token>& t) {
    return fixed_header(final).tokens(t).end_block();
  }

  // A dynamic block with a complete code over the symbols that `t` uses.
  StreamBuilder& dynamic(bool final, const std::vector<Token>& t, bool runs = false) {
    static const auto kLen = length_symbols();
    static const auto kDist = distance_symbols();
    std::vector<bool> lit_used(286), dist_used(32);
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
    return dynamic_header(final, balanced_lengths(lit_used), balanced_lengths(dist_used), runs)
        .tokens(t)
        .end_block();
  }

  StreamBuilder& raw_bits(std::uint32_t value, unsigned n) {
    bw_.bits(value, n);
    return *this;
  }
  StreamBuilder& raw_bytes(const std::vector<std::uint8_t>& b) {
    bw_.align();
    for (auto x : b) bw_.bits(x, 8);
    return *this;
  }

  const std::vector<std::uint8_t>& bytes() const { return bw_.bytes(); }
  const std::vector<std::uint8_t>& output() const { return out_; }
  // Returns whether a match reached back before the start of the output.
  bool reached_too_far() const { return far_; }

 private:
  BitWriter bw_;
  std::vector<std::uint8_t> out_;
  bool far_ = false;
  std::vector<std::uint8_t> lit_lens_, dist_lens_;
  std::vector<std::uint32_t> lit_codes_, dist_codes_;
};

// A code of lengths 1, 2, ..., 14, 15, 15 over the given 16 symbols: the longest codes use
// sub-tables of the decoder's lookup tables.
inline std::vector<std::uint8_t> skewed_lengths(std::size_t alphabet,
                                                const std::vector<unsigned>& syms) {
  std::vector<std::uint8_t> lens(alphabet);
  for (std::size_t i = 0; i < syms.size(); ++i) {
    lens[syms[i]] = static_cast<std::uint8_t>(std::min<std::size_t>(i + 1, 15));
  }
  return lens;
}

}  // namespace talo_test
