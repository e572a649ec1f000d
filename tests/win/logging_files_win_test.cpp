// The log writer against a file that refuses writes, and the log retention against Windows
// links. Windows refuses a write into a range that another handle has locked; Wine 8 does
// not, so the writer's case is skipped there (the portable suite fails writes through a link
// to the full device instead). Wine 8 makes no link through the Windows interfaces
// (CreateSymbolicLinkW reports success and creates nothing, junctions cannot be set,
// std::filesystem::create_symlink is not implemented), so the retention case is skipped
// there too; Wine shows a link of the host's file system to a directory as a reparse point,
// which the case of the link check uses.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>

#include "common/win/handle_win.hpp"
#include "tests/support/failed_log_write.hpp"
#include "tests/support/log_dir.hpp"
#include "updater/src/logging/logging_files.hpp"

namespace talo_updater {
namespace {

namespace fs = std::filesystem;

using LogRetentionWin = talo_test::LogDirTest;
using LogWriterWin = talo_test::LogDirTest;

// A line whose file another handle has locked whole, so that the system refuses the write as
// it would on a full disk, is dropped without a report, and the writer goes on with the lines
// after it in the next day's file.
TEST_F(LogWriterWin, ALineThatCannotBeWrittenIsDroppedAndLoggingGoesOn) {
  const fs::path day = dir_ / talo_test::kUnwritableDayFile;
  talo::win::unique_file file(CreateFileW(day.c_str(), GENERIC_READ | GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(file) << GetLastError();
  OVERLAPPED from_start{};
  ASSERT_TRUE(LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                         MAXDWORD, MAXDWORD, &from_start))
      << GetLastError();
  {
    talo::win::unique_file probe(CreateFileW(day.c_str(), FILE_APPEND_DATA,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(probe) << GetLastError();
    DWORD written = 0;
    if (WriteFile(probe.get(), "x", 1, &written, nullptr)) {
      GTEST_SKIP() << "this system writes into a range that another handle has locked";
    }
  }

  EXPECT_EQ(talo_test::log_a_line_on_each_day(dir_, errors_.fn()),
            std::vector<std::string>{"2026-03-01T12:00:00.000000Z  INFO kept"});
  EXPECT_EQ(fs::file_size(day), 0u) << "the locked file took nothing";
  EXPECT_TRUE(errors_.lines().empty());
}

// Makes `link` a symbolic link to the file `target`, as Windows allows without privileges in
// developer mode; returns whether the link leads to the target afterwards.
bool make_file_link(const fs::path& target, const fs::path& link) {
  if (!CreateSymbolicLinkW(link.c_str(), target.c_str(),
                           SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    return false;
  }
  std::error_code ec;
  return fs::exists(link, ec);
}

TEST_F(LogRetentionWin, IgnoresLinksToLogFiles) {
  create_in_order({"talo-updater.log.2026-01-01", "talo-updater.log.2026-01-02",
                   "talo-updater.log.2026-01-03", "talo-updater.log.2026-01-04",
                   "talo-updater.log.2026-01-05", "talo-updater.log.2026-01-06"});
  fs::path link = dir_ / "talo-updater.log.link";
  if (!make_file_link(dir_ / "talo-updater.log.2026-01-01", link)) {
    GTEST_SKIP() << "no symbolic link can be made here";
  }

  apply_log_retention(dir_, errors_.fn());

  // The link does not count, so the six log files stay, and the link with them.
  EXPECT_EQ(talo_test::names_in(dir_).size(), 7u);
  EXPECT_EQ(talo_test::link_state(link), "link");
  EXPECT_TRUE(errors_.lines().empty());
}

TEST(LinkCheckWin, SeesReparsePoints) {
  // Under Wine the Z: drive is the host's root, where /bin links to usr/bin on Debian.
  if (GetFileAttributesW(L"Z:\\usr\\bin") == INVALID_FILE_ATTRIBUTES) {
    GTEST_SKIP() << "no Wine host drive here";
  }
  EXPECT_EQ(talo_test::link_state(L"Z:\\bin"), "link");
  EXPECT_EQ(talo_test::link_state(L"Z:\\usr\\bin"), "no link");
}

}  // namespace
}  // namespace talo_updater
