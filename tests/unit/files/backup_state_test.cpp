#include "common/files/backup_state.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_dir.hpp"

namespace talo {
namespace {

namespace fs = std::filesystem;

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

}  // namespace
}  // namespace talo
