/*
 * Checks the updater's log file helpers: the daily file name built from a UTC time, the retention
 * pass that deletes old log files from a directory, and two file helpers around it. The
 * LogRetention fixture supplies a directory dir_, create_in_order to make files whose creation
 * times follow list order, and errors_, whose fn() is passed as the report callback and whose
 * lines() returns what was reported. Retention counts only regular files whose names start with
 * the log prefix and, in these cases, keeps the six newest by creation time.
 */
#include "updater/src/logging/logging_files.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "common/files/file_times.hpp"
#include "tests/support/log_dir.hpp"

namespace talo_updater {
namespace {

namespace fs = std::filesystem;
using talo_test::names_in;
using talo_test::utc;

using LogRetention = talo_test::LogDirTest;

// Only the date part of the time is used, so the last microsecond of a day still maps to that day
// and a leap day is formatted like any other.
TEST(LogFiles, NameIsTheUtcDate) {
  EXPECT_EQ(log_file_name(utc(2026, 3, 1)), "talo-updater.log.2026-03-01");
  EXPECT_EQ(log_file_name(utc(2026, 3, 1, 23, 59, 59, 999999)), "talo-updater.log.2026-03-01");
  EXPECT_EQ(log_file_name(utc(2024, 2, 29, 12)), "talo-updater.log.2024-02-29");
  EXPECT_EQ(log_file_name(utc(2027, 1, 1)), "talo-updater.log.2027-01-01");
}

TEST_F(LogRetention, CountsOnlyRegularFilesWithThePrefix) {
  // Oldest first: the foreign file is older than every log file, the directory newer.
  create_in_order({"other.log", "talo-updater.log.bak", "talo-updater.log.2026-01-01",
                   "talo-updater.log.2026-01-02", "talo-updater.log.2026-01-03",
                   "talo-updater.log.2026-01-04", "talo-updater.log.2026-01-05",
                   "talo-updater.log.2026-01-06"});
  // A directory whose name has the prefix must neither count as a log file nor be removed along
  // with its contents.
  fs::create_directory(dir_ / "talo-updater.log.old");
  std::ofstream(dir_ / "talo-updater.log.old" / "inside", std::ios::binary).close();

  // Seven entries qualify here (the .bak file and six dated ones), so the oldest, the .bak file,
  // is the one removed, leaving six.
  apply_log_retention(dir_, errors_.fn());

  EXPECT_EQ(names_in(dir_),
            (std::set<std::string>{"other.log", "talo-updater.log.old",
                                   "talo-updater.log.2026-01-01", "talo-updater.log.2026-01-02",
                                   "talo-updater.log.2026-01-03", "talo-updater.log.2026-01-04",
                                   "talo-updater.log.2026-01-05", "talo-updater.log.2026-01-06"}));
  EXPECT_TRUE(fs::exists(dir_ / "talo-updater.log.old" / "inside"));
  EXPECT_TRUE(errors_.lines().empty());

  // Six log files are fewer than seven: nothing more goes.
  apply_log_retention(dir_, errors_.fn());
  // The second pass finds exactly six log files and removes none, so all eight entries remain.
  EXPECT_EQ(names_in(dir_).size(), 8u);
}

TEST_F(LogRetention, IgnoresLinksAndNamesThatAreNotText) {
  create_in_order({"talo-updater.log.2026-01-01", "talo-updater.log.2026-01-02",
                   "talo-updater.log.2026-01-03", "talo-updater.log.2026-01-04",
                   "talo-updater.log.2026-01-05", "talo-updater.log.2026-01-06"});
  std::error_code ec;
  // Making a link can fail where the rights are lacking, so the failure is recorded and the link
  // checks are skipped instead of failing the test.
  fs::create_symlink(dir_ / "talo-updater.log.2026-01-01", dir_ / "talo-updater.log.link", ec);
  bool have_link = !ec;
  fs::path not_text;
  // Narrow and wide path encodings need different ways to build a name that cannot be read as
  // text.
  if constexpr (sizeof(fs::path::value_type) == 1) {
    not_text = dir_ / fs::path(std::string("talo-updater.log.\xff\xfe"));
  } else {
    not_text = dir_ / fs::path(std::wstring(L"talo-updater.log.") + wchar_t(0xd800));
  }
  std::ofstream(not_text, std::ios::binary).close();
  bool have_not_text = fs::exists(not_text);
  // The test only means something if at least one of the two extra entries exists.
  if (!have_link && !have_not_text) GTEST_SKIP() << "neither links nor such names can be made here";

  // If either extra entry were counted, the total would pass six and the oldest dated file would
  // be removed, which the next check rules out.
  apply_log_retention(dir_, errors_.fn());

  // Neither counts, so the six log files stay and the others are untouched.
  EXPECT_TRUE(fs::exists(dir_ / "talo-updater.log.2026-01-01"));
  if (have_link) {
    EXPECT_TRUE(fs::is_symlink(dir_ / "talo-updater.log.link"));
  }
  if (have_not_text) {
    EXPECT_TRUE(fs::exists(not_text));
  }
  EXPECT_TRUE(errors_.lines().empty());
}

TEST_F(LogRetention, ReportsAListingFailure) {
  // A directory that does not exist makes the listing fail, and the error goes to the callback
  // once, with the OS error code in its text.
  apply_log_retention(dir_ / "missing", errors_.fn());
  auto lines = errors_.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Error reading the log directory/files: ")) << lines[0];
  EXPECT_NE(lines[0].find("(os error "), std::string::npos) << lines[0];
}

TEST_F(LogRetention, GoesOnAfterAFailedRemoval) {
  create_in_order({"talo-updater.log.2026-01-01", "talo-updater.log.2026-01-02",
                   "talo-updater.log.2026-01-03", "talo-updater.log.2026-01-04",
                   "talo-updater.log.2026-01-05", "talo-updater.log.2026-01-06",
                   "talo-updater.log.2026-01-07", "talo-updater.log.2026-01-08"});
  {
    // Where an open file cannot be deleted (Windows), the oldest one stays.
    std::ifstream held(dir_ / "talo-updater.log.2026-01-01", std::ios::binary);
    // Eight files against a keep of six make 01 and 02 the removal candidates; the held stream
    // closes when the block ends.
    apply_log_retention(dir_, errors_.fn());
  }
  // 02 going shows the pass continues after 01 fails, and 03 staying shows no extra file is taken
  // in place of one that could not be removed.
  EXPECT_FALSE(fs::exists(dir_ / "talo-updater.log.2026-01-02"));
  EXPECT_TRUE(fs::exists(dir_ / "talo-updater.log.2026-01-03"));
  auto lines = errors_.lines();
  // Where open files can be deleted, the removal succeeds and nothing is reported.
  if (fs::exists(dir_ / "talo-updater.log.2026-01-01")) {
    ASSERT_EQ(lines.size(), 1u);
    std::string path = (dir_ / "talo-updater.log.2026-01-01").string();
    EXPECT_TRUE(lines[0].starts_with(fmt::format("Failed to remove old log file {}: ", path)))
        << lines[0];
    EXPECT_NE(lines[0].find("(os error "), std::string::npos) << lines[0];
  } else {
    EXPECT_TRUE(lines.empty());
  }
}

TEST_F(LogRetention, ReadsCreationTimesOfFiles) {
  // The result holds either a time or an error; for a missing path the error message carries the
  // OS error code.
  auto missing = talo::file_creation_time(dir_ / "missing");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("(os error "), std::string::npos);

