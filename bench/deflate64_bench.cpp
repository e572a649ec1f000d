// Deflate64 decoding throughput (bytes of output per second).
//
// BM_Deflate64Archive decodes every Deflate64 entry of the ZIP archive named by the
// TALO_DEFLATE64_ZIP environment variable, read into memory first so that no file I/O is
// timed; its "crc" variant also computes each entry's CRC-32 and checks it against the archive,
// as an extraction does. BM_Deflate64Generated decodes a stream made here with zlib (data
// chosen so that the stream means the same under both formats).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "common/archive/deflate64.hpp"
#include "tests/support/chunked_source.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Entry {
  std::span<const std::uint8_t> data;
  std::uint64_t size;
  std::uint32_t crc;
};

std::uint32_t le(const Bytes& b, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = n; i-- > 0;) v = v << 8 | b.at(at + static_cast<std::size_t>(i));
  return v;
}

// Returns the Deflate64 entries of a ZIP archive (no ZIP64), or nothing when it is not one.
std::vector<Entry> deflate64_entries(const Bytes& zip) {
  std::vector<Entry> entries;
  if (zip.size() < 22) return entries;
  std::size_t eocd = zip.size() - 22;
  while (eocd > 0 && le(zip, eocd, 4) != 0x06054B50) --eocd;
  if (le(zip, eocd, 4) != 0x06054B50) return entries;
  const std::size_t count = le(zip, eocd + 10, 2);
  std::size_t at = le(zip, eocd + 16, 4);
  for (std::size_t i = 0; i < count && le(zip, at, 4) == 0x02014B50; ++i) {
    const std::uint32_t method = le(zip, at + 10, 2);
    const std::uint32_t crc = le(zip, at + 16, 4);
    const std::uint32_t csize = le(zip, at + 20, 4);
    const std::uint32_t usize = le(zip, at + 24, 4);
    const std::size_t local = le(zip, at + 42, 4);
    if (method == 9) {
      const std::size_t start = local + 30 + le(zip, local + 26, 2) + le(zip, local + 28, 2);
      entries.push_back({std::span(zip).subspan(start, csize), usize, crc});
    }
    at += 46 + le(zip, at + 28, 2) + le(zip, at + 30, 2) + le(zip, at + 32, 2);
  }
  return entries;
}

const Bytes& archive() {
  static const Bytes zip = [] {
    const char* path = std::getenv("TALO_DEFLATE64_ZIP");
    if (path == nullptr) return Bytes();
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
  }();
  return zip;
}

// Decodes one entry through `buf`; returns the bytes produced, or -1 on an error or a CRC
// mismatch (when `check_crc`).
std::int64_t decode_entry(const Entry& e, Bytes& buf, bool check_crc) {
  talo_test::ChunkedSource source(e.data);
  talo::Deflate64Decoder decoder(source);
  std::int64_t total = 0;
  uLong crc = crc32(0, nullptr, 0);
  for (;;) {
    auto n = decoder.read(buf);
    if (!n) return -1;
    if (*n == 0) break;
    if (check_crc) crc = crc32(crc, buf.data(), static_cast<uInt>(*n));
    total += static_cast<std::int64_t>(*n);
  }
  if (check_crc && crc != e.crc) return -1;
  return total;
}

void BM_Deflate64Archive(benchmark::State& state) {
  const auto entries = deflate64_entries(archive());
  if (entries.empty()) {
    state.SkipWithError("set TALO_DEFLATE64_ZIP to a ZIP archive with Deflate64 entries");
    return;
  }
  const bool check_crc = state.range(1) != 0;
  Bytes buf(static_cast<std::size_t>(state.range(0)));
  std::int64_t total = 0;
  for (auto _ : state) {
    for (const Entry& e : entries) {
      const std::int64_t n = decode_entry(e, buf, check_crc);
      if (n != static_cast<std::int64_t>(e.size)) {
        state.SkipWithError("an entry did not decode to its size and CRC");
        return;
      }
      total += n;
    }
  }
  state.SetBytesProcessed(total);
  state.counters["entries"] = static_cast<double>(entries.size());
}
BENCHMARK(BM_Deflate64Archive)
    ->ArgsProduct({{64 << 10, 1 << 20}, {0, 1}})
    ->ArgNames({"out", "crc"})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

// Text lines and binary records that each carry a unique number, so no 258 bytes repeat.
Bytes generated_data(std::size_t size) {
  std::mt19937 rng(1);
  const char* words[] = {"alpha", "beta", "gamma", "update", "service", "agent", "pipe",
                         "state", "(",    ")",     " = ",    "return",  "self",  "\n    "};
  Bytes out;
  std::uint32_t serial = 0;
  while (out.size() < size) {
    if (rng() % 3 != 0) {
      std::string line = fmt::format("<{}> ", serial++);
      for (unsigned i = rng() % 14; i > 0; --i) line += words[rng() % std::size(words)];
      out.insert(out.end(), line.begin(), line.end());
    } else {
      const std::uint32_t s = serial++;
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(s >> (8 * i)));
      const unsigned kind = rng() % 3;
      for (unsigned i = 20 + rng() % 180; i > 0; --i) {
        out.push_back(kind == 0   ? 0
                      : kind == 1 ? static_cast<std::uint8_t>(rng())
                                  : static_cast<std::uint8_t>(i % (2 + s % 5)));
      }
    }
  }
  return out;
}

void BM_Deflate64Generated(benchmark::State& state) {
  static const Bytes data = generated_data(32 << 20);
  static const Bytes stream = [] {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    Bytes out(deflateBound(&z, static_cast<uLong>(data.size())));
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
  }();
  const Entry entry{
      stream, data.size(),
      static_cast<std::uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size())))};
  Bytes buf(1 << 20);
  std::int64_t total = 0;
  for (auto _ : state) {
    const std::int64_t n = decode_entry(entry, buf, false);
    if (n != static_cast<std::int64_t>(data.size())) {
      state.SkipWithError("the generated stream did not decode to its size");
      return;
    }
    total += n;
  }
  state.SetBytesProcessed(total);
}
BENCHMARK(BM_Deflate64Generated)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
