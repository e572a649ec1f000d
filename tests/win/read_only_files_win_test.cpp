// Copies, renames and removals against the attributes that make Windows refuse them: a copy
// onto a read-only or hidden file, a rename onto a read-only file, the removal of a read-only
// file or directory. Wine refuses only the removal of a read-only file and keeps no read-only
// attribute of a directory; its copy onto an existing file keeps that file's attributes where
// Windows gives it the source's.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>

#include "common/files/file_copy.hpp"
#include "common/files/file_moves.hpp"
#include "common/files/file_tree.hpp"
#include "tests/support/file_tree.hpp"
#include "tests/support/temp_dir.hpp"

namespace talo {
namespace {

namespace fs = std::filesystem;
using talo_test::FileTree;
using talo_test::make_tree;
using talo_test::read_file;
using talo_test::read_tree;

constexpr DWORD kReadOnly = FILE_ATTRIBUTE_READONLY;
constexpr DWORD kHidden = FILE_ATTRIBUTE_HIDDEN;
constexpr DWORD kSystem = FILE_ATTRIBUTE_SYSTEM;

bool under_wine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Returns the attributes that a copy from a source with `source` gives a file that was there
// (with its read-only and hidden attributes cleared first).
DWORD copied_over(DWORD source) { return under_wine() ? 0 : source; }

// Returns those of the read-only, hidden and system attributes that the entry has.
DWORD marks(const fs::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  EXPECT_NE(attributes, INVALID_FILE_ATTRIBUTES) << path.string();
  return attributes & (kReadOnly | kHidden | kSystem);
}

class ReadOnlyFilesWin : public ::testing::Test {
 protected:
  // Gives the entry at `path` exactly the attributes `attributes` of the three.
  void mark(const fs::path& path, DWORD attributes) {
    const DWORD kept = GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_DIRECTORY;
    ASSERT_TRUE(SetFileAttributesW(path.c_str(), attributes | kept | FILE_ATTRIBUTE_ARCHIVE))
        << path.string() << ": " << GetLastError();
  }
  // Removes what the test left before the temporary directory goes, which would not remove a
  // read-only file.
  void TearDown() override { EXPECT_TRUE(remove_tree(tmp.path())); }

