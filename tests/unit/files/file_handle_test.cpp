/*
 * Tests the three file wrappers, AppendFile, OutputFile and ReadOnlyFile. The kOpeners table runs
 * the checks common to all three once per type: open failures carry the OS error in their message,
 * and an open file does not stop others from reading, writing, renaming or removing it. The
 * remaining tests cover appending from two handles, OutputFile's buffering, closing and moves, and
 * ReadOnlyFile's reads at offsets, bounded by the size taken at opening.
 */
#include "common/files/file_handle.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "common/files/append_file.hpp"
#include "common/files/output_file.hpp"
#include "common/files/read_only_file.hpp"
#include "tests/support/temp_dir.hpp"

namespace talo {
namespace {

namespace fs = std::filesystem;
using talo_test::read_file;
using talo_test::TempDir;
using talo_test::write_file;

// Views the text's bytes as unsigned bytes without copying, so the text must outlive the span.
std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Opens `path` with one of the file types and returns its error, if any; keeps the file open
// until `while_open` has run.
using Opener = std::function<Result<void>(const fs::path& path, const std::function<void()>&)>;

// Takes the open's result by value, so the file lives until this function returns and stays open
// while while_open runs. A failed open returns its error without calling while_open.
template <class File>
Result<void> keep_open(Result<File> file, const std::function<void()>& while_open) {
  if (!file) return fail(std::move(file.error()));
  while_open();
  return {};
}

const struct {
  const char* name;
  Opener open;
} kOpeners[] = {
    {"AppendFile",
     [](const fs::path& p, const std::function<void()>& f) {
       return keep_open(AppendFile::open(p), f);
     }},
    {"OutputFile",
     [](const fs::path& p, const std::function<void()>& f) {
       return keep_open(OutputFile::create(p), f);
     }},
    {"ReadOnlyFile",
     [](const fs::path& p, const std::function<void()>& f) {
       return keep_open(ReadOnlyFile::open(p), f);
     }},
};

TEST(FileHandle, FailuresToOpenCarryTheSystemError) {
  TempDir tmp;
  for (const auto& o : kOpeners) {
    // The parent directory "missing" does not exist, so every opener must fail, including
    // AppendFile, which creates a missing file.
    Result<void> r = o.open(tmp.path() / "missing" / "file", [] {});
    ASSERT_FALSE(r) << o.name;
    ASSERT_TRUE(r.error().os_code()) << o.name;
    // The message must end with " (os error N)", where N is the same code that os_code() returns.
    EXPECT_TRUE(
        r.error().message().ends_with(" (os error " + std::to_string(*r.error().os_code()) + ")"))
        << o.name << ": " << r.error().message();
  }
}

TEST(FileHandle, OpenFilesStayOpenToOtherProcesses) {
  TempDir tmp;
  for (const auto& o : kOpeners) {
    const fs::path path = tmp.path() / "shared";
    const fs::path renamed = tmp.path() / "renamed";
    write_file(path, "data");
    Result<void> r = o.open(path, [&] {
      std::ifstream reader(path, std::ios::binary);
      EXPECT_TRUE(reader.is_open()) << o.name;
      reader.close();
      std::ofstream writer(path, std::ios::binary | std::ios::app);
      EXPECT_TRUE(writer.is_open()) << o.name;
      writer.close();
      std::error_code ec;
      // Renaming and then removing the file while it is held open checks that holding it does not
      // block either operation.
      fs::rename(path, renamed, ec);
      EXPECT_FALSE(ec) << o.name << ": " << ec.message();
      fs::remove(renamed, ec);
      EXPECT_FALSE(ec) << o.name << ": " << ec.message();
    });
    ASSERT_TRUE(r) << o.name << ": " << r.error().message();
  }
}

TEST(AppendFile, EveryWriteGoesToTheEndWhateverOtherWritersDo) {
  TempDir tmp;
  const fs::path path = tmp.path() / "log";
  write_file(path, "old\n");
  Result<AppendFile> first = AppendFile::open(path);
  Result<AppendFile> second = AppendFile::open(path);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->write("1"));
  ASSERT_TRUE(second->write("22"));
  ASSERT_TRUE(first->write("333"));
  // Each write lands at the current end even though the two handles write in turn, so the file
  // gets 1, 22 and 333 in call order after the old text.
  EXPECT_EQ(read_file(path), "old\n122333");

