/*
 * Tests ZipArchive and ZipEntryReader directly on archives held in memory. open_bytes wraps built
 * bytes in a MemorySource, and read_entry drains one entry through open_entry and repeated read
 * calls until a read returns 0. The cases cover every compression method at buffer and block
 * boundaries, damaged payloads, and checksum and declared-size checks. They also cover refusals
 * when an entry is opened, name decoding and path checks, duplicate names, finding the end records
 * around comments, prefixes and ZIP64 structures, and I/O failures from the source. Most tests
 * build an archive with ZipBuilder, corrupt bytes at known offsets, and compare the message of the
 * returned error.
 */
#include "common/archive/zip_reader.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "common/archive/zip_decoders.hpp"
#include "tests/support/zip_builder.hpp"

namespace talo {
namespace {

using talo_test::ZipBuilder;
using talo_test::ZipBuilderEntry;
using talo_test::ZipBuildOptions;

Result<ZipArchive> open_bytes(std::string bytes) {
  // ZipArchive takes ownership of the source, so the bytes live as long as the archive.
  return ZipArchive::open(std::make_unique<MemorySource>(std::move(bytes)));
}

// Reads the whole entry in pieces of `piece` bytes.
Result<std::string> read_entry(ZipArchive& zip, std::size_t index, std::size_t piece = 8192) {
  Result<ZipEntryReader> reader = zip.open_entry(index);
  if (!reader) return fail(std::move(reader.error()));
  std::string out;
  std::vector<std::uint8_t> buf(piece);
  for (;;) {
    Result<std::size_t> n = reader->read(buf);
    if (!n) return fail(std::move(n.error()));
    // A zero-byte read marks the end. Any error before it, including one reported only at the end
    // such as a checksum mismatch, is returned instead of a short string.
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// Gives the top error message, or a marker that never equals an expected message, so one EXPECT_EQ
// checks both that opening or reading failed and with what text.
std::string error_of(const Result<ZipArchive>& r) { return r ? "(opened)" : r.error().message(); }
std::string error_of(const Result<std::string>& r) { return r ? "(read)" : r.error().message(); }

// Lists entry names in index order, after decoding and after duplicates are merged.
std::vector<std::string> names_of(const ZipArchive& zip) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < zip.size(); ++i) names.push_back(zip.entry(i).name);
  return names;
}

// --- methods ---------------------------------------------------------------------------------

struct MethodCase {
  const char* label;
  std::uint16_t method;
  std::uint16_t flags;
  std::function<std::string(const std::string&)> compress;
};

std::vector<MethodCase> method_cases() {
  // LZMA appears with and without the end-marker flag 0x0002. Zstandard also appears streamed and
  // as two concatenated frames, which must decode back to back as one entry.
  std::vector<MethodCase> cases = {
      {"stored", 0, 0, [](const std::string&) { return std::string(); }},
      {"deflate", 8, 0, [](const std::string& d) { return talo_test::deflate_raw(d); }},
      {"bzip2", 12, 0, [](const std::string& d) { return talo_test::bzip2_compress(d); }},
      {"lzma with end marker", 14, 0x0002,
       [](const std::string& d) { return talo_test::lzma_zip_payload(d, true); }},
      {"lzma without end marker", 14, 0,
       [](const std::string& d) { return talo_test::lzma_zip_payload(d, false); }},
      {"xz", 95, 0, [](const std::string& d) { return talo_test::xz_compress(d); }},
      {"zstd", 93, 0, [](const std::string& d) { return talo_test::zstd_compress(d); }},
      {"zstd streamed", 93, 0,
       [](const std::string& d) { return talo_test::zstd_compress_streamed(d); }},
      {"zstd two frames", 93, 0,
       [](const std::string& d) {
         // For 131072 + 5 bytes, the frames hold 65538 and 65539 bytes.
         std::size_t half = d.size() / 2;
         return talo_test::zstd_compress(d.substr(0, half)) +
                talo_test::zstd_compress(d.substr(half));
       }},
  };
  // Deflate64 joins the list only when zip_method_supported reports it; Deflate64IsRead below
  // reads method 9 without that check.
  if (zip_method_supported(kZipDeflate64)) {
    // Deflate data without length-258 matches reads the same as Deflate64.
    cases.push_back(
        {"deflate64", 9, 0, [](const std::string& d) { return talo_test::deflate_raw(d); }});
  }
  return cases;
}

TEST(ZipReader, EveryMethodRoundTripsAtBufferBoundaries) {
  // Sizes around the 8 KiB pieces of extraction and the 128 KiB blocks of Zstandard.
  const std::size_t sizes[] = {0, 1, 8191, 8192, 3 * 8192, 131072, 2 * 131072, 131072 + 5};
  for (const MethodCase& m : method_cases()) {
    for (std::size_t size : sizes) {
      std::string data = talo_test::sample_bytes(size, static_cast<std::uint32_t>(size + 7));
      ZipBuilder b;
      b.add({.name = "f.bin",
             .data = data,
             .payload = m.compress(data),
             .method = m.method,
             .flags = m.flags});
      b.stored("after.txt", "next entry");
      Result<ZipArchive> zip = open_bytes(b.build());
      ASSERT_TRUE(zip) << m.label << ": " << zip.error().message();
      // 1000-byte pieces never line up with 8192 or 131072, and a 1 MiB piece takes the whole
      // entry in one call. Each size is therefore read with misaligned, aligned and oversized
      // buffers, three times from the same archive.
      for (std::size_t piece : {std::size_t{8192}, std::size_t{1000}, std::size_t{1} << 20}) {
        Result<std::string> got = read_entry(*zip, 0, piece);
        ASSERT_TRUE(got) << m.label << " size " << size << ": " << got.error().message();
        EXPECT_TRUE(*got == data) << m.label << " size " << size << " piece " << piece;
      }
      // After three full reads of f.bin, the following entry must still give its own text.
      Result<std::string> next = read_entry(*zip, 1);
      ASSERT_TRUE(next) << m.label;
      EXPECT_EQ(*next, "next entry");
    }
  }
}

// Every compressing method gets three damaged payloads: the first half, 64 bytes inverted from a
// third of the way in, and none at all. Each read must fail, whatever its message.
TEST(ZipReader, CorruptOrTruncatedDataOfEveryMethodFailsCleanly) {
  std::string data = talo_test::sample_bytes(200000, 3);
  for (const MethodCase& m : method_cases()) {
    if (m.method == 0) continue;
    std::string payload = m.compress(data);
    struct Damage {
      const char* label;
      std::string bytes;
    } damages[] = {
        {"truncated", payload.substr(0, payload.size() / 2)},
        {"flipped",
         [&] {
           std::string p = payload;
           // The i < p.size() bound keeps short payloads in range; for a 90-byte payload the loop
           // inverts bytes 30 to 89.
           for (std::size_t i = p.size() / 3; i < p.size() / 3 + 64 && i < p.size(); ++i) {
             p[i] = static_cast<char>(~p[i]);
           }
           return p;
         }()},
        {"empty", ""},
    };
    for (const Damage& d : damages) {
      ZipBuilder b;
      b.add({.name = "f", .data = data, .payload = d.bytes, .method = m.method, .flags = m.flags});
      Result<ZipArchive> zip = open_bytes(b.build());
      ASSERT_TRUE(zip) << m.label;
      Result<std::string> got = read_entry(*zip, 0);
      EXPECT_FALSE(got) << m.label << " " << d.label;
    }
  }
}

TEST(ZipReader, DecodersStayCorrectFromEntryToEntry) {
  // Entries of one method in a row, a corrupt one among them, and two open at the same time.
  std::string a = talo_test::sample_bytes(70000, 1), b = talo_test::sample_bytes(90000, 2);
  for (const MethodCase& m : method_cases()) {
    if (m.method == 0) continue;
    // bad is the first half of a's compressed form, so it decodes like a until its data runs out.
    std::string bad = m.compress(a);
    bad.resize(bad.size() / 2);
    ZipBuilder builder;
    builder.add(
        {.name = "a", .data = a, .payload = m.compress(a), .method = m.method, .flags = m.flags});
    builder.add({.name = "bad", .data = a, .payload = bad, .method = m.method, .flags = m.flags});
    builder.add(
        {.name = "b", .data = b, .payload = m.compress(b), .method = m.method, .flags = m.flags});
    Result<ZipArchive> zip = open_bytes(builder.build());
    ASSERT_TRUE(zip) << m.label;
    // The sequence runs twice, so state left behind by the failed entry would show up in the
    // second read of a.
    for (int round = 0; round < 2; ++round) {
      EXPECT_TRUE(*read_entry(*zip, 0) == a) << m.label;
      EXPECT_FALSE(read_entry(*zip, 1)) << m.label;
      EXPECT_TRUE(*read_entry(*zip, 2) == b) << m.label;
    }
    Result<ZipEntryReader> ra = zip->open_entry(0), rb = zip->open_entry(2);
    ASSERT_TRUE(ra && rb) << m.label;
    std::string got_a, got_b;
    std::vector<std::uint8_t> buf(3000);
    // Two readers on one archive are read in turn, 3000 bytes at a time, until both return 0, and
    // each must still yield its own entry.
    for (bool more_a = true, more_b = true; more_a || more_b;) {
      for (auto [reader, out, more] :
           {std::tuple{&*ra, &got_a, &more_a}, std::tuple{&*rb, &got_b, &more_b}}) {
        // A reader that has returned 0 is not read again.
        if (!*more) continue;
        Result<std::size_t> n = reader->read(buf);
        ASSERT_TRUE(n) << m.label << ": " << n.error().message();
        *more = *n > 0;
        out->append(reinterpret_cast<const char*>(buf.data()), *n);
      }
    }
    EXPECT_TRUE(got_a == a) << m.label;
    EXPECT_TRUE(got_b == b) << m.label;
  }
}

TEST(ZipReader, DecoderErrorsNameTheMethod) {
  // Each case breaks one method with a payload that is either cut to 100 bytes or malformed. The
  // message must name that method's format and the kind of failure.
  std::string data = talo_test::sample_bytes(50000);
  struct Case {
    std::uint16_t method;
    std::string payload;
    std::string message;
  } cases[] = {
      {8, talo_test::deflate_raw(data).substr(0, 100),
       "invalid Deflate data: unexpected end of data"},
      {8, std::string("\xff\xff\xff\xff", 4), "invalid Deflate data: invalid block type"},
      {12, talo_test::bzip2_compress(data).substr(0, 100),
       "invalid bzip2 data: unexpected end of data"},
      {12, "BZh9garbage-garbage", "invalid bzip2 data: corrupt stream"},
      {14, talo_test::lzma_zip_payload(data, true).substr(0, 100),
       "invalid LZMA data: unexpected end of data"},
      {14, std::string("\x10\x02\x07\x00", 4) + "1234567",
       "invalid LZMA data: unsupported properties header"},
      {95, talo_test::xz_compress(data).substr(0, 100), "invalid XZ data: unexpected end of data"},
      {93, talo_test::zstd_compress(data).substr(0, 100),
       "invalid Zstandard data: unexpected end of data"},
  };
  for (const Case& c : cases) {
    ZipBuilder b;
    b.add({.name = "f",
           .data = data,
           .payload = c.payload,
           .method = c.method,
           .flags = std::uint16_t(c.method == 14 ? 2 : 0)});
    Result<ZipArchive> zip = open_bytes(b.build());
    ASSERT_TRUE(zip);
    EXPECT_EQ(error_of(read_entry(*zip, 0)), c.message) << c.method;
  }
}

// --- sizes and checksums ---------------------------------------------------------------------

TEST(ZipReader, ChecksumIsComparedAtTheEndOfTheData) {
  // Both the stored and the Deflate entry carry a CRC with its lowest bit flipped. The read that
  // would otherwise return 0 fails with "Invalid checksum" and no cause.
  std::string data = talo_test::sample_bytes(30000);
  for (std::uint16_t method : {0, 8}) {
    ZipBuilder b;
    b.add({.name = "f",
           .data = data,
           .payload = method ? talo_test::deflate_raw(data) : "",
           .method = method,
           .crc = talo_test::crc32_of(data) ^ 1});
    Result<ZipArchive> zip = open_bytes(b.build());
    ASSERT_TRUE(zip);
    Result<ZipEntryReader> reader = zip->open_entry(0);
    ASSERT_TRUE(reader);
    std::vector<std::uint8_t> buf(8192);
    std::size_t total = 0;
    Result<std::size_t> n;
    while ((n = reader->read(buf)) && *n > 0) total += *n;
    // Every byte was handed out before the mismatch was reported.
    EXPECT_EQ(total, data.size());
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), "Invalid checksum");
    EXPECT_EQ(n.error().causes().size(), 0u);
    // The failure holds: reading again gives the same error instead of 0.
    Result<std::size_t> again = reader->read(buf);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "Invalid checksum");
  }
}

