#include "common/files/backup_state.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/support/file_tree.hpp"
#include "tests/support/temp_dir.hpp"

namespace talo {
namespace {

namespace fs = std::filesystem;
using talo_test::listing_order;
using talo_test::listing_position;

const std::string kMarker(kRestoreFailedMarker);

TEST(BackupState, KeptFromTheMarkUntilItIsReleased) {
  talo_test::TempDir dir;
  const fs::path backup = dir.path() / "backup";
  fs::create_directories(backup);
  EXPECT_FALSE(backup_is_kept(backup));
  EXPECT_TRUE(release_backup(backup).has_value()) << "no marker is success";

  ASSERT_TRUE(mark_backup_kept(backup, "Access is denied. (os error 5)").has_value());
  EXPECT_TRUE(backup_is_kept(backup));
  EXPECT_NE(talo_test::read_file(backup / "restore-failed.txt").find("Access is denied"),
            std::string::npos);

  ASSERT_TRUE(release_backup(backup).has_value());
  EXPECT_FALSE(backup_is_kept(backup));
  EXPECT_FALSE(fs::exists(backup / "restore-failed.txt"));
}

TEST(BackupState, MissingBackupIsNotKeptAndCannotBeMarked) {
  talo_test::TempDir dir;
  EXPECT_FALSE(backup_is_kept(dir.path() / "none"));
  EXPECT_FALSE(mark_backup_kept(dir.path() / "none", "x").has_value());
}

TEST(BackupState, OnlyTheMarkerIsTheMarker) {
  EXPECT_TRUE(is_backup_marker("restore-failed.txt"));
  EXPECT_FALSE(is_backup_marker("talo-agent.exe"));
  EXPECT_FALSE(is_backup_marker("python"));
}

// --- restore_backup -------------------------------------------------------------------------

// A backup of three files and at least two directories, the first of which the system lists
// before the last file (the listing's order is the file system's, sorted or not), and
// callbacks that record each call as "file <name>" or "directory <name>" and fail for the
// names in `failures`, each with an error of its own.
class RestoreBackup : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(backup);
    for (const char* name : {"z.exe", "y.dll", "x.txt"}) {
      talo_test::write_file(backup / name, std::string("old ") + name);
    }
    fs::create_directories(backup / "python" / "lib");
    talo_test::write_file(backup / "python" / "lib" / "p.py", "old p");
    const std::vector<std::string> made = talo_test::make_listed_before(
        backup, last_file(), "0-tree", [this](const std::string& name) {
          fs::create_directories(backup / name);
          talo_test::write_file(backup / name / "inside.txt", "old inside");
        });
    ASSERT_LT(listing_position(backup, made.back()), listing_position(backup, last_file()))
        << "a directory listed before a file: " << testing::PrintToString(listing_order(backup));
  }

  Result<> restore() {
    const auto recorder = [this](std::string kind) {
      return [this, kind](const fs::path& source) -> Result<> {
        EXPECT_EQ(source.parent_path(), backup) << source;
        const std::u8string name_u8 = source.filename().u8string();
        const std::string name(name_u8.begin(), name_u8.end());
        calls.push_back(kind + " " + name);
        if (failures.contains(name)) return fail(refusal(name));
        return {};
      };
    };
    return restore_backup(backup, {.file = recorder("file"),
                                   .directory = recorder("directory"),
                                   .mark_failed = [this](const Error& error) {
                                     mark_errors.push_back(format_chain(error));
                                   }});
  }

  // The error that the callbacks give for `name`: a chain of two, its own words in both.
  static Error refusal(const std::string& name) {
    return Error(fmt::format("{} is held open", name))
        .context(fmt::format("Failed to restore {}", name));
  }

  // The entries of the backup other than the marker, each group in listing order.
  std::vector<std::string> listed(bool directories) const {
    std::vector<std::string> names;
    for (const std::string& name : listing_order(backup)) {
      if (name != kMarker && fs::is_directory(backup / name) == directories) {
        names.push_back(name);
      }
    }
    return names;
  }
  std::string last_file() const { return listed(false).back(); }

  // The calls in the order that restore_backup owes: every file, then every directory.
  std::vector<std::string> calls_owed() const {
    std::vector<std::string> owed;
    for (const std::string& name : listed(false)) owed.push_back("file " + name);
    for (const std::string& name : listed(true)) owed.push_back("directory " + name);
    return owed;
  }

  std::string marker_text() const { return talo_test::read_file_or_empty(backup / kMarker); }

