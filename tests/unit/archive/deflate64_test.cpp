/*
 * Tests Deflate64Decoder against several kinds of input: streams built with StreamBuilder, which
 * also gives the expected output; the same streams read with varied output-span and source-chunk
 * sizes and cut short at many points; hand-made bad streams, each of which must fail with one
 * exact message; a failing source; raw Deflate streams from zlib; and archives written by an
 * installed 7-Zip. Nearly every test goes through decode(), which wraps the stream in a
 * ChunkedSource, reads into a reused buffer until the decoder returns 0, and turns any error into
 * a failed Result.
 */
#include "common/archive/deflate64.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/chunked_source.hpp"
#include "tests/support/deflate64_writer.hpp"
#include "tests/support/temp_dir.hpp"

namespace talo {
namespace {

using Bytes = std::vector<std::uint8_t>;
using talo_test::balanced_lengths;
using talo_test::lit;
using talo_test::lits;
using talo_test::match;
using talo_test::match285;
using talo_test::skewed_lengths;
using talo_test::StreamBuilder;
using talo_test::Token;

// ---- sources --------------------------------------------------------------------------------

// Hands out `data`, then fails.
class FailingSource final : public ByteSource {
 public:
  // Holds only a view, so the bytes it hands out must outlive the source.
  explicit FailingSource(std::span<const std::uint8_t> data) : data_(data) {}
  // Only the first call copies, at most min(out.size(), data_.size()) bytes, so a request shorter
  // than data_ loses the rest. Every later call fails with "disk read failed".
  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    if (done_) return fail(Error("disk read failed"));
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
  // The chunk size goes to ChunkedSource. The tests pass 1, 3 and 4096 to split the stream at
  // awkward points; the default SIZE_MAX is used otherwise.
  talo_test::ChunkedSource source(stream, chunk);
  Deflate64Decoder decoder(source);
  Bytes out, buf(out_size);
  for (;;) {
    // The loop ends only on an error or on a read of 0, which marks the end of the stream. An
    // empty stream that never reaches 0 would keep this loop running.
    auto n = decoder.read(buf);
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) return out;
    // A count larger than the span would mean the decoder wrote past buf, so it is reported as an
    // error instead of copied.
    if (*n > out_size) return fail("read returned more than asked");
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// Mapping success to "<no error>" lets EXPECT_EQ on the message show a readable mismatch when bad
// data decodes without failing.
std::string error_of(const Result<Bytes>& r) { return r ? "<no error>" : r.error().message(); }

// A fresh generator per call makes each seed give the same bytes on every run; each byte is the
// low 8 bits of one draw.
Bytes random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

Bytes as_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// ---- hand-made streams ----------------------------------------------------------------------

struct StreamCase {
  const char* name;
  std::function<StreamBuilder()> build;
};

// Built once on first use. Each case stores a factory, so every test gets its own fresh
// StreamBuilder.
const std::vector<StreamCase>& stream_cases() {
  static const std::vector<StreamCase> cases = {
      {"empty stored block", [] { return std::move(StreamBuilder().stored({}, true)); }},
      {"stored blocks of 65535 and 1 bytes",
       [] {
         StreamBuilder b;
         // 65535 is the largest length a stored block's 16-bit length field can hold. The extra
         // 1-byte block brings the history to 65536 bytes.
         b.stored(random_bytes(65535, 1), false).stored(as_bytes("z"), true);
         return b;
       }},
      {"empty stored block between others",
       [] {
         StreamBuilder b;
         b.stored(as_bytes("ab"), false).stored({}, false).stored(as_bytes("cd"), true);
         return b;
       }},
      {"fixed literals",
       [] { return std::move(StreamBuilder().fixed(true, lits("Hello, enhanced deflate!"))); }},
      {"fixed match over its own output (distance 1)",
       [] {
         // With distance 1, each copied byte is the one just written, so 'x' plus the match yields
         // 201 'x' bytes. This only works if the copy goes byte by byte through fresh output.
         return std::move(StreamBuilder().fixed(true, lits("x") + std::vector{match(200, 1)}));
       }},
      {"fixed overlapping matches of distances 2 to 17",
       [] {
         std::vector<Token> t = lits("0123456789abcdefgh");
         // Lengths are 3 + 7d, from 17 at d = 2 to 122 at d = 17. Every length exceeds its
         // distance, so every copy overlaps the output it is producing.
         for (unsigned d = 2; d <= 17; ++d) t.push_back(match(3 + 7 * d, d));
         return std::move(StreamBuilder().fixed(true, t));
       }},
      {"lengths 258 and up through symbols 284 and 285",
       [] {
         // Lengths 258 and 3 appear both as match() and as match285(), so both ways of coding them
         // are decoded. 65538, the largest length used in these cases, runs through the
         // long-length path.
         return std::move(StreamBuilder().fixed(
             true, lits("ab") + std::vector{match(258, 2), match285(258, 1), match(259, 2),
                                            match285(3, 1), match(65538, 1), match(65537, 2),
                                            match(40000, 3)}));
       }},
      {"distance codes 30 and 31",
       [] {
         StreamBuilder b;
         // Two full stored blocks give 131070 bytes of history, so any distance up to 65536 is
         // valid. The chosen distances 32769, 49152, 49153 and 65536 are the edges of distance
         // codes 30 and 31.
         b.stored(random_bytes(65535, 2), false).stored(random_bytes(65535, 3), false);
         b.fixed(true, std::vector{match(100, 40000), match(50, 49153), match(70, 65536),
                                   match(10, 32769), match(5000, 65536), match(3, 49152),
                                   match285(60000, 65535)});
         return b;
       }},
      {"dynamic block",
       [] {
         return std::move(StreamBuilder().dynamic(
             true, lits("the quick brown fox; ") + std::vector{match(20, 21), match(5, 4)} +
                       lits("jumps over the lazy dog") + std::vector{match(300, 23)}));
       }},
      {"dynamic block with repeated code lengths",
       [] {
         return std::move(
             StreamBuilder().dynamic(true,
                                     lits("aaaabbbbccccddddeeeeffffgggg 0123456789 {}") +
                                         std::vector{match(10, 40), match(3, 1), match(1000, 13)},
                                     true));
       }},
      {"dynamic block with 15-bit codes",
       [] {
         // 65535 + 10000 = 75535 bytes of history come before the matches, so distance 65536 is
         // already in range.
         StreamBuilder b;
         b.stored(random_bytes(65535, 4), false).stored(random_bytes(10000, 5), false);
         // Literals e, ' ', t, ... get lengths 1..13; end of block, symbol 285 and 284
         // the longest codes; distance symbols likewise with 31 and 30 the longest.
         auto lit_lens = skewed_lengths(
             286, {'e', ' ', 't', 'a', 'o', 'i', 'n', 's', 'h', 'r', 'd', 'l', 'u', 256, 285, 284});
         auto dist_lens =
             skewed_lengths(32, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 31, 30});
         std::vector<Token> t = lits("the red hat sat on the lint dust ") +
                                std::vector{match(65538, 65536), match(258, 49153), match(65000, 1),
                                            match(227, 32769)} +
                                lits("hurt dens");
         b.dynamic_header(true, lit_lens, dist_lens, true).tokens(t).end_block();
         return b;
       }},
      {"dynamic block without distance codes",
       [] {
         // Only the bytes of "literals only" and end-of-block (256) get lengths. The single
         // distance length 0 leaves the block with no distance code at all.
         std::vector<bool> used(286);
         for (char c : std::string_view("literals only"))
           used[static_cast<unsigned char>(c)] = true;
         used[256] = true;
         StreamBuilder b;
         b.dynamic_header(true, balanced_lengths(used), {0}).tokens(lits("literals only"));
         return std::move(b.end_block());
       }},
      {"dynamic block with a single distance code",
       [] {
         std::vector<bool> used(286);
         // Symbol 260 is the length-6 symbol and distance code 3 is distance 4. So match(6, 4)
         // uses the only length and distance codes that exist, and the distance code is a lone
         // 1-bit code.
         used['a'] = used[256] = used[260] = true;
         std::vector<std::uint8_t> dist(32);
         dist[3] = 1;
         StreamBuilder b;
         b.dynamic_header(true, balanced_lengths(used), dist)
             .tokens(lits("aaaa") + std::vector{match(6, 4)});
         return std::move(b.end_block());
       }},
      {"dynamic block holding only the end of block",
       [] {
         // Only symbol 256 has a length, so this non-final block decodes to nothing. The stored
         // block after it must still be read.
         std::vector<std::uint8_t> lens(257);
         lens[256] = 1;
         StreamBuilder b;
         b.stored(as_bytes("before"), false).dynamic_header(false, lens, {0}).end_block();
         b.stored(as_bytes("after"), true);
         return b;
       }},
      {"blocks of every kind with matches across them",
       [] {
         StreamBuilder b;
         b.stored(as_bytes("stored text, "), false);
         // "stored text, " is 13 bytes and "fixed text, " is 12, so distance 25 reaches byte 0.
         // The match copies across the block boundary.
         b.fixed(false, lits("fixed text, ") + std::vector{match(13, 25)});
         // Both matches reach back into output written by the stored and fixed blocks.
         b.dynamic(false, lits("dynamic text, ") + std::vector{match(12, 26), match(40, 64)});
         b.stored(as_bytes("last"), false);
         b.fixed(true, std::vector{match(100, 50)});
         return b;
       }},
      {"data after the final block is ignored",
       [] {
         StreamBuilder b;
         b.fixed(true, lits("end"));
         // Once the final block ends, these bytes must be neither decoded nor reported as an
         // error.
         b.raw_bytes(as_bytes("\xff\xff\xff garbage after the stream"));
         return b;
       }},
      {"megabytes through many window slides",
       [] {
         StreamBuilder b;
         // 65536 bytes of history make distance 65536 valid at once. Each of the 24 rounds adds
         // 65538 + 1 + (40000 + i) + 258 bytes, about 2.5 MB in total, so the window slides many
         // times.
         b.stored(random_bytes(65535, 6), false).stored(random_bytes(1, 7), false);
         std::vector<Token> t;
         const Bytes noise = random_bytes(40, 8);
         for (unsigned i = 0; i < 24; ++i) {
           t.push_back(match(65538, 65536));
           t.push_back(lit(noise[i]));
           t.push_back(match(40000 + i, 49999 + i));
           t.push_back(match(258, 1 + i));
         }
         b.dynamic(false, t);
         b.fixed(true, std::vector{match(65538, 65535)});
         return b;
       }},
  };
  return cases;
}

TEST(Deflate64Decoder, DecodesHandMadeStreams) {
  for (const auto& c : stream_cases()) {
    const StreamBuilder b = c.build();
    ASSERT_FALSE(b.reached_too_far()) << c.name;
    auto out = decode(b.bytes());
    ASSERT_TRUE(out) << c.name << ": " << out.error().message();
    EXPECT_TRUE(*out == b.output())
        << c.name << ": " << out->size() << " bytes, expected " << b.output().size();
  }
}

TEST(Deflate64Decoder, SpanAndChunkSizesGiveTheSameOutput) {
  const std::size_t out_sizes[] = {1, 7, 8192, 1 << 20};
  const std::size_t chunks[] = {1, 3, 4096, SIZE_MAX};
  for (const auto& c : stream_cases()) {
    const StreamBuilder b = c.build();
    for (std::size_t out_size : out_sizes) {
      for (std::size_t chunk : chunks) {
        // Cases over 200000 bytes skip the 1- and 3-byte chunks, since reading megabytes one byte
        // at a time for each output size would take far too long.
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
    // Any cut inside this case's trailing garbage still leaves a complete stream that decodes
    // without error, so the case is skipped.
    if (std::string_view(c.name) == "data after the final block is ignored") continue;
    // Every cut of the small streams; for the large ones a spread of cuts and the last bytes.
    std::vector<std::size_t> cuts;
    for (std::size_t cut = 0; cut < stream.size(); ++cut) {
      // Streams under 4000 bytes are tried at every cut. Larger ones are tried at every 997th cut
      // and at each of the last 39, which fall inside the final block's end. Cut 0 is always
      // included.
      if (stream.size() < 4000 || cut % 997 == 0 || cut + 40 > stream.size()) cuts.push_back(cut);
    }
    for (std::size_t cut : cuts) {
      auto out = decode(std::span(stream).first(cut));
      EXPECT_EQ(error_of(out), "invalid Deflate64 data: unexpected end of data")
          << c.name << " cut at " << cut << " of " << stream.size();
    }
  }
}

TEST(Deflate64Decoder, DataAfterTheFinalBlockIsNotRead) {
  StreamBuilder b;
  b.fixed(true, lits("done"));
  Bytes stream = b.bytes();
  // Adds 100000 filler bytes after the final block. The decoder must give "done", then report 0 on
  // every later read instead of parsing the filler.
  stream.resize(stream.size() + 100000, 0xA5);
  talo_test::ChunkedSource source(stream);
  Deflate64Decoder decoder(source);
  Bytes buf(64);
  auto n = decoder.read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)), "done");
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
  // Every length is sent on its own with 0 in the pair's second member, so no repeat symbols
  // occur.
  for (auto l : lens) items.push_back({l, 0});
  return items;
}

// Precode lengths under which symbols 0..15 have 4 bits and 16..18 are absent.
std::vector<std::uint8_t> flat_precode() {
  // Sixteen 4-bit codes fill the code exactly (16 × 1/16 = 1), so any length from 0 to 15 can be
  // sent directly.
  std::vector<std::uint8_t> p(19, 4);
  p[16] = p[17] = p[18] = 0;
  return p;
}

// A dynamic header sending `lit` and `dist` code lengths plainly.
Bytes header_with(std::vector<std::uint8_t> lit, std::vector<std::uint8_t> dist) {
  // The counts come from the two vectors before they are joined. The lengths then go out as one
  // run, literal/length first and distance second.
  const unsigned nlit = static_cast<unsigned>(lit.size());
  const unsigned ndist = static_cast<unsigned>(dist.size());
  lit.insert(lit.end(), dist.begin(), dist.end());
  StreamBuilder b;
  // One bit 1 marks the block as final; two bits holding 2 select a dynamic block.
  b.raw_bits(1, 1).raw_bits(2, 2).dynamic_header_raw(nlit, ndist, flat_precode(), plain_items(lit));
  // The padding means the decoder never runs out of bits here, so the expected error is the one
  // about the code sets, not the end of data.
  b.raw_bits(0, 32);
  return b.bytes();
}

std::vector<std::uint8_t> lens_with(std::size_t n, std::uint8_t len) {
  return std::vector<std::uint8_t>(n, len);
}

// Complete literal/length code lengths: 254 literals of 8 bits, four symbols of 9 bits.
std::vector<std::uint8_t> complete_lit() {
  // 254 × 1/256 + 4 × 1/512 = 254/256 + 2/256 = 1, so the code is exactly complete.
  auto lens = lens_with(258, 8);
  for (std::size_t s = 254; s < 258; ++s) lens[s] = 9;
  return lens;
}

const std::vector<BadCase>& bad_cases() {
  static const std::vector<BadCase> cases = {
      {"block type 3", [] { return StreamBuilder().raw_bits(1, 1).raw_bits(3, 2).bytes(); },
       "invalid block type"},
      {"block type 3 after a good block",
       [] {
         StreamBuilder b;
         b.fixed(false, lits("ok")).raw_bits(0, 1).raw_bits(3, 2).raw_bits(0, 16);
         return b.bytes();
       },
       "invalid block type"},
      {"stored lengths that do not match",
       [] {
         StreamBuilder b;
         b.raw_bits(1, 3).raw_bits(0, 5).raw_bits(5, 16).raw_bits(5, 16).raw_bytes(
             as_bytes("hello"));
         return b.bytes();
       },
       "invalid stored block lengths"},
      {"distance beyond the output",
       [] {
         StreamBuilder b;
         b.fixed(true, lits("abc") + std::vector{match(3, 4)});
         return b.bytes();
       },
       "invalid distance too far back"},
      {"distance beyond the output in a long block",
       [] {
         StreamBuilder b;
         const Bytes text = random_bytes(300, 10);
         b.fixed(true, lits(std::string_view(reinterpret_cast<const char*>(text.data()), 200)) +
                           std::vector{match(10, 201)} +
                           lits(std::string_view(reinterpret_cast<const char*>(text.data()), 300)));
         return b.bytes();
       },
       "invalid distance too far back"},
      {"distance beyond the output of earlier blocks",
       [] {
         StreamBuilder b;
         b.stored(random_bytes(40000, 9), false).fixed(true, std::vector{match(30, 40001)});
         return b.bytes();
       },
       "invalid distance too far back"},
      {"distance 65536 after 65535 bytes",
       [] {
         StreamBuilder b;
         b.stored(random_bytes(65535, 9), false).fixed(true, std::vector{match(30, 65536)});
         return b.bytes();
       },
       "invalid distance too far back"},
      {"too many literal/length codes",
       [] {
         StreamBuilder b;
         // HLIT 30 asks for 257 + 30 = 287 literal/length codes, more than the 286 allowed. HDIST
         // and HCLEN are 0 and 15, and the zero words give the decoder bits to read.
         b.raw_bits(1, 1).raw_bits(2, 2).raw_bits(30, 5).raw_bits(0, 5).raw_bits(15, 4);
         b.raw_bits(0, 32).raw_bits(0, 32).raw_bits(0, 32);
         return b.bytes();
       },
       "too many length or distance symbols"},
      {"incomplete code length code",
       [] {
         std::vector<std::uint8_t> pre(19);
         // Two 2-bit codes fill only half of the code space.
         pre[0] = pre[8] = 2;
         StreamBuilder b;
         b.raw_bits(1, 1).raw_bits(2, 2).dynamic_header_raw(257, 1, pre, {});
         return std::move(b.raw_bits(0, 32)).bytes();
       },
       "invalid code lengths set"},
      {"over-subscribed code length code",
       [] {
         std::vector<std::uint8_t> pre(19);
         // Three 1-bit codes need 3/2 of the code space.
         pre[0] = pre[8] = pre[7] = 1;
         StreamBuilder b;
         b.raw_bits(1, 1).raw_bits(2, 2).dynamic_header_raw(257, 1, pre, {});
         return std::move(b.raw_bits(0, 32)).bytes();
       },
       "invalid code lengths set"},
      {"repeat of the previous length with none before",
       [] {
         std::vector<std::uint8_t> pre(19);
         // Symbols 16 and 8 get 1-bit codes, which fill the code. The first item is 16, a repeat
         // of the previous length, but nothing precedes it.
         pre[16] = pre[8] = 1;
         StreamBuilder b;
         b.raw_bits(1, 1).raw_bits(2, 2).dynamic_header_raw(257, 1, pre, {{16, 0}});
         return std::move(b.raw_bits(0, 32)).bytes();
       },
       "invalid bit length repeat"},
      {"repeat past the last length",
       [] {
         std::vector<std::uint8_t> pre(19);
         // Each 18 with extra 127 sends 138 zeros, so two of them give 276 lengths, more than the
         // 258 (257 + 1) asked for.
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
         // Symbol 256 gets no code while every other length stays as in complete_lit(). The
         // expected message is the missing end-of-block one.
         auto lit = complete_lit();
         lit[256] = 0;
         return header_with(lit, {1});
       },
       "missing end-of-block code"},
      {"over-subscribed distance code",
       [] {
         // Three 1-bit distance codes need 3/2 of the code space.
         return header_with(complete_lit(), {1, 1, 1});
       },
       "invalid distances set"},
      {"incomplete distance code",
       [] {
         // Three 2-bit codes fill only 3/4 of it. A lone 1-bit code, by contrast, is accepted in
         // "dynamic block with a single distance code".
         return header_with(complete_lit(), {2, 2, 2});
       },
       "invalid distances set"},
      {"literal/length symbol 286 in a fixed block",
       [] {
         StreamBuilder b;
         // The fixed code gives symbols 286 and 287 codes, but no length belongs to either, so
         // decoding them must fail.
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
         // Symbol 257 starts a length-3 match, yet the block has no distance code to finish it.
         b.dynamic_header(true, balanced_lengths(used), {0}).tokens(lits("aa")).symbol(257);
         return std::move(b.raw_bits(0, 32)).bytes();
       },
       "invalid distance code"},
      {"unused code of a single distance code",
       [] {
         std::vector<bool> used(286);
         used['a'] = used[256] = used[257] = true;
         StreamBuilder b;
         b.dynamic_header(true, balanced_lengths(used), {1}).tokens(lits("aa")).symbol(257);
         // A lone 1-bit distance code uses bit 0, so bit 1 is the unused half of the code.
         return std::move(b.raw_bits(1, 1).raw_bits(0, 32)).bytes();
       },
       "invalid distance code"},
  };
  return cases;
}

TEST(Deflate64Decoder, RejectsBadData) {
  for (const auto& c : bad_cases()) {
    const Bytes stream = c.build();
    // Each bad case must give the same message whether it arrives one byte at a time or all at
    // once.
    for (std::size_t chunk : {std::size_t{1}, SIZE_MAX}) {
      auto out = decode(stream, 4096, chunk);
      EXPECT_EQ(error_of(out), std::string("invalid Deflate64 data: ") + c.message)
          << c.name << ", chunk " << chunk;
    }
  }
}

TEST(Deflate64Decoder, KeepsReportingTheFirstError) {
  // Block type 3 fails on the first read. The second read must report the same error rather than
  // go on or return 0.
  const Bytes stream = StreamBuilder().raw_bits(1, 1).raw_bits(3, 2).bytes();
  talo_test::ChunkedSource source(stream);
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
  // The decoder gets 6 bytes and then a failing read. The source's own message must come back
  // unchanged, not as "unexpected end of data".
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
  talo_test::ChunkedSource source(b.bytes());
  Deflate64Decoder decoder(source);
  // A read into an empty span returns 0 without ending the stream: the next read still yields all
  // 3 bytes.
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
    // Three draws in four make a text line that starts with a unique "<serial> " tag. The rest
    // make a binary record that starts with the serial as 4 little-endian bytes.
    if (rng() % 4 != 0) {
      std::string line = fmt::format("<{}> ", serial++);
      const unsigned n = rng() % 14;
      for (unsigned i = 0; i < n; ++i) line += words[rng() % std::size(words)];
      line += "\n";
      out.insert(out.end(), line.begin(), line.end());
    } else {
      const std::uint32_t s = serial++;
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(s >> (8 * i)));
      const unsigned kind = rng() % 3;
      // Records are 20 to 199 bytes long: zeros, random bytes, or a pattern whose period 2 + s % 5
      // runs from 2 to 6.
      const unsigned n = 20 + rng() % 180;
      for (unsigned i = 0; i < n; ++i) {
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
  // A negative window size (-15) makes zlib write raw Deflate with no header. EXPECT is used
  // instead of ASSERT because gtest's ASSERT macros work only in void functions.
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 9, strategy), Z_OK);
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
  // The strategies cover different block shapes: level 0 writes stored blocks, Z_HUFFMAN_ONLY
  // writes no matches, Z_RLE writes only distance-1 matches, and Z_FIXED writes fixed-code blocks.
  for (auto [level, strategy] : cases) {
    const Bytes stream = zlib_raw_deflate(data, level, strategy);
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
  // Searches each ':'-separated PATH entry for a regular file with this name and returns the first
  // match. Empty entries are skipped. The error_code overload keeps unreadable directories from
  // throwing. Whether the file can be executed is not checked.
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

std::uint32_t le(const Bytes& b, std::size_t at, int n) {
  std::uint32_t v = 0;
  // Reads n bytes at `at` as little-endian; for example, 50 4B 03 04 gives 0x04034B50. b.at()
  // throws std::out_of_range when the buffer is too short.
  for (int i = n; i-- > 0;) v = v << 8 | b.at(at + static_cast<std::size_t>(i));
  return v;
}

TEST(Deflate64Decoder, DecodesSevenZipArchives) {
  auto seven_zip = find_program("7z");
  if (!seven_zip) seven_zip = find_program("7zz");
  // The test is skipped, not failed, when neither 7z nor 7zz is on PATH.
  if (!seven_zip) GTEST_SKIP() << "7z is not installed";

  // Text-like lines, random binary, long runs and repeats from far back.
  Bytes text = data_without_258_repeats(600000, 7);
  const Bytes noise = random_bytes(50000, 8);
  Bytes data = text;
  data.insert(data.end(), noise.begin(), noise.end());
  // Long runs of zeros and of 'A' force matches far longer than 258. The repeated text and noise
  // come back from far behind the current position.
  data.insert(data.end(), 300000, 0);
  data.insert(data.end(), text.begin(), text.begin() + 20000);
  data.insert(data.end(), noise.begin(), noise.end());
  data.insert(data.end(), 70000, 'A');
  data.insert(data.end(), noise.begin(), noise.begin() + 30000);
  data.insert(data.end(), text.begin() + 1000, text.begin() + 400000);

  const talo_test::TempDir dir;
  talo_test::write_file(dir / "data.bin", std::string(data.begin(), data.end()));
  for (const char* level : {"-mx=1", "-mx=5", "-mx=9"}) {
    std::filesystem::remove(dir / "a.zip");
    // The shell line runs inside the temp directory, quotes both paths, and discards 7-Zip's
    // output. Only the exit status is checked.
    const std::string cmd = "cd '" + dir.path().string() + "' && '" + seven_zip->string() +
                            "' a -tzip -mm=Deflate64 " + level + " a.zip data.bin >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const std::string archive = talo_test::read_file(dir / "a.zip");
    const Bytes zip(archive.begin(), archive.end());
    ASSERT_GE(zip.size(), 30u);
    ASSERT_EQ(le(zip, 0, 4), 0x04034B50u);
    // Offset 8 of the local header holds the method, which must be 9 (Deflate64).
    ASSERT_EQ(le(zip, 8, 2), 9u) << "not a Deflate64 entry";
    // The data starts after the 30-byte fixed header, the name (length at offset 26) and the extra
    // field (length at offset 28).
    const std::size_t start = 30 + le(zip, 26, 2) + le(zip, 28, 2);
    std::size_t size = le(zip, 18, 4);
    // A size of 0, or one that runs past the file, makes the test decode up to the end of the
    // file. This relies on the decoder ignoring whatever follows the final block.
    if (size == 0 || start + size > zip.size()) size = zip.size() - start;
    auto out = decode(std::span(zip).subspan(start, size), 1 << 20);
    ASSERT_TRUE(out) << level << ": " << out.error().message();
    EXPECT_TRUE(*out == data) << level << ": " << out->size() << " bytes of " << data.size();
  }
}

}  // namespace
}  // namespace talo