TEST(ZipReader, DataThatDisagreesWithTheDeclaredSizeFails) {
  // Declared uncompressed sizes that disagree with the 100000 bytes actually present. Compressed
  // methods fail as longer or shorter, while stored data, whose payload is the data itself, gets
  // its own message when the sizes differ.
  std::string data = talo_test::sample_bytes(100000);
  struct Case {
    const char* label;
    std::uint16_t method;
    std::uint64_t declared;
    std::string message;
  } cases[] = {
      {"deflate longer", 8, 10, "invalid Zip archive: Entry data is longer than its declared size"},
      {"deflate shorter", 8, 100001,
       "invalid Zip archive: Entry data is shorter than its declared size"},
      {"zstd longer", 93, 99999,
       "invalid Zip archive: Entry data is longer than its declared size"},
      {"bzip2 off by 4 GiB", 12, 100000 + (1ull << 32),
       "invalid Zip archive: Entry data is shorter than its declared size"},
      {"stored sizes differ", 0, 10, "invalid Zip archive: Stored entry sizes differ"},
  };
  for (const Case& c : cases) {
    std::string payload = c.method == 8    ? talo_test::deflate_raw(data)
                          : c.method == 93 ? talo_test::zstd_compress(data)
                          : c.method == 12 ? talo_test::bzip2_compress(data)
                                           : data;
    ZipBuilder b;
    b.add({.name = "f",
           .data = data,
           .payload = payload,
           .method = c.method,
           .uncompressed_size = c.declared,
           .zip64 = c.declared > 0xffffffff});
    Result<ZipArchive> zip = open_bytes(b.build());
    ASSERT_TRUE(zip) << c.label;
    EXPECT_EQ(error_of(read_entry(*zip, 0)), c.message) << c.label;
  }
}

