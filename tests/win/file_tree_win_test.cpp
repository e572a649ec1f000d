// The tree removal and copy, and their callers, against Windows' links to directories: a
// junction, a symbolic link and, under Wine, a link of the host's file system (see
// directory_links.hpp for what Wine makes). A link is never descended into, and what it points
// to keeps its contents.
//
// Wine's RemoveDirectoryW follows a host link: it refuses one to a directory that is not empty
// with ERROR_DIR_NOT_EMPTY, so there the removal of such a link fails (and what it points to
// stays); on Windows the link itself goes.
#include <gtest/gtest.h>
#include <windows.h>

#include <asio/thread_pool.hpp>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/files/file_tree.hpp"
#include "common/log.hpp"
#include "tests/support/capturing_sink.hpp"
#include "tests/support/file_tree.hpp"
#include "tests/support/helper_harness.hpp"
#include "tests/support/run_task.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/win/support/directory_links.hpp"
#include "update-helper/src/installation.hpp"
#include "updater/src/update/staging_area.hpp"
#include "updater/src/update/updater_record.hpp"

namespace talo {
namespace {

namespace fs = std::filesystem;
using talo_test::FileTree;
using talo_test::LinkKind;
using talo_test::make_tree;
using talo_test::read_tree;

class FileTreeWin : public ::testing::TestWithParam<LinkKind> {
 protected:
  void SetUp() override {
    make_tree(outside, kOutside);
    const std::string why = talo_test::make_directory_link(GetParam(), outside, tmp / "probe");
    if (!why.empty()) GTEST_SKIP() << "no such link here: " << why;
    made_links = true;
  }
  // Removes the links before the temporary directory goes, which would follow them.
  void TearDown() override {
    if (!made_links) return;
    if (GetParam() == LinkKind::host) {
      EXPECT_TRUE(talo_test::remove_host_tree(tmp.path()));
    } else {
      EXPECT_TRUE(remove_tree(tmp.path()));
    }
  }

  // Makes `link` a link to `target`, of the kind of the test.
  void link(const fs::path& target, const fs::path& link) {
    ASSERT_EQ(talo_test::make_directory_link(GetParam(), target, link), "");
  }
  // Expects what `outside` held to be there still (under Wine a copy through a link that
  // could not be removed may add to it).
  void expect_outside_kept() {
    FileTree now = read_tree(outside);
    for (const auto& [name, contents] : kOutsideRead) {
      EXPECT_EQ(now[name], contents) << name;
    }
  }
  // Expects the removal of a link to a directory that is not empty to have succeeded, or
  // under Wine to have failed with ERROR_DIR_NOT_EMPTY.
  void expect_link_removal(const Result<>& removed, const fs::path& link) {
    if (GetParam() == LinkKind::host) {
      ASSERT_FALSE(removed);
      EXPECT_EQ(removed.error().os_code(), ERROR_DIR_NOT_EMPTY) << removed.error().message();
    } else {
      ASSERT_TRUE(removed) << removed.error().message();
      EXPECT_EQ(GetFileAttributesW(link.c_str()), INVALID_FILE_ATTRIBUTES);
    }
  }

