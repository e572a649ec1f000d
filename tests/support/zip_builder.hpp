// A small ZIP writer for tests: archives with exactly the bytes a case needs (sizes, flags,
// ZIP64 records, damaged headers), and the compressors that make their payloads.
#pragma once

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/temp_dir.hpp"  // archives are written to and read from files

namespace talo_test {

inline std::uint32_t crc32_of(std::string_view data) {
  return static_cast<std::uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// Raw Deflate (no zlib header), as ZIP method 8 stores it.
inline std::string deflate_raw(std::string_view data, int level = 6) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline std::string bzip2_compress(std::string_view data) {
  std::string out(data.size() + data.size() / 100 + 700, '\0');
  unsigned len = static_cast<unsigned>(out.size());
  if (BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(data.data()),
                               static_cast<unsigned>(data.size()), 9, 0, 0) != BZ_OK) {
    throw std::runtime_error("BZ2_bzBuffToBuffCompress");
  }
  out.resize(len);
  return out;
}

// ZIP method 14: the LZMA SDK version, the properties size and properties, then raw LZMA1
// data, with or without the end-of-stream marker (flag bit 1 tells which).
inline std::string lzma_zip_payload(std::string_view data, bool end_marker,
                                    std::uint32_t dict_size = 1u << 20) {
  lzma_options_lzma opts;
  lzma_lzma_preset(&opts, 6);
  opts.dict_size = dict_size;
  opts.ext_flags = end_marker ? LZMA_LZMA1EXT_ALLOW_EOPM : 0;
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &opts}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_filter props_filter{LZMA_FILTER_LZMA1, &opts};
  std::uint8_t props[5];
  if (lzma_properties_encode(&props_filter, props) != LZMA_OK) {
    throw std::runtime_error("lzma_properties_encode");
  }
  std::string out = std::string("\x10\x02\x05\x00", 4);
  out.append(reinterpret_cast<const char*>(props), 5);
  std::vector<std::uint8_t> buf(data.size() + data.size() / 2 + 1024);
  std::size_t pos = 0;
  if (lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const std::uint8_t*>(data.data()),
                             data.size(), buf.data(), &pos, buf.size()) != LZMA_OK) {
    throw std::runtime_error("lzma_raw_buffer_encode");
  }
  out.append(reinterpret_cast<const char*>(buf.data()), pos);
  return out;
}

inline std::string xz_compress(std::string_view data) {
  std::vector<std::uint8_t> buf(lzma_stream_buffer_bound(data.size()));
  std::size_t pos = 0;
  if (lzma_easy_buffer_encode(1, LZMA_CHECK_CRC64, nullptr,
                              reinterpret_cast<const std::uint8_t*>(data.data()), data.size(),
                              buf.data(), &pos, buf.size()) != LZMA_OK) {
    throw std::runtime_error("lzma_easy_buffer_encode");
  }
  return std::string(reinterpret_cast<const char*>(buf.data()), pos);
}

// One Zstandard frame with the content size in its header.
inline std::string zstd_compress(std::string_view data, int level = 3) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), level);
  if (ZSTD_isError(n)) throw std::runtime_error("ZSTD_compress");
  out.resize(n);
  return out;
}

// Zstandard frames as a streaming writer makes them: no content size in the header.
inline std::string zstd_compress_streamed(std::string_view data) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  std::string out(ZSTD_compressBound(data.size()) + 64, '\0');
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  ZSTD_outBuffer ob{out.data(), out.size(), 0};
  std::size_t rc;
  do {
    rc = ZSTD_compressStream2(c, &ob, &in, ZSTD_e_end);
    if (ZSTD_isError(rc)) throw std::runtime_error("ZSTD_compressStream2");
  } while (rc != 0);
  ZSTD_freeCCtx(c);
  out.resize(ob.pos);
  return out;
}

// Deterministic bytes that compress somewhat, like program files do.
inline std::string sample_bytes(std::size_t size, std::uint32_t seed = 1) {
  std::string out;
  out.reserve(size);
  std::uint32_t x = seed * 2654435761u + 1;
  while (out.size() < size) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    if (x % 4 == 0) {
      out += "talo agent release ";
    } else {
      out += static_cast<char>(x >> 24);
    }
  }
  out.resize(size);
  return out;
}

struct ZipBuilderEntry {
  std::string name;     // raw name bytes
  std::string data;     // the decoded contents: CRC-32 and size are computed from it
  std::string payload;  // the stored bytes; for method 0 `data` is used when empty
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::optional<std::uint32_t> crc;                // written instead of the computed CRC-32
  std::optional<std::uint64_t> uncompressed_size;  // written instead of data.size()
  bool zip64 = false;                              // sizes and offset in ZIP64 extra fields
  bool data_descriptor = false;  // flag bit 3: zeros in the local header, descriptor after data
  std::optional<std::string> local_name;  // a different name in the local header
  bool bad_local_signature = false;
  std::uint16_t version_made_by = 0x031e;  // Unix, 3.0
  std::uint32_t external_attributes = 0;
};

struct ZipBuildOptions {
  std::string prefix;      // bytes before the archive (offsets are not adjusted)
  std::string comment;     // archive comment
  std::string trailing;    // bytes after the end record
  bool zip64_end = false;  // ZIP64 end record and locator; classic fields saturated
  std::uint16_t disk = 0;  // disk numbers written in the end records
  std::optional<std::uint64_t> entry_count;  // written instead of the real count
};