TEST(ZipReader, LzmaDictionaryIsSizedByTheEntry) {
  // A header that claims a 4 GiB dictionary for a small entry decodes with a small one.
  std::string data = talo_test::sample_bytes(5000);
  std::string payload = talo_test::lzma_zip_payload(data, true);
  payload.replace(5, 4, "\xff\xff\xff\xff");
  ZipBuilder b;
  b.add({.name = "f", .data = data, .payload = payload, .method = 14, .flags = 2});
  Result<ZipArchive> zip = open_bytes(b.build());
  ASSERT_TRUE(zip);
  Result<std::string> got = read_entry(*zip, 0);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(*got == data);

  // One that also declares a huge entry is refused instead of allocating.
  ZipBuilder huge;
  // .zip64 is set because 1 << 40 does not fit the 32-bit size fields.
  huge.add({.name = "f",
            .data = data,
            .payload = payload,
            .method = 14,
            .flags = 2,
            .uncompressed_size = 1ull << 40,
            .zip64 = true});
  Result<ZipArchive> zip2 = open_bytes(huge.build());
  ASSERT_TRUE(zip2);
  EXPECT_EQ(error_of(read_entry(*zip2, 0)), "invalid LZMA data: dictionary too large");
}

// --- refusals when an entry is opened ---------------------------------------------------------

