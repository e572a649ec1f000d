// The log retention against Windows links. Wine 8 makes no link through the Windows
// interfaces (CreateSymbolicLinkW reports success and creates nothing, junctions cannot be
// set, std::filesystem::create_symlink is not implemented), so the retention case is skipped
// there; Wine shows a link of the host's file system to a directory as a reparse point, which
// the case of the link check uses.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>

#include "tests/support/log_dir.hpp"
#include "updater/src/logging_files.hpp"

namespace talo_updater {
namespace {

namespace fs = std::filesystem;

using LogRetentionWin = talo_test::LogDirTest;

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
