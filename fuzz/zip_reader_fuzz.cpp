// Opens the input as a ZIP archive and reads every entry to its end (or to a cap, so that a
// small input declaring a huge entry does not stall the run).
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/archive/zip_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::uint64_t kMaxBytesPerEntry = 32u << 20;
  auto source =
      std::make_unique<talo::MemorySource>(std::string(reinterpret_cast<const char*>(data), size));
  talo::Result<talo::ZipArchive> zip = talo::ZipArchive::open(std::move(source));
  if (!zip) return 0;
  std::array<std::uint8_t, 8192> piece;
  for (std::size_t i = 0; i < zip->size(); ++i) {
    const talo::ZipEntry& entry = zip->entry(i);
    (void)entry.safe_relative_path();
    (void)entry.is_directory();
    talo::Result<talo::ZipEntryReader> reader = zip->open_entry(i);
    if (!reader) continue;
    std::uint64_t total = 0;
    while (total < kMaxBytesPerEntry) {
      talo::Result<std::size_t> n = reader->read(piece);
      if (!n || *n == 0) break;
      total += *n;
    }
  }
  return 0;
}