TEST(ZipReader, EntriesThatCannotBeOpened) {
  struct Case {
    const char* label;
    ZipBuilderEntry entry;
    std::string message;
  } cases[] = {
      {"traditional encryption",
       {.name = "a", .data = "x", .flags = 0x0001},
       "unsupported Zip archive: Password required to decrypt file"},
      {"strong encryption",
       {.name = "a", .data = "x", .flags = 0x0041},
       "unsupported Zip archive: Password required to decrypt file"},
      {"AES method",
       {.name = "a", .data = "x", .payload = "xxxxxxxx", .method = 99, .flags = 1},
       "unsupported Zip archive: Password required to decrypt file"},
      {"shrink",
       {.name = "a", .data = "x", .payload = "x", .method = 1},
       "unsupported Zip archive: Compression method not supported"},
      {"implode",
       {.name = "a", .data = "x", .payload = "x", .method = 6},
       "unsupported Zip archive: Compression method not supported"},
      {"ppmd",
       {.name = "a", .data = "x", .payload = "x", .method = 98},
       "unsupported Zip archive: Compression method not supported"},
      {"local signature",
       {.name = "a", .data = "x", .bad_local_signature = true},
       "invalid Zip archive: Invalid local file header"},
  };
  // Each refused entry sits between two good ones. The archive still opens with all three, only
  // open_entry(1) fails, and entries 0 and 2 stay readable, so refusal applies to the one entry.
  for (const Case& c : cases) {
    ZipBuilder b;
    b.stored("first", "1");
    b.add(c.entry);
    b.stored("last", "3");
    Result<ZipArchive> zip = open_bytes(b.build());
    ASSERT_TRUE(zip) << c.label;
    ASSERT_EQ(zip->size(), 3u);
    EXPECT_EQ(*read_entry(*zip, 0), "1");
    Result<ZipEntryReader> r = zip->open_entry(1);
    ASSERT_FALSE(r) << c.label;
    EXPECT_EQ(r.error().message(), c.message) << c.label;
    EXPECT_EQ(*read_entry(*zip, 2), "3") << c.label;
  }
}

