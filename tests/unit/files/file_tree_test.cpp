// The tree removal and copy against real symbolic links: a link is removed as itself and never
// descended into, wherever it points (outside the tree, at its own parent, at a file, nowhere).
#include "common/files/file_tree.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>

#include "tests/support/file_tree.hpp"
#include "tests/support/temp_dir.hpp"

namespace talo {
namespace {

namespace fs = std::filesystem;
using talo_test::FileTree;
using talo_test::make_tree;
using talo_test::read_tree;

// Returns the kind of entry at `path` by its own attributes, as the tree functions see it.
std::string kind_of(const fs::path& path) {
  auto kind = detail::entry_kind(path);
  if (!kind) return kind.error().message();
  switch (*kind) {
    case detail::EntryKind::missing:
      return "missing";
    case detail::EntryKind::link:
      return "link";
    case detail::EntryKind::directory:
      return "directory";
    case detail::EntryKind::file:
      return "file";
  }
  return "?";
}

// A tree beside a directory `outside`, and links in the tree: to `outside`, to the link's own
// parent directory, to a file of `outside` and to nothing. Skipped where no link can be made
// (MinGW's std::filesystem makes none; tests/win tries Windows' own links).
class FileTreeLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    make_tree(outside, kOutside);
    make_tree(tree, {{"files/a.txt", "A"}, {"files/deeper/b.txt", "B"}, {"empty/", ""}});
    std::error_code ec;
    fs::create_directory_symlink(outside, tree / "to-outside", ec);
    if (ec) GTEST_SKIP() << "no link can be made here: " << ec.message();
    fs::create_directory_symlink(tree / "files", tree / "files" / "to-parent");
    fs::create_symlink(outside / "keep.txt", tree / "files" / "deeper" / "to-file");
    fs::create_symlink(tmp / "nowhere", tree / "to-nothing");
  }

  const FileTree kOutside{{"keep.txt", "K"}, {"sub/deep.txt", "D"}};
  const FileTree kOutsideRead{{"keep.txt", "K"}, {"sub/", ""}, {"sub/deep.txt", "D"}};
  // What the tree holds besides its links, as read_tree gives it.
  const FileTree kTreeRead{{"empty/", ""},
                           {"files/", ""},
                           {"files/a.txt", "A"},
                           {"files/deeper/", ""},
                           {"files/deeper/b.txt", "B"}};
  talo_test::TempDir tmp;
  const fs::path outside = tmp / "outside";
  const fs::path tree = tmp / "tree";
};

TEST_F(FileTreeLinks, EntriesAreTakenByTheirOwnAttributes) {
  EXPECT_EQ(kind_of(tree / "to-outside"), "link");
  EXPECT_EQ(kind_of(tree / "files" / "to-parent"), "link");
  EXPECT_EQ(kind_of(tree / "files" / "deeper" / "to-file"), "link");
  EXPECT_EQ(kind_of(tree / "to-nothing"), "link");
  EXPECT_EQ(kind_of(tree / "files"), "directory");
  EXPECT_EQ(kind_of(tree / "files" / "a.txt"), "file");
  EXPECT_EQ(kind_of(tree / "missing"), "missing");
  EXPECT_EQ(kind_of(tree / "files" / "a.txt" / "below-a-file"), "missing");
}

TEST_F(FileTreeLinks, RemovalTakesEachLinkAsItselfAndLeavesItsTarget) {
  ASSERT_TRUE(remove_tree(tree));
  EXPECT_EQ(kind_of(tree), "missing");
  EXPECT_EQ(read_tree(outside), kOutsideRead);
}

TEST_F(FileTreeLinks, RemovalOfALinkRemovesTheLinkAlone) {
  // A link named like a directory to remove (a staging directory, a tree to restore).
  const fs::path link = tmp / "0.4.20";
  fs::create_directory_symlink(outside, link);
  ASSERT_TRUE(remove_tree(link));
  EXPECT_EQ(kind_of(link), "missing");
  EXPECT_EQ(read_tree(outside), kOutsideRead);

  ASSERT_TRUE(remove_tree(tree / "files" / "deeper" / "to-file"));
  ASSERT_TRUE(remove_tree(tree / "to-nothing"));
  EXPECT_EQ(kind_of(tree / "files" / "deeper" / "to-file"), "missing");
  EXPECT_EQ(kind_of(tree / "to-nothing"), "missing");
  EXPECT_EQ(read_tree(outside), kOutsideRead);
}

TEST_F(FileTreeLinks, RemovalOfNothingSucceedsAndOfAFileRemovesIt) {
  EXPECT_TRUE(remove_tree(tmp / "missing"));
  EXPECT_TRUE(remove_tree(tree / "files" / "a.txt"));
  EXPECT_EQ(kind_of(tree / "files" / "a.txt"), "missing");
  EXPECT_EQ(kind_of(tree / "files" / "deeper" / "b.txt"), "file");
}