  AppendFile moved = std::move(*first);
  ASSERT_TRUE(moved.write("4"));
  EXPECT_EQ(read_file(path), "old\n1223334");
}

TEST(AppendFile, CreatesAMissingFile) {
  TempDir tmp;
  const fs::path path = tmp.path() / "new";
  Result<AppendFile> file = AppendFile::open(path);
  ASSERT_TRUE(file) << file.error().message();
  ASSERT_TRUE(file->write("x"));
  EXPECT_EQ(read_file(path), "x");
}

TEST(OutputFile, EmptiesTheFileAndWritesEverythingInOrder) {
  TempDir tmp;
  const fs::path path = tmp.path() / "out";
  write_file(path, "a longer text that was there before");
  // The 4-byte buffer is smaller than several pieces, so the writes cover empty, fitting and
  // overflowing pieces; "defghij", at 7 bytes, overflows it on its own.
  Result<OutputFile> file = OutputFile::create(path, 4);
  ASSERT_TRUE(file) << file.error().message();
  for (std::string_view piece : {"ab", "", "c", "defghij", "k", "lmn", "o"}) {
    ASSERT_TRUE(file->write(bytes(piece))) << piece;
  }
  ASSERT_TRUE(file->close());
  EXPECT_EQ(read_file(path), "abcdefghijklmno");
  EXPECT_TRUE(file->close());
  Result<void> late = file->write(bytes("p"));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "the file is closed");
}

TEST(OutputFile, MovesKeepWhatIsBuffered) {
  TempDir tmp;
  const fs::path kept = tmp.path() / "kept";
  const fs::path other = tmp.path() / "other";
  {
    Result<OutputFile> target = OutputFile::create(kept, 64);
    Result<OutputFile> source = OutputFile::create(other, 64);
    ASSERT_TRUE(target && source);
    ASSERT_TRUE(target->write(bytes("target's")));
    ASSERT_TRUE(source->write(bytes("source's")));
    OutputFile moved = std::move(*source);
    *target = std::move(moved);  // writes "target's" before taking the other file
    EXPECT_EQ(read_file(kept), "target's");
    // The moved-from file behaves as closed: writes fail, while close succeeds.
    EXPECT_FALSE(source->write(bytes("x")));
    EXPECT_TRUE(source->close());
    ASSERT_TRUE(target->write(bytes(" and more")));
  }
  EXPECT_EQ(read_file(kept), "target's");
  // "other" gets both the source's buffered bytes and the later write through target, which are
  // flushed when target is destroyed at the end of the scope.
  EXPECT_EQ(read_file(other), "source's and more");
}

TEST(ReadOnlyFile, ReadsAtAnyOffsetWithinTheSizeAtOpening) {
  TempDir tmp;
  const fs::path path = tmp.path() / "data";
  write_file(path, "0123456789");
  Result<ReadOnlyFile> opened = ReadOnlyFile::open(path);
  ASSERT_TRUE(opened) << opened.error().message();
  ReadOnlyFile file = std::move(*opened);
  EXPECT_EQ(file.size(), 10u);

  // Reads that reach past the end return fewer bytes or none rather than an error: offset 8 with 4
  // wanted gives "89", and offsets 10 and 1 MiB give nothing.
  const struct {
    std::uint64_t offset;
    std::size_t want;
    std::string got;
  } cases[] = {
      {0, 4, "0123"}, {3, 4, "3456"}, {8, 4, "89"}, {10, 4, ""}, {0, 0, ""}, {1u << 20, 4, ""},
  };
  for (const auto& c : cases) {
    std::string out(c.want, '\0');
    Result<std::size_t> n =
        file.read_at(c.offset, std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
    ASSERT_TRUE(n) << c.offset;
    EXPECT_EQ(out.substr(0, *n), c.got) << c.offset;
  }

  {
    std::ofstream grow(path, std::ios::binary | std::ios::app);
    grow << "more";
  }
  // The file has grown by four bytes, yet size() stays 10, because it is the size recorded at
  // opening.
  EXPECT_EQ(file.size(), 10u);
}

TEST(ReadOnlyFile, RefusesADirectoryWithTheSystemError) {
  TempDir tmp;
  Result<ReadOnlyFile> file = ReadOnlyFile::open(tmp.path());
  ASSERT_FALSE(file);
  EXPECT_TRUE(file.error().os_code());
  EXPECT_NE(file.error().message().find(" (os error "), std::string::npos);
}

}  // namespace
}  // namespace talo
