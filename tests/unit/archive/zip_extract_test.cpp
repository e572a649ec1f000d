/*
 * Checks the updater's extract_zip end to end. Each test builds archive bytes with ZipBuilder and
 * writes them into a temporary directory through the ExtractZip fixture. It then extracts them
 * into a destination directory and compares the resulting tree, the file contents, and the
 * message, causes and OS code of the returned Result. The cases cover inputs that cannot be opened
 * or parsed, and layout from names with either separator and dot segments. They also cover every
 * compression method, names that leave the destination, repeat extraction over earlier output, and
 * data found corrupt only while reading. Collisions with existing files and directories, name
 * decoding, duplicates and the per-program texts given to talo::extract_zip are covered as well.
 */
#include "common/archive/zip_extract.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "common/archive/zip_decoders.hpp"
#include "common/files/path_text.hpp"
#include "common/files/read_only_file.hpp"
#include "tests/support/zip_builder.hpp"
#include "updater/src/update/updater_extract.hpp"

namespace talo_updater {
namespace {

namespace fs = std::filesystem;
using talo::path_from_utf8;
using talo_test::read_file;
using talo_test::write_file;
using talo_test::ZipBuilder;
using talo_test::ZipBuilderEntry;

class ExtractZip : public ::testing::Test {
 protected:
  // archive_ and dest_ are built from tmp_.path(), which works because tmp_ is declared before
  // them and members initialise in declaration order. The destination exists from the start; the
  // archive file is only written by extract() or by a test.
  ExtractZip() : archive_(tmp_.path() / "update.zip"), dest_(tmp_.path() / "extracted") {
    fs::create_directories(dest_);
  }

  // Overwrites the archive file on each call, so one test can extract several archives in turn
  // into the same destination.
  talo::Result<> extract(const std::string& bytes) {
    write_file(archive_, bytes);
    return extract_zip(archive_, dest_);
  }

