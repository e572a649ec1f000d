/*
 * Exercises the updater's file steps: picking the executables directory, backing up what an update
 * will replace, finding the archive root, copying a release into the installation, and copying a
 * tree. Each test builds directory trees under the fixture's temporary directory, runs the step to
 * completion through run_task with blocking(), then compares read_tree of the affected directories
 * and the events the sink captured. Table-driven tests remake every tree and clear the sink per
 * case so that no case sees another's files or events. Failure tests pick the failing entry from
 * listing_order, since the steps walk entries in directory-listing order.
 */
#include "updater/src/update/updater_files.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/files/backup_state.hpp"
#include "common/files/path_text.hpp"
#include "common/log.hpp"
#include "tests/support/capturing_sink.hpp"
#include "tests/support/file_step_fixture.hpp"
#include "tests/support/file_tree.hpp"
#include "tests/support/native_text.hpp"
#include "tests/support/run_task.hpp"
#include "tests/support/temp_dir.hpp"

namespace talo_updater {
namespace {

namespace fs = std::filesystem;
using talo::log::Level;
using talo_test::Event;
using talo_test::FileTree;
using talo_test::listing_order;
using talo_test::make_tree;
using talo_test::read_tree;
using talo_test::remake_tree;
using talo_test::run_task;

// Builds expected events under the target "talo_updater::updater"; every event expectation in this
// file is made through it, so its text must match the target the steps log under.
constexpr talo_test::EventsOf ev{"talo_updater::updater"};

// Returns the events as sorted texts, for steps whose order follows the directory listing.
std::vector<std::string> unordered(const std::vector<Event>& events) {
  // Streaming each event with operator<< gives a comparable text; sorting the texts makes two
  // event lists equal regardless of order, while a duplicate event still counts twice.
  std::vector<std::string> out;
  for (const auto& e : events) {
    std::ostringstream text;
    text << e;
    out.push_back(text.str());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Converts through path_to_utf8 before quoting, the same way the steps render paths in the "root"
// and "path" fields, so expected and logged text match byte for byte.
std::string quoted_path(const fs::path& path) { return talo::quoted(talo::path_to_utf8(path)); }

// Each wrapper runs its step synchronously, so a test sees the finished result and the final
// trees. The three paths are only named here: a test creates what it needs, and a missing backup
// directory is itself a tested case.
class UpdaterFiles : public talo_test::FileStepFixture {
 protected:
  // The extracted release is passed as well, because which installed files are backed up depends
  // on what the release will copy over them.
  talo::Result<> backup() {
    return run_task(backup_files(install, backup_dir, extracted, blocking()));
  }
  talo::Result<> copy_update() {
    return run_task(copy_update_files(extracted, install, blocking()));
  }
  // Unlike the other wrappers this returns a plain path: resolving the root has no failure result,
  // and a missing directory comes back unchanged.
  fs::path root_of(const fs::path& dir) { return run_task(resolve_archive_root(dir, blocking())); }
  talo::Result<> copy_tree(const fs::path& from, const fs::path& to) {
    return run_task(copy_dir_recursive(from, to, blocking()));
  }

  const fs::path install = tmp.path() / "install";
  const fs::path backup_dir = tmp.path() / "backup";
  const fs::path extracted = tmp.path() / "extracted";
};

// --- the executables directory --------------------------------------------------------------

TEST_F(UpdaterFiles, ExecutablesLieInBinWhenAnEntryOfThatNameExists) {
  fs::create_directories(install);
  // With no bin entry the installation directory itself holds the executables.
  EXPECT_EQ(executables_dir(install), install);
  // Any entry named bin counts, even a regular file.
  make_tree(install, {{"bin", "a file"}});
  EXPECT_EQ(executables_dir(install), install / "bin");
  // Removes the bin file so that make_tree can put a directory of the same name there.
  fs::remove(install / "bin");
  make_tree(install, {{"bin/", ""}});
  EXPECT_EQ(executables_dir(install), install / "bin");
  // A directory that does not exist is returned as it is, not reported as an error.
  EXPECT_EQ(executables_dir(tmp.path() / "missing"), tmp.path() / "missing");
}

// --- backup_files -------------------------------------------------------------------------

TEST_F(UpdaterFiles, BackupTakesTheExecutablesAndTheDirectories) {
  // In the first case, talo-updater.exe, other.dll, a talo-agent.exe outside bin and config are
  // absent from the backup. The backed-up executables lie flat at its top, and whole directories
  // are kept under their own names.
  struct Case {
    std::string name;
    FileTree install;
    // Seeds an earlier backup, so a case can show which old entries survive and which are
    // overwritten.
    FileTree backup_before;
    FileTree backup_after;
    // Compared in logged order, unlike the copy tests, so the files come before the directories.
    std::vector<Event> events;
    // The release that the backup is taken for.
    FileTree release = {};
  } cases[] = {
      {"executables from bin, directories beside it",
       {{"bin/talo-agent.exe", "A"},
        {"bin/talo-tray.exe", "T"},
        {"bin/talo-update-helper.exe", "H"},
        {"bin/talo-updater.exe", "U"},
        {"bin/other.dll", "O"},
        {"talo-agent.exe", "not in bin"},
        {"python/lib/x.py", "P"},
        {"python/talo-updater.exe", "U"},
        {"scripts/s.ps1", "S"},
        {"config/agent.toml", "C"}},
       {},
       {{"talo-agent.exe", "A"},
        {"talo-tray.exe", "T"},
        {"talo-update-helper.exe", "H"},
        {"python/", ""},
        {"python/lib/", ""},
        {"python/lib/x.py", "P"},
        {"scripts/", ""},
        {"scripts/s.ps1", "S"}},
       {ev(Level::Debug, "Backed up", {{"file", "talo-agent.exe"}}),
        ev(Level::Debug, "Backed up", {{"file", "talo-tray.exe"}}),
        ev(Level::Debug, "Backed up", {{"file", "talo-update-helper.exe"}}),
        ev(Level::Debug, "Backed up directory", {{"dir", "python"}}),
        ev(Level::Debug, "Backed up directory", {{"dir", "scripts"}})}},
      {"no bin: executables from the installation directory, missing ones skipped",
       {{"talo-agent.exe", "A"}, {"talo-tray.exe", "T"}, {"scripts/", ""}},
       {},
       {{"talo-agent.exe", "A"}, {"talo-tray.exe", "T"}, {"scripts/", ""}},
       {ev(Level::Debug, "Backed up", {{"file", "talo-agent.exe"}}),
        ev(Level::Debug, "Backed up", {{"file", "talo-tray.exe"}}),
        ev(Level::Debug, "Backed up directory", {{"dir", "scripts"}})}},
      {"a file named bin counts as the executables directory",
       {{"bin", "a file"}, {"talo-agent.exe", "A"}},
       {},
       {},
       {}},
      {"entries of earlier backups stay, older copies are replaced",
       {{"bin/talo-agent.exe", "A2"}, {"python/x.py", "P2"}},
       {{"talo-agent.exe", "A1"},
        {"old-tool.exe", "X"},
        {"python/old.py", "Y"},
        {"python/x.py", "P1"}},
       {{"talo-agent.exe", "A2"},
        {"old-tool.exe", "X"},
        {"python/", ""},
        {"python/old.py", "Y"},
        {"python/x.py", "P2"}},
       {ev(Level::Debug, "Backed up", {{"file", "talo-agent.exe"}}),
        ev(Level::Debug, "Backed up directory", {{"dir", "python"}})}},
      {"a file named python is not a directory to back up",
       {{"python", "a file"}, {"talo-tray.exe", "T"}},
       {},
       {{"talo-tray.exe", "T"}},
       {ev(Level::Debug, "Backed up", {{"file", "talo-tray.exe"}})}},
      {"the installed files that the copy replaces, by the copy's rules",
       {{"bin/talo-agent.exe", "A"},
        {"bin/agent.dll", "D1"},
        {"bin/talo-updater.exe", "U1"},
        {"bin/plugins.dll/p", "a directory"},
        {"bin/sub/x.dll", "X1"},
        {"bin/kept.dll", "K"}},
       {},
       {{"talo-agent.exe", "A"}, {"agent.dll", "D1"}},
       {ev(Level::Debug, "Backed up", {{"file", "talo-agent.exe"}}),
        ev(Level::Debug, "Backed up", {{"file", "agent.dll"}})},
       {{"bin/talo-agent.exe", "A2"},
        {"bin/agent.dll", "D2"},
        {"bin/new.dll", "N"},
        {"bin/talo-updater.exe", "U2"},
        {"bin/plugins.dll", "P"},
        {"bin/sub/x.dll", "X2"},
        {"kept.dll", "not in the release's bin"}}},
      {"a release rooted in its only directory, an installation without bin",
       {{"agent.dll", "D1"}, {"talo-tray.exe", "T"}},
       {},
       {{"talo-tray.exe", "T"}, {"agent.dll", "D1"}},
       {ev(Level::Debug, "Backed up", {{"file", "talo-tray.exe"}}),
        ev(Level::Debug, "Backed up", {{"file", "agent.dll"}})},
       {{"talo-1.2.0/bin/agent.dll", "D2"}}},
  };
  // With an empty release, only the fixed executable names are backed up; the last two cases show
  // release files such as agent.dll joining them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The release tree is made first because both the backup and the root resolution read it.
    remake_tree(extracted, c.release);
    remake_tree(install, c.install);
    remake_tree(backup_dir, c.backup_before);
    // Taken before the step so that the test can show the backup leaves the installation
    // untouched.
    const FileTree install_before = read_tree(install);
    // Clears the events left by the previous case.
    sink.clear();
    auto result = backup();
    ASSERT_TRUE(result.has_value()) << talo::format_chain(result.error());
    EXPECT_EQ(read_tree(backup_dir), c.backup_after);
    EXPECT_EQ(read_tree(install), install_before);
    EXPECT_EQ(sink.events(), c.events);
  }
}

// Listing order does not matter here: the executables are expected in the order agent, tray,
// helper, so agent is copied and the tray copy fails.
TEST_F(UpdaterFiles, BackupStopsAtTheFirstFailingCopy) {
  fs::create_directories(extracted);
  make_tree(install, {{"bin/talo-agent.exe", "A"},
                      {"bin/talo-tray.exe", "T"},
                      {"bin/talo-update-helper.exe", "H"},
                      {"python/x.py", "P"}});
  // A directory where the tray's copy must go makes its copy fail.
  make_tree(backup_dir, {{"talo-tray.exe/", ""}});
  auto result = backup();
  // The failure ends the step: the helper and python are absent from the expected backup.
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().os_code().has_value()) << talo::format_chain(result.error());
  // A chain of one means the OS error is returned without an added context layer.
  EXPECT_EQ(result.error().chain().size(), 1u) << talo::format_chain(result.error());
  EXPECT_EQ(read_tree(backup_dir), (FileTree{{"talo-agent.exe", "A"}, {"talo-tray.exe/", ""}}));
  EXPECT_EQ(sink.events(),
            std::vector<Event>{ev(Level::Debug, "Backed up", {{"file", "talo-agent.exe"}})});
}

// backup_dir is never created here, so the very first copy into it fails with an OS error and
// nothing is logged.
TEST_F(UpdaterFiles, BackupFailsWhenTheBackupDirectoryIsMissing) {
  fs::create_directories(extracted);
  make_tree(install, {{"talo-agent.exe", "A"}});
  auto result = backup();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().os_code().has_value()) << talo::format_chain(result.error());
  EXPECT_TRUE(sink.events().empty());
}

// What the copy will replace cannot be told: the update must not go on.
TEST_F(UpdaterFiles, BackupFailsWhenTheReleaseBinariesCannotBeListed) {
  // A file named bin in the release makes its binaries directory unlistable, and the backup fails
  // with the OS error rather than guessing.
  make_tree(extracted, {{"bin", "a file"}});
  make_tree(install, {{"bin/talo-agent.exe", "A"}});
  fs::create_directories(backup_dir);
  auto result = backup();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().os_code().has_value()) << talo::format_chain(result.error());
}