TEST_F(FileTreeLinks, CopyNeverDescendsIntoALinkAndReportsEach) {
  make_tree(tmp / "target", {{"files/a.txt", "old A"}, {"mine.txt", "M"}});
  std::set<fs::path> links;
  auto copied = copy_tree(tree, tmp / "target",
                          {.on_link = [&](const fs::path& link) { links.insert(link); }});
  ASSERT_TRUE(copied) << format_chain(copied.error());
  FileTree expected = kTreeRead;
  expected["mine.txt"] = "M";
  EXPECT_EQ(read_tree(tmp / "target"), expected);
  EXPECT_EQ(links,
            (std::set<fs::path>{tree / "to-outside", tree / "files" / "to-parent",
                                tree / "files" / "deeper" / "to-file", tree / "to-nothing"}));
  EXPECT_EQ(read_tree(outside), kOutsideRead);
  EXPECT_EQ(kind_of(tree / "to-outside"), "link");
}

TEST_F(FileTreeLinks, CopyLeavesOutTheFilesItIsToldTo) {
  make_tree(tree, {{"files/skip.me", "S"}, {"skip.me/inside.txt", "I"}});
  auto copied = copy_tree(tree, tmp / "target",
                          {.skip_file = [](const fs::path& name) { return name == "skip.me"; }});
  ASSERT_TRUE(copied) << format_chain(copied.error());
  // A directory of that name is no file: it is copied.
  FileTree expected = kTreeRead;
  expected.insert({{"skip.me/", ""}, {"skip.me/inside.txt", "I"}});
  EXPECT_EQ(read_tree(tmp / "target"), expected);
}

TEST_F(FileTreeLinks, HoldsNoFileThatOnlyALinkLeadsTo) {
  make_tree(tmp / "only-links", {{"dir/", ""}});
  fs::create_directory_symlink(outside, tmp / "only-links" / "dir" / "to-outside");
  fs::create_symlink(outside / "keep.txt", tmp / "only-links" / "to-file");
  EXPECT_FALSE(tree_holds_file(tmp / "only-links"));
  EXPECT_TRUE(tree_holds_file(tree));
}

// Windows keeps some files as reparse points that are no links; only name surrogates are.
TEST(FileTree, OnlyNameSurrogateReparsePointsAreLinks) {
  struct Case {
    const char* name;
    std::uint32_t tag;
    bool link;
  };
  const Case cases[] = {
      {"symbolic link", 0xA000000C, true},
      {"mount point or junction", 0xA0000003, true},
      {"WSL symbolic link", 0xA000001D, true},
      {"global reparse point", 0xA0000019, true},
      {"projected file system", 0x9000001C, false},
      {"deduplicated file", 0x80000013, false},
      {"single-instance store", 0x80000007, false},
      {"cloud file", 0x9000001A, false},
      {"cloud file, first variant", 0x9000101A, false},
      {"cloud file, another variant", 0x9000A01A, false},
      {"cloud file, last variant", 0x9000F01A, false},
      {"app execution alias", 0x8000001B, false},
      {"container isolation", 0x80000018, false},
      {"container isolation, variant", 0x90001018, false},
      {"AF_UNIX socket", 0x80000023, false},
      {"hierarchical storage", 0xC0000004, false},
      {"OneDrive", 0x80000021, false},
      {"no tag could be read", 0, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::is_link_reparse_tag(c.tag), c.link) << c.name;
  }
}

TEST(FileTree, CopyFailsWithTheSystemsErrorAlone) {
  talo_test::TempDir tmp;
  auto missing = copy_tree(tmp / "missing", tmp / "target");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().os_code().has_value()) << format_chain(missing.error());
  EXPECT_EQ(missing.error().chain().size(), 1u);

  // A file where the target should be.
  make_tree(tmp.path(), {{"source/a.txt", "A"}, {"blocked", "not a directory"}});
  auto blocked = copy_tree(tmp / "source", tmp / "blocked" / "target");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().os_code().has_value()) << format_chain(blocked.error());
  EXPECT_EQ(talo_test::read_file(tmp / "blocked"), "not a directory");
}

TEST(FileTree, HoldsAFileOnlyWhereTheCopyWouldCopyOne) {
  talo_test::TempDir tmp;
  const auto skip_me = [](const fs::path& name) { return name == "skip.me"; };
  struct Case {
    const char* name;
    FileTree tree;
    bool holds;
  };
  const Case cases[] = {
      {"empty", {}, false},
      {"empty directories", {{"a/", ""}, {"a/b/", ""}}, false},
      {"only skipped files", {{"skip.me", "S"}, {"a/skip.me", "S"}}, false},
      {"a file deep down", {{"a/", ""}, {"b/c/d.txt", "D"}}, true},
      {"a file at the top", {{"x.txt", "X"}}, true},
      {"a directory named as a skipped file", {{"skip.me/inside.txt", "I"}}, true},
  };
  for (const Case& c : cases) {
    const fs::path root = tmp / c.name;
    fs::create_directories(root);
    make_tree(root, c.tree);
    EXPECT_EQ(tree_holds_file(root, {.skip_file = skip_me}), c.holds) << c.name;
  }
  EXPECT_FALSE(tree_holds_file(tmp / "missing"));
}

}  // namespace
}  // namespace talo