  const FileTree kOutside{{"keep.txt", "K"}, {"sub/deep.txt", "D"}};
  const FileTree kOutsideRead{{"keep.txt", "K"}, {"sub/", ""}, {"sub/deep.txt", "D"}};
  talo_test::TempDir tmp;
  const fs::path outside = tmp / "outside";
  bool made_links = false;
};

TEST_P(FileTreeWin, CopyNeverDescendsIntoALink) {
  const fs::path tree = tmp / "tree";
  make_tree(tree, {{"files/a.txt", "A"}});
  ASSERT_NO_FATAL_FAILURE(link(outside, tree / "to-outside"));
  ASSERT_NO_FATAL_FAILURE(link(tree / "files", tree / "files" / "to-parent"));
  std::set<fs::path> links;
  auto copied = copy_tree(tree, tmp / "target",
                          {.on_link = [&](const fs::path& link) { links.insert(link); }});
  ASSERT_TRUE(copied) << format_chain(copied.error());
  EXPECT_EQ(read_tree(tmp / "target"), (FileTree{{"files/", ""}, {"files/a.txt", "A"}}));
  EXPECT_EQ(links, (std::set<fs::path>{tree / "to-outside", tree / "files" / "to-parent"}));
  EXPECT_EQ(read_tree(outside), kOutsideRead);
}

TEST_P(FileTreeWin, RemovalLeavesWhatALinkPointsTo) {
  const fs::path tree = tmp / "tree";
  make_tree(tree, {{"files/a.txt", "A"}});
  ASSERT_NO_FATAL_FAILURE(link(outside, tree / "files" / "to-outside"));
  auto removed = remove_tree(tree);
  expect_link_removal(removed, tree / "files" / "to-outside");
  if (removed) {
    EXPECT_FALSE(fs::exists(tree));
  }
  EXPECT_EQ(read_tree(outside), kOutsideRead);

  // A link to its own parent is not descended into either.
  make_tree(tree, {{"files/a.txt", "A"}});
  ASSERT_NO_FATAL_FAILURE(link(tree / "files", tree / "files" / "to-parent"));
  auto loop = remove_tree(tree);
  expect_link_removal(loop, tree / "files" / "to-parent");
}

TEST_P(FileTreeWin, TheStagingCleanUpRemovesALinkNamedLikeAnOldVersionAsALink) {
  const fs::path updates = tmp / "updates";
  for (const char* name : {"0.4.19", "0.4.20", "0.4.21"}) {
    make_tree(updates, {{std::string(name) + "/extracted/bin/talo-agent.exe", "MZ"}});
  }
  ASSERT_NO_FATAL_FAILURE(link(outside, updates / "0.4.18"));
  talo_test::CapturingSink sink;
  ASSERT_TRUE(log::install_sink(&sink));
  asio::thread_pool pool(1);
  talo_test::run_task(talo_updater::cleanup_old_staging(tmp.path(), pool.get_executor()));
  log::remove_sink(&sink);

  std::vector<std::string> messages;
  for (const auto& e : sink.events()) messages.push_back(e.message + " " + e.fields.at(0).second);
  std::vector<std::string> expected{"Cleaning up old staging directory 0.4.18",
                                    "Cleaning up old staging directory 0.4.19"};
  if (GetParam() == LinkKind::host) {
    expected.insert(expected.begin() + 1, "Failed to remove old staging dir 0.4.18");
  }
  EXPECT_EQ(messages, expected);
  EXPECT_FALSE(fs::exists(updates / "0.4.19"));
  EXPECT_EQ(read_tree(outside), kOutsideRead);
}

TEST_P(FileTreeWin, TheRestoresAndTheHelpersBackupReplaceALinkedTreeAlone) {
  const fs::path backup = tmp / "data" / "updates" / "backup";
  make_tree(backup, {{"python/x.py", "P1"}});
  const FileTree restored{{"python/", ""}, {"python/x.py", "P1"}};

  // The updater's restore from its backup.
  const fs::path install = tmp / "install";
  fs::create_directories(install);
  ASSERT_NO_FATAL_FAILURE(link(outside, install / "python"));
  asio::thread_pool pool(1);
  auto updater_restore =
      talo_test::run_task(talo_updater::rollback_from_backup(install, backup, pool.get_executor()));
  ASSERT_TRUE(updater_restore) << format_chain(updater_restore.error());
  expect_outside_kept();
  if (GetParam() != LinkKind::host) {
    EXPECT_EQ(read_tree(install), restored);
  }

  // The helper's roll-back.
  const fs::path helper_install = tmp / "helper-install";
  fs::create_directories(helper_install);
  ASSERT_NO_FATAL_FAILURE(link(outside, helper_install / "python"));
  talo_test::HelperHarness h;
  ASSERT_TRUE(talo_helper::rollback(h.system, backup, helper_install, h.log));
  expect_outside_kept();
  if (GetParam() != LinkKind::host) {
    EXPECT_EQ(read_tree(helper_install), restored);
  }

  // The helper's removal of the old backup before it takes a new one.
  ASSERT_NO_FATAL_FAILURE(link(outside, backup / "linked"));
  fs::create_directories(tmp / "empty-install");
  auto backed_up = talo_helper::backup_install_dir(tmp / "empty-install", backup, h.log);
  expect_link_removal(backed_up, backup / "linked");
  expect_outside_kept();
}

INSTANTIATE_TEST_SUITE_P(Links, FileTreeWin,
                         ::testing::Values(LinkKind::junction, LinkKind::symbolic, LinkKind::host),
                         [](const auto& info) { return talo_test::link_kind_name(info.param); });

}  // namespace
}  // namespace talo