  // Taking the clock before the file exists bounds the check, and the absolute difference allows
  // for times rounded either way.
  auto before = std::chrono::system_clock::now();
  std::ofstream(dir_ / "new", std::ios::binary).close();
  auto created = talo::file_creation_time(dir_ / "new");
  ASSERT_TRUE(created) << created.error().message();
  // File systems keep coarse times; allow for that but not for a wrong epoch or unit.
  EXPECT_LT(std::chrono::abs(*created - before), std::chrono::minutes(5));
}

TEST_F(LogRetention, LinkCheckSeesTheEntryItself) {
  std::ofstream(dir_ / "file", std::ios::binary).close();
  // Plain files and directories both read as not links, while a missing path yields the error text
  // instead.
  EXPECT_EQ(talo_test::link_state(dir_ / "file"), "no link");
  EXPECT_EQ(talo_test::link_state(dir_), "no link");
  EXPECT_NE(talo_test::link_state(dir_ / "missing").find("(os error "), std::string::npos);

  std::error_code ec;
  fs::create_symlink(dir_ / "file", dir_ / "link", ec);
  if (ec) GTEST_SKIP() << "no link can be made here: " << ec.message();
  EXPECT_EQ(talo_test::link_state(dir_ / "link"), "link");
  // With its target gone the link still reads as a link, so the check looks at the entry itself
  // and does not follow it.
  fs::remove(dir_ / "file");
  EXPECT_EQ(talo_test::link_state(dir_ / "link"), "link");
}

}  // namespace
}  // namespace talo_updater