TEST(ZipReader, Deflate64IsRead) {
  // Ordinary Deflate output under method 9 must read back whether or not zip_method_supported
  // reports Deflate64.
  std::string data = talo_test::sample_bytes(70000, 9);
  ZipBuilder b;
  b.add({.name = "f", .data = data, .payload = talo_test::deflate_raw(data), .method = 9});
  Result<ZipArchive> zip = open_bytes(b.build());
  ASSERT_TRUE(zip);
  Result<std::string> got = read_entry(*zip, 0);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(*got == data);
}

TEST(ZipReader, LocalHeaderAndDataMustLieInsideTheFile) {
  // One stored entry: 30 header bytes + 5 name bytes + 5 data bytes = 40, where the central
  // directory starts. Offset 26 of the local header is its name length, and offset 42 of a central
  // header is the local header offset.
  std::string good = ZipBuilder().stored("a.txt", "hello").build();
  struct Case {
    const char* label;
    std::function<void(std::string&)> damage;
    std::string message;
  } cases[] = {
      // The central directory starts at 40; its local header offset is at 40 + 42.
      {"offset past the end", [](std::string& z) { z.replace(40 + 42, 4, "\xf0\xff\x00\x00", 4); },
       "invalid Zip archive: Invalid local file header"},
      {"name length runs past the end", [](std::string& z) { z.replace(26, 2, "\xff\xff", 2); },
       "invalid Zip archive: Entry data runs past the end of the file"},
  };
  for (const Case& c : cases) {
    std::string z = good;
    c.damage(z);
    Result<ZipArchive> zip = open_bytes(z);
    // The archive still opens in both cases; the local header is checked only when the entry is
    // read.
    ASSERT_TRUE(zip) << c.label << ": " << zip.error().message();
    EXPECT_EQ(error_of(read_entry(*zip, 0)), c.message) << c.label;
  }
}

// --- names -----------------------------------------------------------------------------------

TEST(ZipReader, NamesAreDecodedByTheUtf8Flag) {
  struct Case {
    std::string raw;
    bool utf8;
    std::string name;
  } cases[] = {
      {"plain.txt", false, "plain.txt"},
      {"\x81"
       "ber.txt",
       false,
       "\xc3\xbc"
       "ber.txt"},                                        // CP437 0x81 is u-umlaut
      {"\x84/\x81.txt", false, "\xc3\xa4/\xc3\xbc.txt"},  // WinZip's a-umlaut folder
      {"\xe4\xb8\x96\xe7\x95\x8c", false, "\xce\xa3\xe2\x95\x95\xc3\xbb\xcf\x84\xc3\xb2\xc3\xae"},
      {"\xff", false, "\xc2\xa0"},
      {"\xe4\xb8\x96\xe7\x95\x8c", true, "\xe4\xb8\x96\xe7\x95\x8c"},
      {"bad\xff.txt", true, "bad\xef\xbf\xbd.txt"},
      {"cut\xe4\xb8", true, "cut\xef\xbf\xbd"},
  };
  // Each raw name is checked through decode_zip_name and as the name of an entry built with or
  // without flag 0x0800. Valid UTF-8 bytes without the flag are still read as CP437, and with the
  // flag a bad or cut-off sequence is replaced, not dropped.
  for (const Case& c : cases) {
    EXPECT_EQ(decode_zip_name(c.raw, c.utf8), c.name) << c.raw;
    ZipBuilder b;
    b.add({.name = c.raw, .data = "x", .flags = std::uint16_t(c.utf8 ? 0x0800 : 0)});
    Result<ZipArchive> zip = open_bytes(b.build());
    ASSERT_TRUE(zip);
    EXPECT_EQ(zip->entry(0).name, c.name);
  }
}