  // Returns every path below the destination, relative and with "/" separators.
  std::vector<std::string> tree() const {
    std::vector<std::string> out;
    // Directories get a trailing "/" and the list is sorted, so expected vectors name parents such
    // as "bin/" before their children. An empty list means nothing at all was created, not even a
    // directory.
    for (const auto& e : fs::recursive_directory_iterator(dest_)) {
      std::string rel = talo::path_to_utf8(fs::relative(e.path(), dest_));
      // Backslashes become "/" so results on Windows compare equal to the same expected strings.
      std::replace(rel.begin(), rel.end(), '\\', '/');
      out.push_back(e.is_directory() ? rel + "/" : rel);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Takes a UTF-8 path with "/" separators and converts it through path_from_utf8, so the
  // non-ASCII names checked in NamesDuplicatesAndLinks resolve to the files written for them.
  std::string contents(std::string_view relative) const {
    return read_file(dest_ / path_from_utf8(relative));
  }

  talo_test::TempDir tmp_;
  fs::path archive_;
  fs::path dest_;
};

// A missing archive fails at open with exactly one cause and an OS code; the cause is streamed
// only to explain a failed check.
TEST_F(ExtractZip, MissingArchiveFailsToOpen) {
  talo::Result<> r = extract_zip(tmp_.path() / "missing.zip", dest_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to open ZIP");
  ASSERT_EQ(r.error().causes().size(), 1u);
  EXPECT_TRUE(r.error().os_code().has_value()) << r.error().causes()[0];
}

// Giving the destination directory as the archive also fails at open, before any parsing.
TEST_F(ExtractZip, DirectoryAsArchiveFailsToOpen) {
  talo::Result<> r = extract_zip(dest_, dest_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to open ZIP");
}

TEST_F(ExtractZip, FilesThatAreNotArchivesAreInvalid) {
  // Half of a real archive loses its end of central directory record, so it fails the same way as
  // input that was never a ZIP.
  std::string whole = ZipBuilder().deflated("bin/a.exe", talo_test::sample_bytes(4000)).build();
  struct Case {
    const char* label;
    std::string bytes;
    std::string cause;
  } cases[] = {
      {"saved HTML page",
       "<!DOCTYPE html>\n<html><body><h1>Rate limit exceeded</h1></body></html>\n",
       "invalid Zip archive: Could not find the end of central directory record"},
      {"empty file", "", "invalid Zip archive: Could not find the end of central directory record"},
      {"truncated download", whole.substr(0, whole.size() / 2),
       "invalid Zip archive: Could not find the end of central directory record"},
  };
  for (const Case& c : cases) {
    talo::Result<> r = extract(c.bytes);
    ASSERT_FALSE(r) << c.label;
    // The "{:#}" form prints the whole chain, the top message and its cause joined by ": ", so one
    // comparison checks both texts.
    EXPECT_EQ(fmt::format("{:#}", r.error()), "Invalid ZIP: " + c.cause) << c.label;
  }
  // dest_ is not cleared between cases, so an empty tree here shows that none of the three inputs
  // created anything.
  EXPECT_TRUE(tree().empty());
}

TEST_F(ExtractZip, EmptyArchiveWritesNothing) {
  // An archive with no entries succeeds and creates nothing under the destination.
  ASSERT_TRUE(extract(ZipBuilder().build()));
  EXPECT_TRUE(tree().empty());
}

TEST_F(ExtractZip, TreeIsLaidOutAsTheArchiveSays) {
  ZipBuilder b;
  b.stored("pkg/bin/talo-agent.exe", "agent")  // no entry for pkg/ or pkg/bin/
      .deflated("pkg/bin/talo-tray.exe", talo_test::sample_bytes(20000))
      .directory("pkg/scripts/")  // an empty directory
      .stored("pkg\\python\\lib.py", "print()")
      .directory("pkg\\logs\\")
      .stored("pkg/docs/../readme.txt", "read me");
  // Parents are created without entries of their own, backslash names become nested directories,
  // and "docs/.." is resolved within the name, so the file lands at pkg/readme.txt.
  ASSERT_TRUE(extract(b.build()));
  EXPECT_EQ(contents("pkg/bin/talo-agent.exe"), "agent");
  EXPECT_EQ(contents("pkg/bin/talo-tray.exe"), talo_test::sample_bytes(20000));
  EXPECT_TRUE(fs::is_directory(dest_ / "pkg" / "scripts"));
  EXPECT_TRUE(fs::is_empty(dest_ / "pkg" / "scripts"));
  EXPECT_EQ(contents("pkg/python/lib.py"), "print()");
  EXPECT_TRUE(fs::is_directory(dest_ / "pkg" / "logs"));
  EXPECT_EQ(contents("pkg/readme.txt"), "read me");
  EXPECT_FALSE(fs::exists(dest_ / "pkg" / "docs" / "readme.txt"));
}

TEST_F(ExtractZip, EveryMethodExtractsWholePieces) {
  // Sizes that end exactly on an 8 KiB piece and on a 128 KiB Zstandard block.
  struct Method {
    const char* label;
    std::uint16_t method;
    std::uint16_t flags;
    std::function<std::string(const std::string&)> compress;
  } methods[] = {
      {"stored", 0, 0, [](const std::string&) { return std::string(); }},
      {"deflate", 8, 0, [](const std::string& d) { return talo_test::deflate_raw(d); }},
      {"bzip2", 12, 0, [](const std::string& d) { return talo_test::bzip2_compress(d); }},
      {"lzma", 14, 2, [](const std::string& d) { return talo_test::lzma_zip_payload(d, true); }},
      {"xz", 95, 0, [](const std::string& d) { return talo_test::xz_compress(d); }},
      {"zstd", 93, 0, [](const std::string& d) { return talo_test::zstd_compress(d); }},
  };
  ZipBuilder b;
  std::vector<std::pair<std::string, std::string>> expected;
  for (const Method& m : methods) {
    // 40960 bytes are five 8 KiB pieces and 262144 are two 128 KiB blocks, so each method's data
    // ends exactly on a boundary. Seeding sample_bytes with size plus method gives every file
    // different content, so a mix-up between entries would be caught.
    for (std::size_t size : {std::size_t{8192} * 5, std::size_t{131072} * 2}) {
      std::string name = fmt::format("{}/{}.bin", m.label, size);
      std::string data = talo_test::sample_bytes(size, static_cast<std::uint32_t>(size + m.method));
      b.add({.name = name,
             .data = data,
             .payload = m.compress(data),
             .method = m.method,
             .flags = m.flags});
      expected.emplace_back(name, data);
    }
  }
  talo::Result<> r = extract(b.build());
  // gtest evaluates the streamed message only when the assertion fails, so r.error() is never read
  // on success.
  ASSERT_TRUE(r) << fmt::format("{:#}", r.error());
  // Comparing with == inside EXPECT_TRUE prints only the entry name on failure, not both
  // multi-kilobyte strings.
  for (const auto& [name, data] : expected) EXPECT_TRUE(contents(name) == data) << name;
}

TEST_F(ExtractZip, UnsafeNamesStopTheExtraction) {
  // Names that climb out of the destination, name a root, drive or share with either separator, or
  // hold a NUL byte. The length 13 keeps the NUL and ".exe" inside the string.
  const std::string names[] = {
      "../evil.exe",      "..\\evil.exe",
      "C:\\evil.exe",     "C:evil.exe",
      "c:/evil.exe",      "/evil.exe",
      "\\evil.exe",       "\\\\server\\share\\evil.exe",
      "a/../../evil.exe", std::string("bin/evil\0.exe", 13),
  };
  for (const std::string& name : names) {
    fs::remove_all(dest_);
    fs::create_directories(dest_);
    ZipBuilder b;
    // The bad name sits between two good entries: extraction stops there, so before.txt remains
    // and after.txt is never written.
    b.stored("before.txt", "1").stored(name, "evil").stored("after.txt", "2");
    talo::Result<> r = extract(b.build());
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message(), "Invalid ZIP entry") << name;
    EXPECT_TRUE(r.error().causes().empty()) << name;
    EXPECT_EQ(tree(), std::vector<std::string>{"before.txt"}) << name;
    // tmp_ is the parent of dest_, so this is where "../evil.exe" would have landed.
    EXPECT_FALSE(fs::exists(tmp_.path() / "evil.exe")) << name;
  }
}

TEST_F(ExtractZip, ExtractingAgainReplacesFilesAndKeepsOthers) {
  // The second extraction shrinks a.exe from 10000 bytes to 5 with no old tail left, and keeps
  // both bin/old.dll, which it does not name, and the user's local.txt.
  ASSERT_TRUE(extract(ZipBuilder()
                          .stored("bin/a.exe", std::string(10000, 'a'))
                          .stored("bin/old.dll", "old")
                          .build()));
  write_file(dest_ / "local.txt", "mine");
  ASSERT_TRUE(extract(ZipBuilder().stored("bin/a.exe", "short").build()));
  EXPECT_EQ(contents("bin/a.exe"), "short");
  EXPECT_EQ(contents("bin/old.dll"), "old");
  EXPECT_EQ(contents("local.txt"), "mine");
}

// An entry that fails the extraction, and the error it fails with.
struct FailingEntry {
  const char* label;
  ZipBuilderEntry entry;
  // The full "{:#}" text the extraction is expected to fail with.
  std::string error;
};

// Returns entries whose data turns out corrupt only as it is read: at the CRC-32 check at the
// end of a whole file, or in the decompressor part of the way through (after more than the
// writer's buffer).
std::vector<FailingEntry> corrupt_entries() {
  const std::string data = talo_test::sample_bytes(300000);
  // The Deflate CRC is off by one and the stored CRC has its top bit flipped, so neither mismatch
  // shows until all 300000 bytes have been read.
  const std::string deflated = talo_test::deflate_raw(data);
  return {
      {"checksum of a Deflate entry",
       {.name = "bin/bad.exe",
        .data = data,
        .payload = deflated,
        .method = 8,
        .crc = talo_test::crc32_of(data) + 1},
       "Invalid checksum"},
      {"checksum of a stored entry",
       {.name = "bin/bad.exe", .data = data, .crc = talo_test::crc32_of(data) ^ 0x80000000u},
       "Invalid checksum"},
      {"Deflate data cut short",
       {.name = "bin/bad.exe",
        .data = data,
        .payload = deflated.substr(0, deflated.size() / 2),
        .method = 8},
       "invalid Deflate data: unexpected end of data"},
  };
}

// The failing entry's file is not left, neither under its name nor under the one it is
// written to first; the entries before it stay.
TEST_F(ExtractZip, EntryFailuresPassTheReaderErrorUnchanged) {
  // These three fail when the entry is opened, before any data is read; the corrupt_entries()
  // cases appended next fail only while reading. Both paths are held to the same leftover rule.
  std::vector<FailingEntry> cases = {
      {"encrypted",
       {.name = "secret.txt", .data = "x", .flags = 1},
       "unsupported Zip archive: Password required to decrypt file"},
      {"unknown method",
       {.name = "imploded.txt", .data = "x", .payload = "x", .method = 6},
       "unsupported Zip archive: Compression method not supported"},
      {"damaged local header",
       {.name = "x.txt", .data = "x", .bad_local_signature = true},
       "invalid Zip archive: Invalid local file header"},
  };
  std::ranges::copy(corrupt_entries(), std::back_inserter(cases));
  for (const FailingEntry& c : cases) {
    fs::remove_all(dest_);
    fs::create_directories(dest_);
    ZipBuilder b;
    b.stored("bin/first.exe", "1").add(c.entry).stored("last.txt", "3");
    talo::Result<> r = extract(b.build());
    ASSERT_FALSE(r) << c.label;
    EXPECT_EQ(fmt::format("{:#}", r.error()), c.error) << c.label;
    // last.txt is absent because extraction stops at the failing entry; only the directory and the
    // first file remain.
    EXPECT_EQ(tree(), (std::vector<std::string>{"bin/", "bin/first.exe"})) << c.label;
    EXPECT_EQ(contents("bin/first.exe"), "1") << c.label;
  }
}

// A complete bin/bad.exe from a first extraction keeps its contents when a second archive's
// bad.exe turns out corrupt, and no other file appears beside it.
TEST_F(ExtractZip, ACorruptEntryKeepsTheFileOfAnEarlierExtraction) {
  for (const FailingEntry& c : corrupt_entries()) {
    fs::remove_all(dest_);
    fs::create_directories(dest_);
    ASSERT_TRUE(extract(ZipBuilder().stored("bin/bad.exe", "complete").build())) << c.label;
    talo::Result<> r = extract(ZipBuilder().add(c.entry).build());
    ASSERT_FALSE(r) << c.label;
    EXPECT_EQ(fmt::format("{:#}", r.error()), c.error) << c.label;
    EXPECT_EQ(contents("bin/bad.exe"), "complete") << c.label;
    EXPECT_EQ(tree(), (std::vector<std::string>{"bin/", "bin/bad.exe"})) << c.label;
  }
}

// A file written beside its path is renamed into place last: a directory of the file's name
// fails that rename with the system's error, and the file written beside goes.
TEST_F(ExtractZip, ADirectoryInTheWayOfAFileFailsAndLeavesNothingBeside) {
  // The directory named like the file is given a subdirectory so it is not empty.
  fs::create_directories(dest_ / "bin" / "x.exe" / "inside");
  talo::Result<> r = extract(ZipBuilder().deflated("bin/x.exe", "x").build());
  ASSERT_FALSE(r);
  // The OS error is the top error itself, with no cause below it.
  EXPECT_TRUE(r.error().os_code().has_value()) << fmt::format("{:#}", r.error());
  EXPECT_TRUE(r.error().causes().empty()) << fmt::format("{:#}", r.error());
  // Only the pre-made directories are listed, so nothing written for x.exe remains in bin/.
  EXPECT_EQ(tree(), (std::vector<std::string>{"bin/", "bin/x.exe/", "bin/x.exe/inside/"}));
}

// The names that files are written under first are taken only where nothing is.
TEST_F(ExtractZip, FilesNamedLikeTheFilesBeingWrittenStay) {
  // b.txt.partial exists beforehand, and the archive itself writes a.txt.partial and
  // a.txt.partial2, names formed by suffixing the targets. All must keep their own contents after
  // a.txt and b.txt are written.
  write_file(dest_ / "b.txt.partial", "left by someone");
  ZipBuilder b;
  b.stored("a.txt.partial", "archive's own").stored("a.txt.partial2", "and another");
  b.stored("a.txt", "A").stored("b.txt", "B");
  ASSERT_TRUE(extract(b.build()));
  EXPECT_EQ(tree(), (std::vector<std::string>{"a.txt", "a.txt.partial", "a.txt.partial2", "b.txt",
                                              "b.txt.partial"}));
  EXPECT_EQ(contents("a.txt.partial"), "archive's own");
  EXPECT_EQ(contents("a.txt.partial2"), "and another");
  EXPECT_EQ(contents("a.txt"), "A");
  EXPECT_EQ(contents("b.txt"), "B");
  EXPECT_EQ(contents("b.txt.partial"), "left by someone");
}

TEST_F(ExtractZip, FileInTheWayOfADirectoryFailsWithTheSystemError) {
  ZipBuilder b;
  // "bin" arrives as a file before "bin/x.exe" needs bin to be a directory. The OS error text is
  // part of the message, not a cause, and the file bin keeps its contents.
  b.stored("bin", "a file").stored("bin/x.exe", "x");
  talo::Result<> r = extract(b.build());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().causes().empty()) << fmt::format("{:#}", r.error());
  EXPECT_NE(r.error().message().find("os error"), std::string::npos) << r.error().message();
  EXPECT_EQ(contents("bin"), "a file");
}

TEST_F(ExtractZip, NamesDuplicatesAndLinks) {
  ZipBuilder b;
  // a.txt is listed twice; the later, deflated listing supplies its contents. The second entry
  // lacks the UTF-8 flag and is written under the name the reader decodes from it, while the third
  // has flag 0x0800 and keeps its bytes.
  b.stored("a.txt", "first listing");
  b.add({.name = "\x81"
                 "ber.txt",
         .data = "cp437"});  // no UTF-8 flag
  b.add({.name = "\xe4\xb8\x96\xe7\x95\x8c.txt", .data = "utf8", .flags = 0x0800});
  // Despite these external attributes, link is extracted as a regular file whose contents are its
  // data.
  b.add({.name = "link", .data = "../target", .external_attributes = 0120777u << 16});
  b.deflated("a.txt", "second listing");
  ASSERT_TRUE(extract(b.build()));
  // std::string compares bytes as unsigned char, so the decoded name starting with 0xc3 and the
  // one starting with 0xe4 sort after "link".
  EXPECT_EQ(tree(), (std::vector<std::string>{"a.txt", "link",
                                              "\xc3\xbc"
                                              "ber.txt",
                                              "\xe4\xb8\x96\xe7\x95\x8c.txt"}));
  EXPECT_EQ(contents("a.txt"), "second listing");
  EXPECT_EQ(contents("\xc3\xbc"
                     "ber.txt"),
            "cp437");
  EXPECT_EQ(contents("\xe4\xb8\x96\xe7\x95\x8c.txt"), "utf8");
  EXPECT_FALSE(fs::is_symlink(dest_ / "link"));
  EXPECT_EQ(contents("link"), "../target");
}

// The common extraction with another program's texts: no context over the system's or the
// reader's error, its own error for an unsafe name; the count is that of the central
// directory, directory entries included.
TEST_F(ExtractZip, EachProgramSuppliesItsOwnTexts) {
  // The empty open_failed and invalid_archive texts add no context, so the system's or reader's
  // error becomes the top error. unsafe_entry stands in for the "Invalid ZIP entry" that the
  // updater's extract_zip reports.
  constexpr talo::ZipExtractTexts bare{.open_failed = "",
                                       .invalid_archive = "",
                                       .unsafe_entry = "invalid Zip archive: Invalid file path"};

  auto missing = talo::extract_zip(tmp_.path() / "missing.zip", dest_, bare);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().causes().empty()) << fmt::format("{:#}", missing.error());
  EXPECT_TRUE(missing.error().os_code().has_value());

  write_file(archive_, "<html></html>");
  auto not_zip = talo::extract_zip(archive_, dest_, bare);
  ASSERT_FALSE(not_zip);
  EXPECT_EQ(fmt::format("{:#}", not_zip.error()),
            "invalid Zip archive: Could not find the end of central directory record");

  write_file(archive_, ZipBuilder().stored("a.txt", "a").stored("../evil.dll", "x").build());
  auto unsafe = talo::extract_zip(archive_, dest_, bare);
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(fmt::format("{:#}", unsafe.error()), "invalid Zip archive: Invalid file path");

  // The unsafe case already wrote a.txt, so dest_ is removed; the extraction must create it again.
  fs::remove_all(dest_);
  write_file(archive_, ZipBuilder()
                           .directory("pkg/")
                           .directory("pkg/bin/")
                           .stored("pkg/bin/talo-agent.exe", "agent")
                           .stored("pkg/bin/talo-tray.exe", "tray")
                           .build());
  auto count = talo::extract_zip(archive_, dest_, bare);
  ASSERT_TRUE(count) << fmt::format("{:#}", count.error());
  // 4 = the 2 directory entries + the 2 files.
  EXPECT_EQ(*count, 4u);
  EXPECT_EQ(tree(), (std::vector<std::string>{"pkg/", "pkg/bin/", "pkg/bin/talo-agent.exe",
                                              "pkg/bin/talo-tray.exe"}));
}

TEST_F(ExtractZip, ArchiveStaysOpenToOtherProcesses) {
  write_file(archive_, ZipBuilder().stored("a", "x").build());
  // The archive stays open through ReadOnlyFile while other handles append to it, read it, rename
  // it and remove it. Each must succeed, so opening it must not lock the file against any of
  // these.
  talo::Result<talo::ReadOnlyFile> file = talo::ReadOnlyFile::open(archive_);
  ASSERT_TRUE(file);
  {
    std::ofstream writer(archive_, std::ios::binary | std::ios::app);
    EXPECT_TRUE(writer.is_open());
  }
  std::ifstream reader(archive_, std::ios::binary);
  EXPECT_TRUE(reader.is_open());
  reader.close();
  std::error_code ec;
  fs::rename(archive_, tmp_.path() / "renamed.zip", ec);
  EXPECT_FALSE(ec) << ec.message();
  // The renamed file is removed while `file` still holds it open.
  fs::remove(tmp_.path() / "renamed.zip", ec);
  EXPECT_FALSE(ec) << ec.message();
}

}  // namespace
}  // namespace talo_updater
