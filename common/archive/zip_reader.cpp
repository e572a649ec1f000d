/*
 * Opens a ZIP archive held in a RandomAccessSource and reads its entries. ZipArchive::open finds
 * the end record (classic or ZIP64) by scanning the file's tail, then locates the central
 * directory, allowing for data placed before the archive, and parses each central header into a
 * ZipEntry; a later entry with an already seen name replaces the earlier one in its slot.
 * open_entry checks the local header and builds a ZipEntryReader whose Impl chains a buffered
 * RawSource over the compressed range, an optional decoder, and a running size and CRC-32 check.
 * Once a reader fails, every later read returns the same error.
 */
#include "common/archive/zip_reader.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "common/archive/zip_decoders.hpp"
#include "common/text/utf8.hpp"

namespace talo {
namespace {

constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;

// Fixed sizes of the records without their variable parts; kMaxComment is the largest comment a
// 16-bit length can declare, so the end record must lie within the file's last 22 + 65535 bytes.
constexpr std::size_t kEndRecordSize = 22;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kZip64EndRecordSize = 56;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kMaxComment = 0xffff;

// Reads from the source below this size are served from a buffer; larger ones go straight to
// the source.
constexpr std::size_t kRawBufferSize = 256 * 1024;

// Little-endian readers; callers must ensure that 2, 4 or 8 bytes are readable at `p`, e.g. bytes
// 0x50 0x4b give 0x4b50.
std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(u16(p)) | static_cast<std::uint32_t>(u16(p + 2)) << 16;
}
std::uint64_t u64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(u32(p)) | static_cast<std::uint64_t>(u32(p + 4)) << 32;
}

// Prefixes give messages such as "invalid Zip archive: Invalid local file header", which callers
// can tell apart from I/O failures.
std::unexpected<Error> invalid(std::string_view reason) {
  return fail(fmt::format("invalid Zip archive: {}", reason));
}
std::unexpected<Error> unsupported(std::string_view reason) {
  return fail(fmt::format("unsupported Zip archive: {}", reason));
}
// Keeps only the message of the source's error, under an "i/o error" prefix.
Error io_error(const Error& e) { return Error(fmt::format("i/o error: {}", e.message())); }

// Reads exactly `out.size()` bytes at `offset`; a short read is reported as `short_read`.
Result<void> read_exact(RandomAccessSource& source, std::uint64_t offset,
                        std::span<std::uint8_t> out, std::string_view short_read) {
  Result<std::size_t> n = source.read_at(offset, out);
  if (!n) return fail(io_error(n.error()));
  // A source that returns fewer bytes than asked means the structure claims data beyond the file,
  // so it counts as an invalid archive, not an I/O error.
  if (*n != out.size()) return invalid(short_read);
  return {};
}

// Reads the central directory front to back, never past `end`.
class DirectoryReader {
 public:
  DirectoryReader(RandomAccessSource& source, std::uint64_t start, std::uint64_t end)
      : source_(source), pos_(start), end_(end) {}

  Result<void> read(std::span<std::uint8_t> out) {
    // Bytes still available are the unfetched part of the range plus the unread part of the
    // buffer; checking before copying means a request crossing `end_` fails at once, e.g. 10
    // unfetched + 5 buffered cannot serve a 46-byte header.
    if ((end_ - pos_) + (have_ - used_) < out.size()) {
      return invalid("Central directory runs past its end");
    }
    std::size_t done = 0;
    while (done < out.size()) {
      if (have_ == used_) {
        // `left` is nonzero here, because the check above guaranteed enough bytes while the buffer
        // is empty.
        std::uint64_t left = end_ - pos_;
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), left));
        if (auto r = read_exact(source_, pos_, std::span(buffer_.data(), want),
                                "Central directory runs past the end of the file");
            !r) {
          return r;
        }
        pos_ += want;
        have_ = want;
        used_ = 0;
      }
      std::size_t n = std::min(out.size() - done, have_ - used_);
      std::memcpy(out.data() + done, buffer_.data() + used_, n);
      used_ += n;
      done += n;
    }
    return {};
  }

 private:
  RandomAccessSource& source_;
  std::uint64_t pos_;  // of the next byte to fetch into the buffer
  std::uint64_t end_;
  // One fetch fills at most 64 KiB, so many small header reads cost one source read.
  std::array<std::uint8_t, 64 * 1024> buffer_;
  std::size_t have_ = 0;
  std::size_t used_ = 0;
};

