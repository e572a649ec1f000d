/*
 * Checks copy_file_replacing, which copies one file's bytes to another path, creating or
 * overwriting the destination. On failure it returns a one-link error that carries the OS code and
 * leaves the other files as they were.
 */
#include "common/files/file_copy.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace talo {
namespace {

namespace fs = std::filesystem;
using talo_test::read_file;
using talo_test::write_file;

TEST(FileCopy, CreatesOrReplacesTheDestination) {
  talo_test::TempDir dir;
  const fs::path from = dir.path() / "from.bin";
  const fs::path to = dir.path() / "to.bin";
  std::string bytes(300'000, '\0');
  // Because 7 and 256 share no factor, i * 7 cycles through all 256 byte values, zero included, so
  // a copy that stops at a zero byte or alters any byte value would show.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  write_file(from, bytes);

  ASSERT_TRUE(copy_file_replacing(from, to).has_value());
  EXPECT_EQ(read_file(to), bytes);

  // A longer file at the destination is replaced whole.
  write_file(to, std::string(400'000, 'x'));
  write_file(from, "short");
  auto replaced = copy_file_replacing(from, to);
  ASSERT_TRUE(replaced.has_value()) << format_chain(replaced.error());
  EXPECT_EQ(read_file(to), "short");
  EXPECT_EQ(read_file(from), "short");
}

TEST(FileCopy, FailsWithTheSystemsError) {
  talo_test::TempDir dir;
  write_file(dir.path() / "file", "x");
  fs::create_directories(dir.path() / "dir");
  struct Case {
    std::string name;
    fs::path from;
    fs::path to;
  } cases[] = {
      {"missing source", dir.path() / "missing", dir.path() / "to"},
      {"source is a directory", dir.path() / "dir", dir.path() / "to"},
      {"destination is a directory", dir.path() / "file", dir.path() / "dir"},
      {"destination's directory is missing", dir.path() / "file", dir.path() / "no" / "to"},
  };
  for (const auto& c : cases) {
    auto copied = copy_file_replacing(c.from, c.to);
    ASSERT_FALSE(copied.has_value()) << c.name;
    EXPECT_TRUE(copied.error().os_code().has_value()) << c.name;
    // A chain size of 1 means the system's error comes back bare, with no context layer added.
    EXPECT_EQ(copied.error().chain().size(), 1u) << c.name;
  }
  // None of the four failures may leave a partial "to" file behind or change the source.
  EXPECT_FALSE(fs::exists(dir.path() / "to"));
  EXPECT_EQ(read_file(dir.path() / "file"), "x");
}

}  // namespace
}  // namespace talo