  talo_test::TempDir tmp;
};

TEST_F(ReadOnlyFilesWin, ACopyReplacesAReadOnlyOrHiddenFileAndTakesTheSourcesAttributes) {
  struct Case {
    const char* name;
    DWORD destination;
    DWORD source;
  };
  const Case cases[] = {
      {"read-only", kReadOnly, 0},
      {"hidden", kHidden, 0},
      {"read-only and hidden", kReadOnly | kHidden, 0},
      {"read-only over read-only", kReadOnly, kReadOnly},
      {"hidden over hidden", kHidden, kHidden},
  };
  for (const Case& c : cases) {
    const fs::path dir = tmp / c.name;
    make_tree(dir, {{"from.exe", "new"}, {"to.exe", "old bytes"}});
    ASSERT_NO_FATAL_FAILURE(mark(dir / "to.exe", c.destination));
    ASSERT_NO_FATAL_FAILURE(mark(dir / "from.exe", c.source));
    auto copied = copy_file_replacing(dir / "from.exe", dir / "to.exe");
    ASSERT_TRUE(copied) << c.name << ": " << format_chain(copied.error());
    EXPECT_EQ(read_file(dir / "to.exe"), "new") << c.name;
    EXPECT_EQ(marks(dir / "to.exe"), copied_over(c.source)) << c.name;
    EXPECT_EQ(marks(dir / "from.exe"), c.source) << c.name;
  }
}

// One read-only installed file makes its backup copy read-only; the next backups must still
// replace it.
TEST_F(ReadOnlyFilesWin, ATreeWithAReadOnlyFileIsCopiedOverItsEarlierCopy) {
  make_tree(tmp / "install", {{"python/lib.py", "1"}, {"python/sub/x.py", "X"}});
  ASSERT_NO_FATAL_FAILURE(mark(tmp / "install" / "python" / "lib.py", kReadOnly));
  const std::string versions[] = {"1", "2", "3"};
  for (const std::string& bytes : versions) {
    const bool first = bytes == versions[0];
    if (!first) {  // the installed file changes between two backups
      ASSERT_NO_FATAL_FAILURE(mark(tmp / "install" / "python" / "lib.py", 0));
      talo_test::write_file(tmp / "install" / "python" / "lib.py", bytes);
      ASSERT_NO_FATAL_FAILURE(mark(tmp / "install" / "python" / "lib.py", kReadOnly));
    }
    auto copied = copy_tree(tmp / "install" / "python", tmp / "backup" / "python");
    ASSERT_TRUE(copied) << bytes << ": " << format_chain(copied.error());
    EXPECT_EQ(read_tree(tmp / "backup"), (FileTree{{"python/", ""},
                                                   {"python/lib.py", bytes},
                                                   {"python/sub/", ""},
                                                   {"python/sub/x.py", "X"}}));
    EXPECT_EQ(marks(tmp / "backup" / "python" / "lib.py"),
              first ? kReadOnly : copied_over(kReadOnly))
        << bytes;
  }
}

TEST_F(ReadOnlyFilesWin, ARenameReplacesAReadOnlyFile) {
  make_tree(tmp.path(), {{"talo-updater-pending.exe", "new"}, {"talo-updater.exe", "old"}});
  ASSERT_NO_FATAL_FAILURE(mark(tmp / "talo-updater.exe", kReadOnly | kHidden));
  auto renamed = rename_file(tmp / "talo-updater-pending.exe", tmp / "talo-updater.exe");
  ASSERT_TRUE(renamed) << format_chain(renamed.error());
  EXPECT_EQ(read_tree(tmp.path()), (FileTree{{"talo-updater.exe", "new"}}));
  EXPECT_EQ(marks(tmp / "talo-updater.exe"), 0u);
}

TEST_F(ReadOnlyFilesWin, ARemovalTakesAReadOnlyFile) {
  make_tree(tmp.path(), {{"talo-updater-old.exe", "old"}, {"keep.txt", "K"}});
  ASSERT_NO_FATAL_FAILURE(mark(tmp / "talo-updater-old.exe", kReadOnly | kHidden));
  auto removed = remove_file(tmp / "talo-updater-old.exe");
  ASSERT_TRUE(removed) << format_chain(removed.error());
  EXPECT_EQ(read_tree(tmp.path()), (FileTree{{"keep.txt", "K"}}));

  // A read-only directory is still refused as a directory, and keeps its attribute.
  fs::create_directories(tmp / "dir");
  ASSERT_NO_FATAL_FAILURE(mark(tmp / "dir", kReadOnly));
  const DWORD dir_marks = marks(tmp / "dir");
  auto refused = remove_file(tmp / "dir");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().os_code().has_value()) << format_chain(refused.error());
  EXPECT_TRUE(fs::is_directory(tmp / "dir"));
  EXPECT_EQ(marks(tmp / "dir"), dir_marks);
}

TEST_F(ReadOnlyFilesWin, ATreeRemovalTakesReadOnlyFilesAndDirectories) {
  const fs::path tree = tmp / "python";
  make_tree(tree, {{"lib.py", "L"},
                   {"hidden.py", "H"},
                   {"locked/inside.py", "I"},
                   {"locked/deeper/x.py", "X"},
                   {"empty-locked/", ""}});
  ASSERT_NO_FATAL_FAILURE(mark(tree / "lib.py", kReadOnly));
  ASSERT_NO_FATAL_FAILURE(mark(tree / "hidden.py", kReadOnly | kHidden | kSystem));
  ASSERT_NO_FATAL_FAILURE(mark(tree / "locked" / "inside.py", kReadOnly));
  ASSERT_NO_FATAL_FAILURE(mark(tree / "locked" / "deeper" / "x.py", kReadOnly));
  ASSERT_NO_FATAL_FAILURE(mark(tree / "locked" / "deeper", kReadOnly));
  ASSERT_NO_FATAL_FAILURE(mark(tree / "locked", kReadOnly));
  ASSERT_NO_FATAL_FAILURE(mark(tree / "empty-locked", kReadOnly));
  ASSERT_NO_FATAL_FAILURE(mark(tree, kReadOnly));
  auto removed = remove_tree(tree);
  ASSERT_TRUE(removed) << format_chain(removed.error());
  EXPECT_EQ(GetFileAttributesW(tree.c_str()), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
}  // namespace talo