// After a restore from it failed, the backup holds the only copy of what ran: an update
// (of the same release or another) leaves it as it is and goes on with it.
TEST_F(UpdaterFiles, BackupLeavesAKeptBackupAsItIs) {
  make_tree(install,
            {{"bin/talo-agent.exe", "A2"}, {"bin/agent.dll", "D2"}, {"python/x.py", "P2"}});
  make_tree(extracted, {{"bin/talo-agent.exe", "A2"}, {"bin/agent.dll", "D2"}});
  make_tree(backup_dir, {{"talo-agent.exe", "A1"}, {"agent.dll", "D1"}, {"python/x.py", "P1"}});
  // The message given stands for the failed restore's error, stored in the marker.
  ASSERT_TRUE(talo::mark_backup_kept(backup_dir, "Access is denied. (os error 5)").has_value());
  // The snapshot includes the marker, so the equality below also shows that the marker stays.
  const FileTree before = read_tree(backup_dir);
  auto result = backup();
  ASSERT_TRUE(result.has_value()) << talo::format_chain(result.error());
  EXPECT_EQ(read_tree(backup_dir), before);
  // One warning naming the backup path is the only event; no "Backed up" events appear because
  // nothing is copied.
  EXPECT_EQ(sink.events(),
            std::vector<Event>{ev(Level::Warn, "Backup kept: the last restore from it failed",
                                  {{"path", quoted_path(backup_dir)}})});
}