// Code points for the bytes 0x80 to 0xFF of names stored without the UTF-8 flag, indexed by the
// byte minus 0x80.
constexpr char32_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// The end of central directory, from the classic record or its ZIP64 record.
struct DirectoryEnd {
  // Count, size and offset of the central directory as the record declares them, before any shift.
  std::uint64_t entries = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  // Where the central directory must end: the first end record.
  std::uint64_t end = 0;
  // The shift of all offsets implied by where the ZIP64 record was found (0 when none).
  std::uint64_t zip64_shift = 0;
};

// Reads the tail once (the whole file when it is smaller than 22 + 65535 bytes), takes the end
// record, then prefers a ZIP64 record when a valid locator sits right before it.
Result<DirectoryEnd> find_directory_end(RandomAccessSource& source) {
  const std::uint64_t size = source.size();
  if (size < kEndRecordSize) return invalid("Could not find the end of central directory record");
  const std::size_t window =
      static_cast<std::size_t>(std::min<std::uint64_t>(size, kEndRecordSize + kMaxComment));
  std::vector<std::uint8_t> tail(window);
  const std::uint64_t tail_start = size - window;
  if (auto r = read_exact(source, tail_start, tail, "Unexpected end of file"); !r) {
    return fail(std::move(r.error()));
  }
  // The last signature found is the record; a record inside a comment is not looked behind.
  std::optional<std::size_t> at;
  // Starts at the last position where a whole 22-byte record fits and counts down to 0 inclusive.
  for (std::size_t p = window - kEndRecordSize + 1; p-- > 0;) {
    if (u32(&tail[p]) == kEndSignature) {
      at = p;
      break;
    }
  }
  if (!at) return invalid("Could not find the end of central directory record");
  const std::uint8_t* e = &tail[*at];
  const std::uint64_t end_pos = tail_start + *at;
  // The comment length at offset 20 must fit in the file, e.g. a record at 1000 in a 1030-byte
  // file allows at most 8 bytes of comment.
  if (end_pos + kEndRecordSize + u16(e + 20) > size) {
    return invalid("End of central directory comment runs past the end of the file");
  }
  const std::uint16_t disk = u16(e + 4), directory_disk = u16(e + 6);
  const std::uint16_t entries = u16(e + 10);
  const std::uint32_t directory_size = u32(e + 12), directory_offset = u32(e + 16);
  // A field holding its largest value means the real value lives in the ZIP64 record.
  const bool needs_zip64 = disk == 0xffff || directory_disk == 0xffff || entries == 0xffff ||
                           directory_size == 0xffffffff || directory_offset == 0xffffffff;

  // A locator can only sit in the 20 bytes right before the end record.
  if (end_pos >= kZip64LocatorSize) {
    std::array<std::uint8_t, kZip64LocatorSize> loc;
    const std::uint64_t loc_pos = end_pos - kZip64LocatorSize;
    if (auto r = read_exact(source, loc_pos, loc, "Unexpected end of file"); !r) {
      return fail(std::move(r.error()));
    }
    if (u32(loc.data()) == kZip64LocatorSignature) {
      const std::uint64_t record_offset = u64(&loc[8]);
      // The record is where the locator says, or (when data precedes the archive) right
      // before the locator.
      std::uint64_t candidates[2] = {record_offset, loc_pos - kZip64EndRecordSize};
      for (std::uint64_t pos : candidates) {
        // Skips a position that leaves no room for a full 56-byte record before the locator; the
        // first test also keeps `loc_pos - 56` from wrapping below zero.
        if (loc_pos < kZip64EndRecordSize || pos > loc_pos - kZip64EndRecordSize) continue;
        std::array<std::uint8_t, kZip64EndRecordSize> rec;
        if (auto r = read_exact(source, pos, rec, "Unexpected end of file"); !r) {
          return fail(std::move(r.error()));
        }
        // The record's declared remaining size (after its first 12 bytes) must cover the fixed
        // fields and must not run into the locator; a failing candidate lets the next one be
        // tried.
        const std::uint64_t rest = u64(&rec[4]);
        if (u32(rec.data()) != kZip64EndSignature || rest < kZip64EndRecordSize - 12 ||
            rest > loc_pos - pos - 12) {
          continue;
        }
        // Any nonzero disk number in the locator or record, or more than one disk in total, means
        // a spanned archive.
        if (u32(&loc[4]) != 0 || u32(&loc[16]) > 1 || u32(&rec[16]) != 0 || u32(&rec[20]) != 0) {
          return unsupported("Multi-disk archives are not supported");
        }
        DirectoryEnd d;
        d.entries = u64(&rec[32]);
        d.size = u64(&rec[40]);
        d.offset = u64(&rec[48]);
        // The directory must end where the ZIP64 record begins, not at the classic end record.
        d.end = pos;
        // When the record was found later than declared, everything was shifted by the difference,
        // e.g. declared at 1000 but found at 1100 gives a shift of 100.
        d.zip64_shift = pos > record_offset ? pos - record_offset : 0;
        return d;
      }
      // With a locator but no usable record, saturated classic fields leave no trustworthy values;
      // otherwise the classic record is used.
      if (needs_zip64) return invalid("Invalid ZIP64 end of central directory record");
    }
  }
  if (disk != 0 || directory_disk != 0) return unsupported("Multi-disk archives are not supported");
  DirectoryEnd d;
  d.entries = entries;
  d.size = directory_size;
  d.offset = directory_offset;
  d.end = end_pos;
  return d;
}

