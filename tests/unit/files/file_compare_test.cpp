/*
 * Checks same_file_contents on pairs of files written into a temporary directory, covering empty,
 * unequal-length and long files. Any missing file counts as unequal.
 */
#include "common/files/file_compare.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace talo {
namespace {

namespace fs = std::filesystem;

TEST(FileCompare, SameContentsByEveryByte) {
  talo_test::TempDir dir;
  // Longer than one piece, so that a difference in a later piece shows.
  const std::string big(200'000, 'a');
  std::string late_difference = big;
  // Both files are 200,000 bytes long and match up to offset 150,000, so only a comparison that
  // reads past that point can tell them apart.
  late_difference[150'000] = 'b';
  struct Case {
    const char* name;
    std::string first, second;
    bool same;
  };
  const Case cases[] = {
      {"both empty", "", "", true},
      {"equal", "bytes", "bytes", true},
      {"equal and long", big, big, true},
      {"other length", "bytes", "byte", false},
      {"other byte", "bytes", "bytez", false},
      {"differs in a later piece", big, late_difference, false},
  };
  for (const Case& c : cases) {
    talo_test::write_file(dir / "a", c.first);
    talo_test::write_file(dir / "b", c.second);
    EXPECT_EQ(same_file_contents(dir / "a", dir / "b"), c.same) << c.name;
  }
  EXPECT_FALSE(same_file_contents(dir / "a", dir / "missing"));
  // Two identical paths still compare unequal when the file is missing, so false also stands for a
  // comparison that could not be made.
  EXPECT_FALSE(same_file_contents(dir / "missing", dir / "missing"));
}

}  // namespace
}  // namespace talo