// --- resolve_archive_root -------------------------------------------------------------------

TEST_F(UpdaterFiles, ArchiveRootIsTheOnlyDirectoryWhenItHoldsBin) {
  // A single top-level directory becomes the root only when it holds an entry named bin, which may
  // be a file. Any sibling, even a plain file, or a second directory keeps extracted as the root.
  struct Case {
    std::string name;
    FileTree tree;
    std::string root;  // relative to `extracted`; empty for `extracted` itself
  } cases[] = {
      {"empty", {}, ""},
      {"content at the top", {{"bin/talo-agent.exe", "A"}, {"python/x.py", "P"}}, ""},
      {"one directory holding bin", {{"talo-0.4.22/bin/talo-agent.exe", "A"}}, "talo-0.4.22"},
      {"one directory holding an empty bin", {{"release/bin/", ""}}, "release"},
      {"one directory holding a file named bin", {{"release/bin", "x"}}, "release"},
      {"one directory without bin", {{"release/talo-agent.exe", "A"}}, ""},
      {"one directory holding bin beside a file", {{"r/bin/a.exe", "A"}, {"notes.txt", "N"}}, ""},
      {"two directories holding bin", {{"a/bin/a.exe", "A"}, {"b/bin/b.exe", "B"}}, ""},
      {"one file", {{"bin", "a file"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remake_tree(extracted, c.tree);
    // An empty root string maps to extracted itself, so cases read as paths relative to it.
    EXPECT_EQ(root_of(extracted), c.root.empty() ? extracted : extracted / c.root);
  }
  // A missing directory resolves to itself rather than failing.
  EXPECT_EQ(root_of(tmp.path() / "missing"), tmp.path() / "missing");
  // Resolving logs nothing on its own; the "Archive root resolved" event checked in the copy tests
  // comes from copy_update_files.
  EXPECT_TRUE(sink.events().empty());
}

// --- copy_update_files ----------------------------------------------------------------------

TEST_F(UpdaterFiles, CopyPlacesTheReleaseInTheInstallation) {
  // The cases show that config, README.txt and bin's sub-directories are not copied.
  // talo-updater.exe is never copied and is logged as skipped only once. Installed files that the
  // release lacks are kept.
  struct Case {
    std::string name;
    FileTree release;
    FileTree install_before;
    FileTree install_after;
    std::string root;  // relative to `extracted`
    // Compared with unordered(), because files and directories are copied in listing order.
    std::vector<Event> events_after_root;
  } cases[] = {
      {"content at the top: bin into bin, directories beside it, nothing else",
       {{"bin/talo-agent.exe", "A2"},
        {"bin/talo-tray.exe", "T2"},
        {"python/x.py", "P2"},
        {"scripts/s.ps1", "S2"},
        {"README.txt", "R"},
        {"config/agent.toml", "new config"}},
       {{"bin/talo-agent.exe", "A1"},
        {"bin/talo-updater.exe", "U1"},
        {"python/x.py", "P1"},
        {"python/keep.py", "K"},
        {"config/agent.toml", "C"}},
       {{"bin/", ""},
        {"bin/talo-agent.exe", "A2"},
        {"bin/talo-tray.exe", "T2"},
        {"bin/talo-updater.exe", "U1"},
        {"python/", ""},
        {"python/x.py", "P2"},
        {"python/keep.py", "K"},
        {"scripts/", ""},
        {"scripts/s.ps1", "S2"},
        {"config/", ""},
        {"config/agent.toml", "C"}},
       "",
       {ev(Level::Debug, "Copied", {{"file", "talo-agent.exe"}}),
        ev(Level::Debug, "Copied", {{"file", "talo-tray.exe"}}),
        ev(Level::Info, "Copying directory", {{"dir", "python"}}),
        ev(Level::Info, "Copying directory", {{"dir", "scripts"}})}},
      {"one top-level directory holding bin is the root",
       {{"talo-0.4.22/bin/talo-agent.exe", "A2"}, {"talo-0.4.22/scripts/s.ps1", "S2"}},
       {{"bin/talo-agent.exe", "A1"}},
       {{"bin/", ""}, {"bin/talo-agent.exe", "A2"}, {"scripts/", ""}, {"scripts/s.ps1", "S2"}},
       "talo-0.4.22",
       {ev(Level::Debug, "Copied", {{"file", "talo-agent.exe"}}),
        ev(Level::Info, "Copying directory", {{"dir", "scripts"}})}},
      {"one top-level directory without bin: nothing to copy",
       {{"release/talo-agent.exe", "A2"}, {"release/python/x.py", "P2"}},
       {{"bin/talo-agent.exe", "A1"}},
       {{"bin/", ""}, {"bin/talo-agent.exe", "A1"}},
       "",
       {}},
      {"several top-level entries: files at the top go to the executables directory",
       {{"talo-agent.exe", "A2"}, {"release/bin/talo-tray.exe", "T2"}},
       {{"bin/talo-agent.exe", "A1"}},
       {{"bin/", ""}, {"bin/talo-agent.exe", "A2"}},
       "",
       {ev(Level::Debug, "Copied", {{"file", "talo-agent.exe"}})}},
      {"an installation without bin receives the binaries itself",
       {{"bin/talo-agent.exe", "A2"}},
       {{"talo-agent.exe", "A1"}},
       {{"talo-agent.exe", "A2"}},
       "",
       {ev(Level::Debug, "Copied", {{"file", "talo-agent.exe"}})}},
      {"sub-directories of bin and the updater's own file are not copied",
       {{"bin/talo-agent.exe", "A2"},
        {"bin/talo-updater.exe", "U2"},
        {"bin/plugins/p.dll", "D"},
        {"python/talo-updater.exe", "U3"},
        {"python/y.py", "Y"}},
       {{"bin/talo-updater.exe", "U1"}},
       {{"bin/", ""},
        {"bin/talo-agent.exe", "A2"},
        {"bin/talo-updater.exe", "U1"},
        {"python/", ""},
        {"python/y.py", "Y"}},
       "",
       {ev(Level::Debug, "Skipping talo-updater.exe (handled by self-update)"),
        ev(Level::Debug, "Copied", {{"file", "talo-agent.exe"}}),
        ev(Level::Info, "Copying directory", {{"dir", "python"}})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remake_tree(extracted, c.release);
    remake_tree(install, c.install_before);
    sink.clear();
    auto result = copy_update();
    ASSERT_TRUE(result.has_value()) << talo::format_chain(result.error());
    EXPECT_EQ(read_tree(install), c.install_after);
    auto events = sink.events();
    // The first event must be the root event, so there is at least one even when nothing is
    // copied.
    ASSERT_FALSE(events.empty());
    const fs::path root = c.root.empty() ? extracted : extracted / c.root;
    EXPECT_EQ(events.front(),
              ev(Level::Info, "Archive root resolved", {{"root", quoted_path(root)}}));
    // With the root event checked, the rest is compared as a set, since it follows
    // directory-listing order.
    events.erase(events.begin());
    EXPECT_EQ(unordered(events), unordered(c.events_after_root));
  }
}

// The root is logged quoted from the path's own text: a name that is not Unicode keeps its
// unit as an escape, not as U+FFFD.
TEST_F(UpdaterFiles, CopyLogsARootThatIsNotUnicodeExactly) {
  // The directory name embeds talo_test::kUnpaired through talo_test::native, giving a name that
  // the test's own comment says is not Unicode.
  const fs::path root = extracted / talo_test::native(fmt::format("talo-{}", talo_test::kUnpaired));
  std::error_code ec;
  fs::create_directories(root / "bin", ec);
  // Some filesystems refuse such names; the test skips instead of failing there.
  if (ec) GTEST_SKIP() << "no such directory names here: " << ec.message();
  make_tree(root, {{"bin/talo-agent.exe", "A2"}});
  make_tree(install, {{"bin/talo-agent.exe", "A1"}});
  sink.clear();
  auto result = copy_update();
  ASSERT_TRUE(result.has_value()) << talo::format_chain(result.error());
  auto events = sink.events();
  ASSERT_FALSE(events.empty());
  const std::string shown = talo::quoted_path(root);
  // The quoted form must end with kUnpairedQuoted and the closing quote, showing the raw unit is
  // kept escaped rather than replaced.
  EXPECT_TRUE(shown.ends_with(fmt::format("talo-{}\"", talo_test::kUnpairedQuoted))) << shown;
  EXPECT_EQ(events.front(), ev(Level::Info, "Archive root resolved", {{"root", shown}}));
}

// The files of bin are copied in listing order; the failing one ends the copy with its name,
// and neither the files after it nor the directories are copied.
TEST_F(UpdaterFiles, CopyStopsAtTheFirstFailingFile) {
  FileTree release;
  // Six files give room for entries both before and after the failing one.
  for (char c = 'a'; c <= 'f'; ++c) release[std::string("bin/") + c + ".exe"] = "new";
  release["python/x.py"] = "P";
  make_tree(extracted, release);
  const auto order = listing_order(extracted / "bin");
  ASSERT_EQ(order.size(), 6u);
  // The third file in listing order is made to fail, so exactly two files precede it.
  const std::string failing = order[2];
  // A directory in the installation at the file's target path makes that file's copy fail.
  make_tree(install, {{"bin/" + failing + "/", ""}});

  auto result = copy_update();
  ASSERT_FALSE(result.has_value());
  // The error names the file that failed.
  EXPECT_EQ(result.error().message(), "Failed to copy " + failing);
  // A chain of two is this context message above the OS error, unlike the one-level chains of the
  // backup and tree copies.
  ASSERT_EQ(result.error().chain().size(), 2u) << talo::format_chain(result.error());
  EXPECT_TRUE(result.error().os_code().has_value());
  // python/x.py is absent: a failing bin file stops the step before any directory is copied.
  EXPECT_EQ(read_tree(install), (FileTree{{"bin/", ""},
                                          {"bin/" + order[0], "new"},
                                          {"bin/" + order[1], "new"},
                                          {"bin/" + failing + "/", ""}}));
}

TEST_F(UpdaterFiles, CopyStopsAtTheFirstFailingFileOfADirectory) {
  FileTree release;
  for (char c = 'a'; c <= 'f'; ++c) release[std::string("python/") + c + ".py"] = "new";
  release["scripts/s.ps1"] = "S";
  make_tree(extracted, release);
  const auto order = listing_order(extracted / "python");
  // The fourth python file fails, so the first three are copied.
  const std::string failing = order[3];
  make_tree(install, {{"python/" + failing + "/", ""}});

  auto result = copy_update();
  ASSERT_FALSE(result.has_value());
  // A failure inside a directory copy returns the OS error alone, without the "Failed to copy"
  // context that bin files get.
  EXPECT_EQ(result.error().chain().size(), 1u) << talo::format_chain(result.error());
  EXPECT_TRUE(result.error().os_code().has_value());
  // The expected tree holds no scripts entries: after the failure, scripts is not copied either.
  FileTree expected{{"python/", ""}, {"python/" + failing + "/", ""}};
  for (std::size_t i = 0; i < 3; ++i) expected["python/" + order[i]] = "new";
  EXPECT_EQ(read_tree(install), expected);
}

TEST_F(UpdaterFiles, CopyFailsWhenTheBinariesCannotBeListed) {
  // An entry bin that is a file makes bin the binaries directory, which cannot be listed.
  make_tree(extracted, {{"bin", "a file"}, {"python/x.py", "P"}});
  fs::create_directories(install);
  // The unlistable bin fails the step before any directory is copied, so the installation stays
  // empty.
  auto result = copy_update();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().chain().size(), 1u) << talo::format_chain(result.error());
  EXPECT_TRUE(read_tree(install).empty());
}

// --- copy_dir_recursive ---------------------------------------------------------------------

TEST_F(UpdaterFiles, TreeCopyReplacesFilesKeepsOthersAndSkipsTheUpdater) {
  const fs::path source = tmp.path() / "source";
  // The target's parents deep/er do not exist; the copy creates them.
  const fs::path target = tmp.path() / "deep" / "er" / "target";
  // talo-updater.exe is skipped by exact name at any depth, while Talo-Updater.exe, which differs
  // in case, is still copied.
  make_tree(source, {{"a.txt", "A2"},
                     {"talo-updater.exe", "U"},
                     {"empty/", ""},
                     {"lib/b.txt", "B"},
                     {"lib/deeper/talo-updater.exe", "U"},
                     {"lib/Talo-Updater.exe", "other case"},
                     {"lib/deeper/c.txt", "C"}});
  // The existing updater in the target keeps its old content, and mine.txt, absent from the
  // source, stays.
  make_tree(target, {{"a.txt", "A1"}, {"talo-updater.exe", "U-old"}, {"mine.txt", "M"}});
  auto result = copy_tree(source, target);
  ASSERT_TRUE(result.has_value()) << talo::format_chain(result.error());
  EXPECT_EQ(read_tree(target), (FileTree{{"a.txt", "A2"},
                                         {"talo-updater.exe", "U-old"},
                                         {"mine.txt", "M"},
                                         {"empty/", ""},
                                         {"lib/", ""},
                                         {"lib/b.txt", "B"},
                                         {"lib/deeper/", ""},
                                         {"lib/Talo-Updater.exe", "other case"},
                                         {"lib/deeper/c.txt", "C"}}));
  // Tree copies log nothing, not even the skipped updater files.
  EXPECT_TRUE(sink.events().empty());
}

TEST_F(UpdaterFiles, TreeCopyStopsAtTheFirstError) {
  const fs::path source = tmp.path() / "source";
  const fs::path target = tmp.path() / "target";
  make_tree(source, {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}});
  const auto order = listing_order(source);
  // A directory at the second listed name's target makes that copy fail.
  make_tree(target, {{order[1] + "/", ""}});
  auto result = copy_tree(source, target);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().chain().size(), 1u) << talo::format_chain(result.error());
  // Only the first listed file reaches the target, with its content read back from the source.
  EXPECT_EQ(read_tree(target),
            (FileTree{{order[0], read_tree(source)[order[0]]}, {order[1] + "/", ""}}));

  // A source that does not exist fails with an OS error.
  auto missing = copy_tree(tmp.path() / "missing", tmp.path() / "elsewhere");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().os_code().has_value()) << talo::format_chain(missing.error());
}

// A link in a tree that is backed up or restored is never followed: one to a directory outside
// would copy what it points to, one to its own parent would copy itself without end.
TEST_F(UpdaterFiles, BackupSkipsLinksInTheTreesWithAWarning) {
  const fs::path outside = tmp.path() / "outside";
  make_tree(outside, {{"secret.txt", "S"}});
  make_tree(install, {{"talo-agent.exe", "A"}, {"python/x.py", "P"}, {"python/lib/y.py", "Y"}});
  // Where the system cannot make links the test is skipped; once one link succeeds, the second
  // must succeed too.
  if (!talo_test::make_directory_link(outside, install / "python" / "linked")) {
    GTEST_SKIP() << "no link can be made here";
  }
  // This link points to its own ancestor, so following it would recurse without end.
  ASSERT_TRUE(
      talo_test::make_directory_link(install / "python", install / "python" / "lib" / "up"));
  fs::create_directories(backup_dir);
  fs::create_directories(extracted);
  auto result = backup();
  ASSERT_TRUE(result.has_value()) << talo::format_chain(result.error());
  // Neither link, nor anything reached through one, is in the backup; the real files of python and
  // lib are.
  EXPECT_EQ(read_tree(backup_dir), (FileTree{{"talo-agent.exe", "A"},
                                             {"python/", ""},
                                             {"python/x.py", "P"},
                                             {"python/lib/", ""},
                                             {"python/lib/y.py", "Y"}}));
  auto skipped = [](const fs::path& link) {
    // The warning carries the link's full path inside the installation, not a path relative to the
    // tree.
    return ev(Level::Warn, "Skipping link (not followed)", {{"path", quoted_path(link)}});
  };
  // Compared unordered, because link warnings arise while each tree's listing is walked.
  EXPECT_EQ(
      unordered(sink.events()),
      unordered({ev(Level::Debug, "Backed up", {{"file", "talo-agent.exe"}}),
                 skipped(install / "python" / "linked"), skipped(install / "python" / "lib" / "up"),
                 ev(Level::Debug, "Backed up directory", {{"dir", "python"}})}));
  // The directory the first link points to is left exactly as it was.
  EXPECT_EQ(read_tree(outside), (FileTree{{"secret.txt", "S"}}));
}

}  // namespace
}  // namespace talo_updater