class ZipBuilder {
 public:
  ZipBuilder& add(ZipBuilderEntry e) {
    entries_.push_back(std::move(e));
    return *this;
  }
  ZipBuilder& stored(std::string name, std::string data) {
    return add({.name = std::move(name), .data = std::move(data)});
  }
  ZipBuilder& deflated(std::string name, std::string data) {
    std::string payload = deflate_raw(data);
    return add({.name = std::move(name),
                .data = std::move(data),
                .payload = std::move(payload),
                .method = 8});
  }
  ZipBuilder& directory(std::string name) { return add({.name = std::move(name)}); }

  std::string build(const ZipBuildOptions& o = {}) const {
    std::string out = o.prefix;
    std::string cd;
    const std::size_t base = o.prefix.size();
    for (const ZipBuilderEntry& e : entries_) {
      const std::string& payload = e.payload.empty() && e.method == 0 ? e.data : e.payload;
      const std::uint32_t crc = e.crc.value_or(crc32_of(e.data));
      const std::uint64_t usize = e.uncompressed_size.value_or(e.data.size());
      const std::uint64_t csize = payload.size();
      const std::uint64_t offset = out.size() - base;
      const std::uint16_t flags = e.flags | (e.data_descriptor ? 0x0008 : 0);
      const std::uint16_t needed = e.zip64 ? 45 : 20;
      const std::string& lname = e.local_name ? *e.local_name : e.name;

      std::string zip64_local;
      if (e.zip64) {
        put16(zip64_local, 1), put16(zip64_local, 16);
        put64(zip64_local, e.data_descriptor ? 0 : usize);
        put64(zip64_local, e.data_descriptor ? 0 : csize);
      }
      put32(out, e.bad_local_signature ? 0x04034b51 : 0x04034b50);
      put16(out, needed), put16(out, flags), put16(out, e.method);
      put16(out, 0), put16(out, 0x5821);  // time, date
      put32(out, e.data_descriptor ? 0 : crc);
      put32(out, e.zip64 ? 0xffffffff : e.data_descriptor ? 0 : static_cast<std::uint32_t>(csize));
      put32(out, e.zip64 ? 0xffffffff : e.data_descriptor ? 0 : static_cast<std::uint32_t>(usize));
      put16(out, static_cast<std::uint16_t>(lname.size()));
      put16(out, static_cast<std::uint16_t>(zip64_local.size()));
      out += lname;
      out += zip64_local;
      out += payload;
      if (e.data_descriptor) {
        put32(out, 0x08074b50), put32(out, crc);
        if (e.zip64) {
          put64(out, csize), put64(out, usize);
        } else {
          put32(out, static_cast<std::uint32_t>(csize)),
              put32(out, static_cast<std::uint32_t>(usize));
        }
      }

      std::string zip64_central;
      if (e.zip64) {
        put16(zip64_central, 1), put16(zip64_central, 24);
        put64(zip64_central, usize), put64(zip64_central, csize), put64(zip64_central, offset);
      }
      put32(cd, 0x02014b50);
      put16(cd, e.version_made_by), put16(cd, needed), put16(cd, flags), put16(cd, e.method);
      put16(cd, 0), put16(cd, 0x5821);
      put32(cd, crc);
      put32(cd, e.zip64 ? 0xffffffff : static_cast<std::uint32_t>(csize));
      put32(cd, e.zip64 ? 0xffffffff : static_cast<std::uint32_t>(usize));
      put16(cd, static_cast<std::uint16_t>(e.name.size()));
      put16(cd, static_cast<std::uint16_t>(zip64_central.size()));
      put16(cd, 0), put16(cd, 0), put16(cd, 0);  // comment, disk, internal attributes
      put32(cd, e.external_attributes);
      put32(cd, e.zip64 ? 0xffffffff : static_cast<std::uint32_t>(offset));
      cd += e.name;
      cd += zip64_central;
    }
    const std::uint64_t cd_offset = out.size() - base;
    const std::uint64_t count = o.entry_count.value_or(entries_.size());
    out += cd;
    if (o.zip64_end) {
      const std::uint64_t record_offset = out.size() - base;
      put32(out, 0x06064b50), put64(out, 44), put16(out, 45), put16(out, 45);
      put32(out, o.disk), put32(out, o.disk);
      put64(out, count), put64(out, count), put64(out, cd.size()), put64(out, cd_offset);
      put32(out, 0x07064b50), put32(out, o.disk), put64(out, record_offset);
      put32(out, o.disk + 1u);
    }
    put32(out, 0x06054b50);
    put16(out, o.zip64_end ? 0xffff : o.disk), put16(out, o.zip64_end ? 0xffff : o.disk);
    put16(out, o.zip64_end ? 0xffff : static_cast<std::uint16_t>(count));
    put16(out, o.zip64_end ? 0xffff : static_cast<std::uint16_t>(count));
    put32(out, o.zip64_end ? 0xffffffff : static_cast<std::uint32_t>(cd.size()));
    put32(out, o.zip64_end ? 0xffffffff : static_cast<std::uint32_t>(cd_offset));
    put16(out, static_cast<std::uint16_t>(o.comment.size()));
    out += o.comment;
    out += o.trailing;
    return out;
  }

 private:
  static void put16(std::string& s, std::uint16_t v) {
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>(v >> 8);
  }
  static void put32(std::string& s, std::uint32_t v) {
    put16(s, static_cast<std::uint16_t>(v)), put16(s, static_cast<std::uint16_t>(v >> 16));
  }
  static void put64(std::string& s, std::uint64_t v) {
    put32(s, static_cast<std::uint32_t>(v)), put32(s, static_cast<std::uint32_t>(v >> 32));
  }

  std::vector<ZipBuilderEntry> entries_;
};

}  // namespace talo_test
