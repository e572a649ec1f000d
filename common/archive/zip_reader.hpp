// Reader of ZIP archives: the end records (with ZIP64), the central directory, entry names and
// their safety as relative paths, and the entries' data as decoded, checked streams.
//
// Errors name the fault in one of three forms: "invalid Zip archive: <reason>",
// "unsupported Zip archive: <reason>" and "i/o error: <system error>"; the data of an entry
// also fails with "Invalid checksum" or its decoder's error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/archive/byte_source.hpp"
#include "common/archive/zip_decoders.hpp"
#include "common/error.hpp"
#include "common/files/read_only_file.hpp"

namespace talo {

// One entry as the central directory describes it.
struct ZipEntry {
  // UTF-8 when general-purpose flag bit 11 is set (invalid sequences become U+FFFD),
  // otherwise decoded from code page 437.
  std::string name;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  // Position of the local header in the source (any data before the archive included).
  std::uint64_t local_header_offset = 0;

  // Returns whether the name ends in "/" or "\".
  bool is_directory() const;
  // Returns whether the entry is encrypted (traditional or AES).
  bool is_encrypted() const;
  // Returns the name when it is a safe relative path (see zip_safe_relative_path).
  std::optional<std::string_view> safe_relative_path() const;
};

// Returns `name` unchanged when it is a safe relative path, or nothing. Both "/" and "\"
// separate components, on every platform. Unsafe: a NUL character, a drive prefix ("C:"), a
// leading separator (roots, UNC and device paths), and a ".." that climbs above the start
// ("a/../b" is safe, "a/../../b" is not).
std::optional<std::string_view> zip_safe_relative_path(std::string_view name);

// Returns the raw name bytes of an entry as UTF-8: decoded as UTF-8 when `utf8_flag` is set
// (invalid sequences become U+FFFD), otherwise from code page 437.
std::string decode_zip_name(std::string_view raw, bool utf8_flag);

// The decoded data of one entry. Its size is checked against the central directory as it is
// read, and its CRC-32 when its end is reached ("Invalid checksum"). After an error every
// later read returns it again. It reads through the archive's source: the archive must outlive
// it. Not thread-safe.
class ZipEntryReader final : public ByteSource {
 public:
  ZipEntryReader(ZipEntryReader&&) noexcept;
  ZipEntryReader& operator=(ZipEntryReader&&) noexcept;
  ~ZipEntryReader() override;

  [[nodiscard]] Result<std::size_t> read(std::span<std::uint8_t> out) override;

  struct Impl;

 private:
  friend class ZipArchive;
  explicit ZipEntryReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// An open archive. The central directory is read once, by open(); the entries keep its order,
// and a name listed more than once is one entry, at the position of its first listing with
// the data of its last. Memory stays bounded by the size of the central directory.
class ZipArchive {
 public:
  // Finds the end of central directory record (after an archive comment and any trailing
  // data; with its ZIP64 locator and record when present) and reads the central directory.
  // Data before the archive (a self-extractor stub) is allowed. Multi-disk archives are
  // refused ("unsupported Zip archive: Multi-disk archives are not supported").
  [[nodiscard]] static Result<ZipArchive> open(std::unique_ptr<RandomAccessSource> source);

  ZipArchive(ZipArchive&&) noexcept = default;
  ZipArchive& operator=(ZipArchive&&) noexcept = default;

  // Returns the number of entries (distinct names).
  std::size_t size() const { return entries_.size(); }
  // Returns the entry at `index` (< size()).
  const ZipEntry& entry(std::size_t index) const { return entries_[index]; }

  // Opens the data of the entry at `index` (< size()). Fails for an encrypted entry
  // ("unsupported Zip archive: Password required to decrypt file"), a method that cannot be
  // decoded ("unsupported Zip archive: Compression method not supported") and a damaged local
  // header ("invalid Zip archive: Invalid local file header").
  [[nodiscard]] Result<ZipEntryReader> open_entry(std::size_t index);

 private:
  ZipArchive(std::unique_ptr<RandomAccessSource> source, std::vector<ZipEntry> entries)
      : source_(std::move(source)),
        entries_(std::move(entries)),
        decoders_(std::make_unique<ZipDecoderPool>()) {}

  std::unique_ptr<RandomAccessSource> source_;
  std::vector<ZipEntry> entries_;
  std::unique_ptr<ZipDecoderPool> decoders_;
};

}  // namespace talo