TEST(ZipReader, SafeRelativePaths) {
  // Accepted names may use ".." as long as it never climbs above the start, as in a/../b; "..a" is
  // an ordinary component, and the empty name passes. Rooted names, drive-letter prefixes like C:
  // or a:, UNC and device prefixes, and names holding a NUL are refused.
  struct Case {
    std::string name;
    bool safe;
  } cases[] = {
      {"bin/talo-agent.exe", true},
      {"bin\\talo-agent.exe", true},
      {"a/../b", true},
      {"a\\..\\b", true},
      {"./a", true},
      {"a/./b/../c", true},
      {"scripts/", true},
      {"a//b", true},
      {"..a/b..", true},
      {"", true},
      {"../evil.exe", false},
      {"..\\evil.exe", false},
      {"a/../../b", false},
      {"a\\..\\..\\b", false},
      {"..", false},
      {"./..", false},
      {"/b", false},
      {"\\b", false},
      {"/", false},
      {"C:b", false},
      {"a:b", false},
      {"C:\\b", false},
      {"c:/b", false},
      {"\\\\server\\share\\b", false},
      {"//server/share/b", false},
      {"\\\\?\\C:\\b", false},
      {"\\\\.\\COM1", false},
      {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> p = zip_safe_relative_path(c.name);
    EXPECT_EQ(p.has_value(), c.safe) << c.name;
    if (p) {
      // Each accepted name comes back equal to the input, unrewritten.
      EXPECT_EQ(*p, c.name);
    }
  }
}

TEST(ZipReader, DirectoryFlagComesFromTheLastCharacter) {
  ZipBuilder b;
  b.directory("a/").directory("b\\").stored("c", "").stored("d/e", "x");
  Result<ZipArchive> zip = open_bytes(b.build());
  ASSERT_TRUE(zip);
  EXPECT_TRUE(zip->entry(0).is_directory());
  EXPECT_TRUE(zip->entry(1).is_directory());
  EXPECT_FALSE(zip->entry(2).is_directory());
  EXPECT_FALSE(zip->entry(3).is_directory());
}

TEST(ZipReader, DuplicateNamesKeepTheFirstPositionAndTheLastData) {
  ZipBuilder b;
  // a.txt appears three times. names_of lists it once, at index 0 where it first appeared, while
  // reading index 0 gives "third", the data of its last listing; b.txt and c take indexes 1 and 2.
  b.stored("a.txt", "first").stored("b.txt", "b").deflated("a.txt", "second").stored("c", "c");
  b.stored("a.txt", "third");
  Result<ZipArchive> zip = open_bytes(b.build());
  ASSERT_TRUE(zip);
  EXPECT_EQ(names_of(*zip), (std::vector<std::string>{"a.txt", "b.txt", "c"}));
  EXPECT_EQ(*read_entry(*zip, 0), "third");
  EXPECT_EQ(*read_entry(*zip, 1), "b");
  EXPECT_EQ(*read_entry(*zip, 2), "c");
}

// --- the end records and the central directory ----------------------------------------------

TEST(ZipReader, EndRecordIsFoundAroundCommentsPrefixesAndTrailingData) {
  struct Case {
    const char* label;
    ZipBuildOptions options;
  } cases[] = {
      {"plain", {}},
      {"comment", {.comment = "release 1.2.3"}},
      {"longest comment", {.comment = std::string(65535, 'c')}},
      {"comment that looks like a record", {.comment = "PK\x05\x06"}},
      {"trailing data", {.trailing = "Hello, world!\n"}},
      {"comment and trailing data", {.comment = "c", .trailing = std::string(100, '\0')}},
      {"self-extractor stub", {.prefix = "MZ" + std::string(3000, '\x90')}},
      {"stub and trailing data", {.prefix = "stub", .trailing = "junk"}},
      {"ZIP64", {.zip64_end = true}},
      {"ZIP64 with a stub", {.prefix = "#!/bin/sh\nexit 0\n", .zip64_end = true}},
  };
  // The same two entries are surrounded by different things: a comment up to the 65535 bytes a
  // 16-bit length allows, data after the end record, a stub before the first entry, or a ZIP64 end
  // record. Both entries are read, not just listed, to check data offsets in each layout.
  for (const Case& c : cases) {
    ZipBuilder b;
    b.stored("a.txt", "alpha").deflated("dir/b.txt", talo_test::sample_bytes(5000));
    Result<ZipArchive> zip = open_bytes(b.build(c.options));
    ASSERT_TRUE(zip) << c.label << ": " << zip.error().message();
    EXPECT_EQ(names_of(*zip), (std::vector<std::string>{"a.txt", "dir/b.txt"})) << c.label;
    EXPECT_EQ(*read_entry(*zip, 0), "alpha") << c.label;
    Result<std::string> second = read_entry(*zip, 1);
    ASSERT_TRUE(second) << c.label << ": " << second.error().message();
    EXPECT_TRUE(*second == talo_test::sample_bytes(5000)) << c.label;
  }
}

TEST(ZipReader, Zip64ExtraFieldsAndDataDescriptors) {
  std::string big = talo_test::sample_bytes(100000, 5);
  // Five entries mix ZIP64 extra fields with data descriptors. Each archive is built once with a
  // classic end record and once with a ZIP64 one, and the uncompressed size of 100000 is checked
  // for the ZIP64 Deflate entry.
  ZipBuilder b;
  b.add({.name = "z64-stored", .data = "small", .zip64 = true});
  b.add({.name = "z64-deflate",
         .data = big,
         .payload = talo_test::deflate_raw(big),
         .method = 8,
         .zip64 = true});
  b.add({.name = "dd-deflate",
         .data = big,
         .payload = talo_test::deflate_raw(big),
         .method = 8,
         .data_descriptor = true});
  b.add({.name = "dd-stored", .data = "plain", .data_descriptor = true});
  b.add({.name = "z64-dd", .data = "both", .zip64 = true, .data_descriptor = true});
  for (bool zip64_end : {false, true}) {
    Result<ZipArchive> zip = open_bytes(b.build({.zip64_end = zip64_end}));
    ASSERT_TRUE(zip) << zip.error().message();
    ASSERT_EQ(zip->size(), 5u);
    EXPECT_EQ(zip->entry(1).uncompressed_size, big.size());
    EXPECT_EQ(*read_entry(*zip, 0), "small");
    EXPECT_TRUE(*read_entry(*zip, 1) == big);
    EXPECT_TRUE(*read_entry(*zip, 2) == big);
    EXPECT_EQ(*read_entry(*zip, 3), "plain");
    EXPECT_EQ(*read_entry(*zip, 4), "both");
  }
}

TEST(ZipReader, EmptyArchiveHasNoEntries) {
  // An empty archive opens with no entries whether it has no comment, a comment or a ZIP64 end
  // record.
  for (const ZipBuildOptions& o : {ZipBuildOptions{}, ZipBuildOptions{.comment = "empty"},
                                   ZipBuildOptions{.zip64_end = true}}) {
    Result<ZipArchive> zip = open_bytes(ZipBuilder().build(o));
    ASSERT_TRUE(zip) << zip.error().message();
    EXPECT_EQ(zip->size(), 0u);
  }
}

TEST(ZipReader, ArchivesThatCannotBeOpened) {
  std::string good = ZipBuilder().stored("a.txt", "hello").stored("b.txt", "world").build();
  std::string eocd_bad_comment = good;
  eocd_bad_comment[eocd_bad_comment.size() - 2] = 1;  // comment length 1, no comment bytes
  std::string bad_cd_signature = good;
  bad_cd_signature[good.rfind("PK\x01\x02") + 3] = 0x03;  // the second entry's
  std::string bad_extra = ZipBuilder().add({.name = "a", .data = "x", .zip64 = true}).build();
  // 46 is the fixed central header size and 1 the name "a", so + 2 reaches the low byte of the
  // first extra field's data size. 30 runs past the extra area; 8 in the next copy stays inside it
  // but is too short for the values the header expects there.
  bad_extra[bad_extra.find("PK\x01\x02") + 46 + 1 + 2] = 30;  // extra size past its area
  std::string missing_zip64_value =
      ZipBuilder().add({.name = "a", .data = "x", .zip64 = true}).build();
  missing_zip64_value[missing_zip64_value.find("PK\x01\x02") + 46 + 1 + 2] = 8;

  struct Case {
    const char* label;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"empty file", "", "invalid Zip archive: Could not find the end of central directory record"},
      {"saved HTML page",
       "<!DOCTYPE html>\n<html><head><title>404 Not Found</title></head>\n<body>Not Found</body>"
       "</html>\n",
       "invalid Zip archive: Could not find the end of central directory record"},
      {"truncated before the end record", good.substr(0, good.size() - 10),
       "invalid Zip archive: Could not find the end of central directory record"},
      {"truncated central directory", good.substr(0, 60) + good.substr(good.size() - 22),
       "invalid Zip archive: Could not find the central directory"},
      {"comment runs past the end", eocd_bad_comment,
       "invalid Zip archive: End of central directory comment runs past the end of the file"},
      {"bad central header", bad_cd_signature,
       "invalid Zip archive: Invalid central directory file header"},
      {"too many entries", ZipBuilder().stored("a", "x").build({.entry_count = 60000}),
       "invalid Zip archive: Entry count exceeds the central directory"},
      {"extra field past its area", bad_extra,
       "invalid Zip archive: Extra field runs past its area"},
      {"ZIP64 value missing", missing_zip64_value,
       "invalid Zip archive: ZIP64 extra field lacks a size or offset"},
      {"multi-disk", ZipBuilder().stored("a", "x").build({.disk = 1}),
       "unsupported Zip archive: Multi-disk archives are not supported"},
      {"multi-disk ZIP64", ZipBuilder().stored("a", "x").build({.zip64_end = true, .disk = 2}),
       "unsupported Zip archive: Multi-disk archives are not supported"},
  };
  // The first 60 bytes plus the 22-byte end record keep an end record whose central directory no
  // longer lies where it points. Every case fails at open, and only the top message is compared.
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(open_bytes(c.bytes)), c.message) << c.label;
  }
}

