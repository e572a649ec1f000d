/*
 * Checks the directory helpers against real temporary directories. create_dirs builds a nested
 * path and reports the system's error when a file blocks the way. for_each_entry walks a directory
 * and ends early in two ways: with the visitor's error, or with success when a visitor returning
 * Listing values asks to stop. Each test makes its own TempDir, so the tests share no state.
 */
#include "common/files/directories.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace talo {
namespace {

namespace fs = std::filesystem;

TEST(Directories, CreateDirsMakesEveryMissingParentAndAcceptsAnExistingDirectory) {
  talo_test::TempDir dir;
  const fs::path nested = dir / "a" / "b" / "c";
  ASSERT_TRUE(create_dirs(nested));
  EXPECT_TRUE(fs::is_directory(nested));
  // A second call on a path that already exists must also succeed, so callers may call create_dirs
  // without checking first.
  EXPECT_TRUE(create_dirs(nested));
}

TEST(Directories, CreateDirsFailsWithTheSystemsErrorWhereAFileStandsInTheWay) {
  talo_test::TempDir dir;
  talo_test::write_file(dir / "file", "x");
  auto made = create_dirs(dir / "file" / "below");
  // The path runs through a regular file, so creation fails, and the error keeps the OS code
  // rather than only a message.
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().os_code().has_value()) << made.error().message();
}

TEST(Directories, ForEachEntryVisitsEveryEntryAndPassesTheVisitorsFailureUp) {
  talo_test::TempDir dir;
  for (const char* name : {"one", "two", "three"}) talo_test::write_file(dir / name, name);

  std::set<std::string> seen;
  auto all = for_each_entry(dir.path(), [&](const fs::directory_entry& entry) -> Result<> {
    seen.insert(entry.path().filename().string());
    return {};
  });
  ASSERT_TRUE(all);
  EXPECT_EQ(seen, (std::set<std::string>{"one", "two", "three"}));

  int visits = 0;
  auto failed = for_each_entry(dir.path(), [&](const fs::directory_entry&) -> Result<> {
    ++visits;
    return fail("refused");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "refused");
  // The visitor fails on its first entry and is called only once, so a failure ends the walk at
  // once.
  EXPECT_EQ(visits, 1);
}

TEST(Directories, ForEachEntryEndsWithSuccessWhenTheVisitorStops) {
  talo_test::TempDir dir;
  for (const char* name : {"one", "two", "three"}) talo_test::write_file(dir / name, name);
  int visits = 0;
  auto stopped = for_each_entry(dir.path(), [&](const fs::directory_entry&) -> Result<Listing> {
    ++visits;
    return visits == 2 ? Listing::stop : Listing::next;
  });
  EXPECT_TRUE(stopped);
  EXPECT_EQ(visits, 2);
}

TEST(Directories, ForEachEntryFailsWhenTheDirectoryCannotBeListed) {
  talo_test::TempDir dir;
  auto listed =
      for_each_entry(dir / "missing", [](const fs::directory_entry&) -> Result<> { return {}; });
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().os_code().has_value());
}

}  // namespace
}  // namespace talo