  talo_test::TempDir dir;
  const fs::path backup = dir / "backup";
  std::vector<std::string> calls;
  std::set<std::string> failures;
  std::vector<std::string> mark_errors;
};

// The files (the executables) go back before any directory, whatever the listing puts first;
// the marker is none of them; a restore that succeeds releases the backup.
TEST_F(RestoreBackup, RestoresEveryFileBeforeAnyDirectoryAndReleasesTheBackup) {
  ASSERT_TRUE(mark_backup_kept(backup, "an earlier restore failed").has_value());

  auto result = restore();
  ASSERT_TRUE(result.has_value()) << format_chain(result.error());
  EXPECT_EQ(calls, calls_owed()) << "listed: " << testing::PrintToString(listing_order(backup));
  EXPECT_FALSE(backup_is_kept(backup));
  EXPECT_FALSE(fs::exists(backup / kMarker));
  EXPECT_TRUE(mark_errors.empty());
}

// An entry that fails does not stop the others; the error returned is that of the first entry
// to fail in the restore's order (the files in listing order, then the directories), and the
// marker, written over an earlier one, holds its whole chain.
TEST_F(RestoreBackup, GoesOnPastFailuresAndReturnsTheFirstErrorInItsOrder) {
  const std::vector<std::string> files = listed(false);
  const std::vector<std::string> dirs = listed(true);
  ASSERT_GE(dirs.size(), 2u);
  const struct {
    const char* what;
    std::vector<std::string> failing;
    std::string returned;
  } cases[] = {
      {"the last file", {files.back()}, files.back()},
      {"the first and the last file", {files.front(), files.back()}, files.front()},
      {"a directory listed before the last file, and that file",
       {dirs.front(), files.back()},
       files.back()},
      {"the first and the last directory", {dirs.front(), dirs.back()}, dirs.front()},
      {"every entry", {files.back(), dirs.back(), dirs.front(), files.front()}, files.front()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    calls.clear();
    failures.clear();
    for (const std::string& name : c.failing) failures.insert(name);
    ASSERT_TRUE(mark_backup_kept(backup, "an earlier restore failed").has_value());

    auto result = restore();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(format_chain(result.error()), format_chain(refusal(c.returned)));
    EXPECT_EQ(calls, calls_owed());
    EXPECT_TRUE(backup_is_kept(backup));
    EXPECT_NE(marker_text().find(format_chain(refusal(c.returned))), std::string::npos)
        << marker_text();
    EXPECT_EQ(marker_text().find("an earlier restore failed"), std::string::npos) << marker_text();
    EXPECT_TRUE(mark_errors.empty()) << testing::PrintToString(mark_errors);
  }
}

// A marker that cannot be written (a directory of its name) is told to mark_failed and the
// restore's own error is returned; the directory is no entry of the backup either, and a
// restore that succeeds, unable to remove it, succeeds all the same.
TEST_F(RestoreBackup, AMarkThatCannotBeWrittenIsToldAndTheRestoresErrorReturned) {
  fs::create_directories(backup / kMarker);
  talo_test::write_file(backup / kMarker / "inner", "x");
  failures.insert(last_file());

  auto result = restore();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(format_chain(result.error()), format_chain(refusal(last_file())));
  EXPECT_EQ(calls, calls_owed());
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& call) { return call.ends_with(kMarker); }),
            0);
  ASSERT_EQ(mark_errors.size(), 1u);
  EXPECT_FALSE(mark_errors[0].empty());
  EXPECT_FALSE(backup_is_kept(backup));

  calls.clear();
  failures.clear();
  mark_errors.clear();
  auto retried = restore();
  ASSERT_TRUE(retried.has_value()) << format_chain(retried.error());
  EXPECT_EQ(calls, calls_owed());
  EXPECT_TRUE(fs::is_directory(backup / kMarker));
  EXPECT_TRUE(mark_errors.empty());
}

// A backup that cannot be listed restores nothing and fails with the listing's error; there is
// no directory to mark either, which mark_failed is told.
TEST_F(RestoreBackup, ABackupThatCannotBeListedFailsWithTheListingsError) {
  fs::remove_all(backup);

  auto result = restore();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().os_code().has_value()) << format_chain(result.error());
  EXPECT_TRUE(calls.empty()) << testing::PrintToString(calls);
  EXPECT_EQ(mark_errors.size(), 1u);
  EXPECT_FALSE(fs::exists(backup));
}

}  // namespace
}  // namespace talo