TEST(ZipReader, BrokenZip64RecordFailsOnlyWhenItIsNeeded) {
  // Damaging the ZIP64 end record's signature fails the open, because this archive depends on that
  // record.
  std::string z64 = ZipBuilder().stored("a", "x").build({.zip64_end = true});
  std::size_t record = z64.find("PK\x06\x06");
  z64[record + 3] = 0x07;
  EXPECT_EQ(error_of(open_bytes(z64)),
            "invalid Zip archive: Invalid ZIP64 end of central directory record");

  // A name that happens to hold the locator's signature right before a classic end record.
  std::string name = std::string("PK\x06\x07", 4) + std::string(16, '\0');
  Result<ZipArchive> zip = open_bytes(ZipBuilder().stored(name, "x").build());
  ASSERT_TRUE(zip) << zip.error().message();
  EXPECT_EQ(*read_entry(*zip, 0), "x");
}

// A source whose reads fail where they cover the byte at `bad`, as a bad sector would.
class FailingSource final : public RandomAccessSource {
 public:
  FailingSource(std::string bytes, std::uint64_t bad) : inner_(std::move(bytes)), bad_(bad) {}
  std::uint64_t size() const override { return inner_.size(); }
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
    // This asks whether bad_ lies in [offset, offset + size) without adding, so the sum cannot
    // overflow. For bad_ 1000, a 10-byte read at 995 fails (1000 - 995 = 5 < 10), while a read
    // starting at 1001 goes through.
    if (offset <= bad_ && bad_ - offset < out.size()) {
      return fail(Error::os(5, "Input/output error"));
    }
    return inner_.read_at(offset, out);
  }

 private:
  MemorySource inner_;
  std::uint64_t bad_;
};

