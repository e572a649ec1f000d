// The log writer against a file that refuses writes, and the log retention against Windows
// links. Windows refuses a write into a range that another handle has locked; Wine 8 does
// not, but refuses one at the largest size that the host's file system allows a file, so
// there the writer's file is grown to that size (sparse: none of it is stored). Wine 8 makes
// no link through the Windows interfaces (CreateSymbolicLinkW reports success and creates
// nothing, junctions cannot be set, std::filesystem::create_symlink is not implemented), so
// the retention case is skipped there; Wine shows a link of the host's file system to a
// directory as a reparse point, which the case of the link check uses.
#include <gtest/gtest.h>
#include <windows.h>
#include <winioctl.h>

#include <cstdint>
#include <filesystem>
#include <limits>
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

// Returns whether the system refuses a write of one byte at the end of `path` through a handle
// of its own; a write that it takes adds the byte.
bool refuses_an_append(const fs::path& path) {
  talo::win::unique_file probe(CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!probe) {
    ADD_FAILURE() << "the file cannot be opened to append: " << GetLastError();
    return false;
  }
  DWORD written = 0;
  return !WriteFile(probe.get(), "x", 1, &written, nullptr);
}

// Sets the end of `file` at the largest size that its file system accepts.
void grow_to_the_largest_size(HANDLE file) {
  const auto end_at = [file](LONGLONG size) {
    FILE_END_OF_FILE_INFO info{};
    info.EndOfFile.QuadPart = size;
    return SetFileInformationByHandle(file, FileEndOfFileInfo, &info, sizeof info) != 0;
  };
  LONGLONG accepted = 0;
  LONGLONG refused = std::numeric_limits<LONGLONG>::max();
  if (end_at(refused)) return;
  while (refused - accepted > 1) {
    const LONGLONG size = accepted + (refused - accepted) / 2;
    (end_at(size) ? accepted : refused) = size;
  }
  EXPECT_TRUE(end_at(accepted)) << GetLastError();
}

// A line whose file the system refuses to write, as it would on a full disk, is dropped
// without a report, and the writer goes on with the lines after it in the next day's file.
// The file is locked whole by another handle, and where that does not keep writes out (Wine),
// grown to the largest size of its file system.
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
  if (!refuses_an_append(day)) {
    ASSERT_TRUE(UnlockFileEx(file.get(), 0, MAXDWORD, MAXDWORD, &from_start)) << GetLastError();
    DWORD returned = 0;
    ASSERT_TRUE(
        DeviceIoControl(file.get(), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr))
        << GetLastError();
    grow_to_the_largest_size(file.get());
    // The file system may take a few bytes after the largest end it sets.
    for (int taken = 0; !refuses_an_append(day); ++taken) {
      ASSERT_LT(taken, 8) << "the file at the largest size takes every write";
    }
  }
  const std::uintmax_t refused_at = fs::file_size(day);

  EXPECT_EQ(talo_test::log_a_line_on_each_day(dir_, errors_.fn()),
            std::vector<std::string>{"2026-03-01T12:00:00.000000Z  INFO kept"});
  EXPECT_EQ(fs::file_size(day), refused_at) << "the refusing file took nothing";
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