// Fills the 64-bit values that the ZIP64 extra field holds for the saturated header fields.
Result<void> apply_extra_fields(std::span<const std::uint8_t> extra, std::uint64_t& uncompressed,
                                std::uint64_t& compressed, std::uint64_t& offset,
                                bool disk_saturated) {
  // Only fields saturated in the header appear in the ZIP64 extra field, in this fixed order, each
  // 8 bytes, plus 4 bytes for a saturated disk number that is checked for length but not read.
  const bool need_u = uncompressed == 0xffffffff, need_c = compressed == 0xffffffff,
             need_o = offset == 0xffffffff;
  while (extra.size() >= 4) {
    const std::uint16_t id = u16(extra.data()), len = u16(extra.data() + 2);
    // Each field is a 4-byte id and length followed by its body; a body longer than what is left
    // fails rather than being cut.
    if (len > extra.size() - 4) return invalid("Extra field runs past its area");
    std::span<const std::uint8_t> body = extra.subspan(4, len);
    if (id == 0x0001) {
      std::size_t need = (need_u + need_c + need_o) * 8 + (disk_saturated ? 4 : 0);
      if (body.size() < need) return invalid("ZIP64 extra field lacks a size or offset");
      std::size_t at = 0;
      if (need_u) uncompressed = u64(body.data() + at), at += 8;
      if (need_c) compressed = u64(body.data() + at), at += 8;
      if (need_o) offset = u64(body.data() + at), at += 8;
    }
    // Bytes after the last whole field, fewer than 4, are ignored by the loop condition.
    extra = extra.subspan(4 + len);
  }
  return {};
}

// Reads the entry's compressed bytes: a range of the source, through a buffer for small reads.
class RawSource final : public ByteSource {
 public:
  // `start` and `size` must lie within the source; open_entry checks this before constructing.
  RawSource(RandomAccessSource& source, std::uint64_t start, std::uint64_t size)
      : source_(source), pos_(start), left_(size) {}

  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    // Returns 0 once the range and buffer are both used up, and for an empty `out`.
    if (out.empty() || (left_ == 0 && used_ == have_)) return 0;
    if (used_ == have_) {
      // With the buffer drained, a read of at least the buffer's size goes straight to the source,
      // avoiding a copy.
      if (out.size() >= kRawBufferSize) return fetch(out);
      if (!buffer_) {
        // Allocated once, on first buffered read, no larger than what the entry still holds, so a
        // 100-byte entry allocates 100 bytes.
        capacity_ = static_cast<std::size_t>(std::min<std::uint64_t>(kRawBufferSize, left_));
        buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(capacity_);
      }
      Result<std::size_t> n = fetch(std::span(buffer_.get(), capacity_));
      if (!n) return n;
      have_ = *n;
      used_ = 0;
    }
    std::size_t n = std::min(out.size(), have_ - used_);
    std::memcpy(out.data(), buffer_.get() + used_, n);
    used_ += n;
    return n;
  }

 private:
  Result<std::size_t> fetch(std::span<std::uint8_t> out) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left_));
    Result<std::size_t> n = source_.read_at(pos_, out.first(want));
    if (!n) return fail(io_error(n.error()));
    // The range was checked against the file's size, so a short read here means the source changed
    // or failed.
    if (*n != want) return fail("i/o error: unexpected end of file");
    pos_ += want;
    left_ -= want;
    return want;
  }

  RandomAccessSource& source_;
  std::uint64_t pos_;
  std::uint64_t left_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t have_ = 0;
  std::size_t used_ = 0;
};

}  // namespace