TEST(ZipReader, ReadErrorsAreIoErrors) {
  std::string data = talo_test::sample_bytes(600000);
  std::string bytes = ZipBuilder().deflated("a.bin", data).build();
  // The source's error passes up unchanged both at open and at reading, so one expected text
  // serves both.
  const std::string io = "i/o error: Input/output error (os error 5)";

  // A failure where the end record lies fails the opening.
  Result<ZipArchive> broken =
      ZipArchive::open(std::make_unique<FailingSource>(bytes, bytes.size() - 10));
  EXPECT_EQ(error_of(broken), io);

  // A failure inside the entry's data fails its reading.
  Result<ZipArchive> zip = ZipArchive::open(std::make_unique<FailingSource>(bytes, 1000));
  ASSERT_TRUE(zip) << zip.error().message();
  EXPECT_EQ(error_of(read_entry(*zip, 0)), io);
}

TEST(ZipReader, EveryTruncationFailsCleanly) {
  ZipBuilder b;
  b.deflated("a.txt", talo_test::sample_bytes(3000)).stored("b/", "").stored("b/c", "cc");
  // The comment "cut me" sits last, so shorter prefixes first lose comment bytes, then the end
  // record, then the central directory and entry data.
  std::string whole = b.build({.comment = "cut me"});
  for (std::size_t len = 0; len < whole.size(); ++len) {
    Result<ZipArchive> zip = open_bytes(whole.substr(0, len));
    if (!zip) continue;
    // Results are discarded; each prefix only has to open or fail, and each entry read either way,
    // without crashing or looping.
    for (std::size_t i = 0; i < zip->size(); ++i) (void)read_entry(*zip, i);
  }
  // A cut into the comment is refused too.
  EXPECT_FALSE(open_bytes(whole.substr(0, whole.size() - 1)));
}

}  // namespace
}  // namespace talo