bool ZipEntry::is_directory() const {
  // A trailing separator of either kind marks a directory; an empty name is not one.
  return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

// Flag bit 0, or method 99, marks an entry that needs a password.
bool ZipEntry::is_encrypted() const { return (flags & 0x0001) != 0 || method == 99; }

std::optional<std::string_view> ZipEntry::safe_relative_path() const {
  return zip_safe_relative_path(name);
}

// Rejects NUL bytes, a leading separator and a drive letter, then walks the parts tracking depth
// below the root, with empty and "." parts not counting; "a/../b" passes, while "a/../../b" fails
// at its second "..". The name is returned unchanged, not normalized.
std::optional<std::string_view> zip_safe_relative_path(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  auto separator = [](char c) { return c == '/' || c == '\\'; };
  if (!name.empty() && separator(name.front())) return std::nullopt;
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
    return std::nullopt;
  }
  std::size_t depth = 0;
  std::size_t i = 0;
  while (i < name.size()) {
    std::size_t j = i;
    while (j < name.size() && !separator(name[j])) ++j;
    std::string_view part = name.substr(i, j - i);
    if (part == "..") {
      if (depth == 0) return std::nullopt;
      --depth;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    // `j + 1` can pass the end after the last part, which ends the loop.
    i = j + 1;
  }
  return name;
}

std::string decode_zip_name(std::string_view raw, bool utf8_flag) {
  // Names flagged as UTF-8 are repaired leniently; others map each byte through the table, ASCII
  // unchanged.
  if (utf8_flag) return utf8_lossy(raw);
  std::string out;
  out.reserve(raw.size());
  for (char ch : raw) {
    auto b = static_cast<std::uint8_t>(ch);
    append_utf8(out, b < 0x80 ? char32_t{b} : kCp437High[b - 0x80]);
  }
  return out;
}

Result<ZipArchive> ZipArchive::open(std::unique_ptr<RandomAccessSource> source) {
  Result<DirectoryEnd> end = find_directory_end(*source);
  if (!end) return fail(std::move(end.error()));
  std::vector<ZipEntry> entries;
  // An archive declaring no entries is accepted without locating its directory.
  if (end->entries == 0) return ZipArchive(std::move(source), std::move(entries));

  // The directory is where its offset says, or shifted by data placed before the archive
  // (a self-extractor stub) when its size puts it right before the end record.
  auto directory_at = [&](std::uint64_t pos) -> Result<bool> {
    // A candidate needs room for a whole central header before the directory's end; the first
    // check also prevents the subtraction from wrapping.
    if (pos > end->end || end->end - pos < kCentralHeaderSize) return false;
    std::array<std::uint8_t, 4> sig;
    if (auto r = read_exact(*source, pos, sig, "Unexpected end of file"); !r) {
      return fail(std::move(r.error()));
    }
    return u32(sig.data()) == kCentralHeaderSignature;
  };
  // Tried in order: the declared offset, that offset plus the ZIP64 shift, and the position that
  // ends the directory at the end record; the first with a header signature wins.
  std::uint64_t candidates[3] = {end->offset, 0, 0};
  std::size_t count = 1;
  if (end->zip64_shift != 0 &&
      end->offset <= std::numeric_limits<std::uint64_t>::max() - end->zip64_shift) {
    candidates[count++] = end->offset + end->zip64_shift;
  }
  // The last candidate is only added when it lies after the declared offset, i.e. when data
  // precedes the archive.
  if (end->size <= end->end && end->end - end->size > end->offset) {
    candidates[count++] = end->end - end->size;
  }
  std::optional<std::uint64_t> start;
  for (std::size_t i = 0; i < count && !start; ++i) {
    Result<bool> found = directory_at(candidates[i]);
    if (!found) return fail(std::move(found.error()));
    if (*found) start = candidates[i];
  }
  if (!start) return invalid("Could not find the central directory");
  // The same shift applies to every local header offset below, since all were recorded relative to
  // the archive's own start.
  const std::uint64_t shift = *start - end->offset;
  // Each header takes at least 46 bytes, e.g. a 460-byte directory can hold at most 10 entries;
  // this bounds the loop before any allocation grows.
  if (end->entries > (end->end - *start) / kCentralHeaderSize) {
    return invalid("Entry count exceeds the central directory");
  }

  DirectoryReader reader(*source, *start, end->end);
  std::unordered_map<std::string, std::size_t> by_name;
  std::vector<std::uint8_t> variable;
  for (std::uint64_t i = 0; i < end->entries; ++i) {
    std::array<std::uint8_t, kCentralHeaderSize> h;
    if (auto r = reader.read(h); !r) return fail(std::move(r.error()));
    if (u32(h.data()) != kCentralHeaderSignature) {
      return invalid("Invalid central directory file header");
    }
    const std::uint16_t name_len = u16(&h[28]), extra_len = u16(&h[30]), comment_len = u16(&h[32]);
    // One buffer serves all entries, resized to each entry's name, extra field and comment
    // together.
    variable.resize(std::size_t{name_len} + extra_len + comment_len);
    if (auto r = reader.read(variable); !r) return fail(std::move(r.error()));

    ZipEntry e;
    e.flags = u16(&h[8]);
    e.method = u16(&h[10]);
    e.crc32 = u32(&h[16]);
    e.compressed_size = u32(&h[20]);
    e.uncompressed_size = u32(&h[24]);
    std::uint64_t offset = u32(&h[42]);
    // The disk-start field at offset 34 being saturated tells the extra-field parser to expect its
    // 4 bytes.
    if (auto r = apply_extra_fields(std::span(variable).subspan(name_len, extra_len),
                                    e.uncompressed_size, e.compressed_size, offset,
                                    u16(&h[34]) == 0xffff);
        !r) {
      return fail(std::move(r.error()));
    }
    // Adding the shift must not wrap around.
    if (offset > std::numeric_limits<std::uint64_t>::max() - shift) {
      return invalid("Invalid local file header offset");
    }
    e.local_header_offset = offset + shift;
    e.name =
        decode_zip_name(std::string_view(reinterpret_cast<const char*>(variable.data()), name_len),
                        (e.flags & 0x0800) != 0);

    // Keys are decoded names, so a repeated name keeps the first position but takes the later
    // header's data.
    auto [it, added] = by_name.try_emplace(e.name, entries.size());
    if (added) {
      entries.push_back(std::move(e));
    } else {
      entries[it->second] = std::move(e);
    }
  }
  return ZipArchive(std::move(source), std::move(entries));
}

struct ZipEntryReader::Impl {
  Impl(RandomAccessSource& source, std::uint64_t start, const ZipEntry& entry)
      : raw(source, start, entry.compressed_size),
        expected_size(entry.uncompressed_size),
        expected_crc(entry.crc32) {}

  // Stored data is read directly into `out`; decoded data goes through the staging buffer.
  Result<std::size_t> read(std::span<std::uint8_t> out) {
    if (out.empty()) return 0;
    if (!decoder) return checked_read(raw, out);
    // Decoders run faster on large buffers: decode ahead into one and hand out pieces of it.
    if (staged_at == staged) {
      if (finished) return 0;
      if (!stage) {
        // One byte over the declared size lets the excess probe fit, with bounds between 4 KiB and
        // 256 KiB; e.g. 1000 bytes declared gives 4096, and 1 MiB gives 256 KiB.
        capacity = static_cast<std::size_t>(
            std::clamp<std::uint64_t>(expected_size + 1, 4096, kStageSize));
        stage = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
      }
      Result<std::size_t> n = checked_read(*decoder, std::span(stage.get(), capacity));
      // An error, or the end after the size and CRC checks passed, is returned as it is.
      if (!n || *n == 0) return n;
      staged = *n;
      staged_at = 0;
    }
    std::size_t n = std::min(out.size(), staged - staged_at);
    std::memcpy(out.data(), stage.get() + staged_at, n);
    staged_at += n;
    return n;
  }

  // Reads from `from`, checking the size as the data comes and the CRC-32 at its end.
  Result<std::size_t> checked_read(ByteSource& from, std::span<std::uint8_t> out) {
    if (finished) return 0;
    // Ask for one byte more than can still be valid, so that excess data is seen.
    const std::uint64_t room = expected_size - total;
    // e.g. with 10 bytes left and 8192 asked, 11 are requested; an eleventh byte arriving proves
    // the data too long.
    if (room < out.size()) out = out.first(static_cast<std::size_t>(room) + 1);
    Result<std::size_t> n = from.read(out);
    if (!n) return n;
    if (*n == 0) {
      if (total != expected_size) return invalid("Entry data is shorter than its declared size");
      if (crc != expected_crc) return fail("Invalid checksum");
      finished = true;
      return 0;
    }
    if (*n > room) return invalid("Entry data is longer than its declared size");
    total += *n;
    std::size_t left = *n;
    const std::uint8_t* p = out.data();
    while (left > 0) {
      // zlib's crc32 takes a uInt length, so large reads are fed in pieces of at most 1 GiB.
      uInt piece = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
      crc = static_cast<std::uint32_t>(crc32(crc, p, piece));
      p += piece;
      left -= piece;
    }
    return n;
  }

  static constexpr std::uint64_t kStageSize = 256 * 1024;

  RawSource raw;
  std::unique_ptr<ByteSource> decoder;  // none for stored data
  std::uint64_t expected_size;
  std::uint32_t expected_crc;
  std::uint64_t total = 0;
  std::uint32_t crc = 0;
  bool finished = false;
  // Set by ZipEntryReader::read on the first failure.
  std::optional<Error> error;
  std::unique_ptr<std::uint8_t[]> stage;  // decoded data not yet handed out
  std::size_t capacity = 0;
  std::size_t staged = 0;
  std::size_t staged_at = 0;
};

ZipEntryReader::ZipEntryReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipEntryReader::ZipEntryReader(ZipEntryReader&&) noexcept = default;
ZipEntryReader& ZipEntryReader::operator=(ZipEntryReader&&) noexcept = default;
ZipEntryReader::~ZipEntryReader() = default;

Result<std::size_t> ZipEntryReader::read(std::span<std::uint8_t> out) {
  // Repeats the first error for every later call, so a caller that retries never sees data after a
  // failure.
  if (impl_->error) return fail(*impl_->error);
  Result<std::size_t> n = impl_->read(out);
  if (!n) impl_->error = n.error();
  return n;
}

Result<ZipEntryReader> ZipArchive::open_entry(std::size_t index) {
  // vector::at throws for an index out of range rather than returning an error.
  const ZipEntry& e = entries_.at(index);
  if (e.is_encrypted()) return unsupported("Password required to decrypt file");
  if (!zip_method_supported(e.method)) return unsupported("Compression method not supported");

  std::array<std::uint8_t, kLocalHeaderSize> h;
  const std::uint64_t size = source_->size();
  // The header must fit in the file; checked this way so that no sum can wrap.
  if (e.local_header_offset > size || size - e.local_header_offset < kLocalHeaderSize) {
    return invalid("Invalid local file header");
  }
  if (auto r = read_exact(*source_, e.local_header_offset, h, "Invalid local file header"); !r) {
    return fail(std::move(r.error()));
  }
  if (u32(h.data()) != kLocalHeaderSignature) return invalid("Invalid local file header");
  // The local name and extra lengths (offsets 26 and 28) can differ from the central header's, so
  // the data start is taken from here.
  const std::uint64_t data_start =
      e.local_header_offset + kLocalHeaderSize + u16(&h[26]) + u16(&h[28]);
  // The compressed range must fit in the file before a RawSource is built over it.
  if (data_start > size || size - data_start < e.compressed_size) {
    return invalid("Entry data runs past the end of the file");
  }
  // Stored data is copied as is, so both sizes must match.
  if (e.method == kZipStored && e.compressed_size != e.uncompressed_size) {
    return invalid("Stored entry sizes differ");
  }

  auto impl = std::make_unique<ZipEntryReader::Impl>(*source_, data_start, e);
  if (e.method != kZipStored) {
    ZipDecoderOptions options;
    options.uncompressed_size = e.uncompressed_size;
    // Flag bit 1 tells an LZMA decoder that an end marker may close the stream.
    options.lzma_end_marker = (e.flags & 0x0002) != 0;
    Result<std::unique_ptr<ByteSource>> decoder =
        make_zip_decoder(e.method, impl->raw, options, decoders_.get());
    if (!decoder) return fail(std::move(decoder.error()));
    impl->decoder = std::move(*decoder);
  }
  return ZipEntryReader(std::move(impl));
}

}  // namespace talo
