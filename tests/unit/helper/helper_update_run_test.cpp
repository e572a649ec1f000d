/*
 * Tests for the update helper's run and its installation steps, using a HelperHarness whose fake
 * tool runner answers sc, taskkill and schtasks from answers queued per tool, and whose log
 * records console lines, pauses and standard error. The HelperUpdateRun fixture lays out an
 * installation, a backup holding a stale entry and a staged release under a temporary directory.
 * Each of its tests queues sc answers in the order the run calls sc, calls run_update, and
 * compares the tool runs, lines, pauses and resulting trees. The HelperInstallation tests call
 * backup_install_dir, install_new_files, copy_dir_tree and rollback directly on small temporary
 * trees.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/files/backup_state.hpp"
#include "common/files/path_text.hpp"
#include "tests/support/fake_tool_runner.hpp"
#include "tests/support/file_tree.hpp"
#include "tests/support/helper_harness.hpp"
#include "tests/support/temp_dir.hpp"
#include "update-helper/src/installation.hpp"
#include "update-helper/src/update_run.hpp"

namespace talo_helper {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using talo_test::FileTree;
using talo_test::HelperHarness;
using talo_test::listing_order;
using talo_test::listing_position;
using talo_test::make_tree;
using talo_test::read_tree;
using talo_test::run_texts;
using talo_test::tool_output;

// Answers for sc: a bare success, query outputs naming each state the run tells apart, and a
// failing start whose text carries CRLF breaks that the log escapes.
const talo::ToolOutput kOk = tool_output(0);
const talo::ToolOutput kStopped = tool_output(0, "STATE              : 1  STOPPED");
const talo::ToolOutput kRunning = tool_output(0, "STATE              : 4  RUNNING");
const talo::ToolOutput kStartPending = tool_output(0, "STATE              : 2  START_PENDING");
const talo::ToolOutput kStartFailed =
    tool_output(1053, "[SC] StartService FAILED 1053:\r\n\r\nThe service did not respond.\r\n");

// The runs that every test reaching the copy makes first, in this order: the updater service is
// stopped, the tray and updater processes are ended, then the agent is stopped and queried once.
const std::vector<std::string> kStopRuns = {"sc stop TaloUpdater", "taskkill /f /im talo-tray.exe",
                                            "taskkill /f /im talo-updater.exe", "sc stop TaloAgent",
                                            "sc query TaloAgent"};
// The console lines for kStopRuns; "stopped after 2s" follows from a single query, made after a 2s
// pause, that answers STOPPED.
const std::vector<std::string> kStopLines = {"Stopping companion services and processes...",
                                             "  sc stop TaloUpdater: done",
                                             "  taskkill talo-tray.exe: done",
                                             "  taskkill talo-updater.exe: done",
                                             "Stopping service 'TaloAgent'...",
                                             "  Trying 'sc stop TaloAgent'...",
                                             "  sc stop succeeded",
                                             "  Waiting for service to stop...",
                                             "  Service stopped after 2s"};

// The installation before a run: an older `.old` copy, a DLL with an upper-case extension, a file
// that is not a binary, a python tree and a "Scripts" tree with a capital S.
const FileTree kInstalled = {{"talo-agent.exe", "old agent"},
                             {"talo-agent.exe.old", "older agent"},
                             {"Helper.DLL", "helper"},
                             {"notes.txt", "notes"},
                             {"python/shared.py", "old shared"},
                             {"python/old.py", "old"},
                             {"Scripts/s.ps1", "s"}};
// The release: bin's own files go to the installation's root, while bin's subfolders (lib, python)
// are not installed; the top-level python tree is merged into the installation's python.
const FileTree kRelease = {{"bin/talo-agent.exe", "new agent"},
                           {"bin/talo-tray.exe", "new tray"},
                           {"bin/lib/x.dll", "lib"},
                           {"bin/python/in-bin.py", "in bin"},
                           {"python/new.py", "new py"},
                           {"python/shared.py", "new shared"}};
// The backup a run leaves: the stale entry is gone and only the binaries and the python tree are
// taken; the `.old` copy, notes.txt and "Scripts" are left out.
const FileTree kBackedUp = {{"talo-agent.exe", "old agent"},
                            {"Helper.DLL", "helper"},
                            {"python/", ""},
                            {"python/shared.py", "old shared"},
                            {"python/old.py", "old"}};

// Takes a by value, so the caller's vector is untouched and the joined copy is returned.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each test gets fresh paths under its own temporary directory; args_ is handed to run_update, and
// h_ records everything the run does.
class HelperUpdateRun : public testing::Test {
 protected:
  // The backup sits under work_dir, and a delay of 0 keeps the run from pausing before it starts.
  void SetUp() override {
    args_.install_dir = dir_ / "install";
    args_.backup = dir_ / "updates" / "backup";
    args_.work_dir = dir_ / "updates";
    args_.staging = dir_ / "staging";
    args_.delay = 0;
    make_tree(args_.install_dir, kInstalled);
    // A stale entry, so the tests can see the backup being cleared before it is filled.
    make_tree(args_.backup, {{"stale.exe", "from an earlier run"}});
    make_tree(*args_.staging, kRelease);
    // A single nonzero exit is queued for each; kStopLines shows the run still reports the
    // taskkills as done.
    h_.tools.answer("taskkill", {tool_output(128)});
    h_.tools.answer("schtasks", {tool_output(1)});
  }

  talo::Result<> run() { return run_update(args_, h_.log, h_.system); }

  // Lays out the installation, the backup and the release afresh and forgets the last run.
  void fresh_run() {
    // remake_tree is used here, not make_tree, so that files left by the previous case are
    // dropped.
    talo_test::remake_tree(args_.install_dir, kInstalled);
    talo_test::remake_tree(args_.backup, {{"stale.exe", "from an earlier run"}});
    talo_test::remake_tree(*args_.staging, kRelease);
    h_.tools.runs.clear();
    h_.lines.clear();
    h_.pauses.clear();
    h_.standard_error.clear();
    // Drops any hook a previous case set, since the hook captures that case's locals.
    h_.hooked.before = nullptr;
  }

  // Quotes paths the same way the run's log lines do, so the expected strings match.
  std::string q(const fs::path& p) const { return talo::quoted_path(p); }
  fs::path bin() const { return *args_.staging / "bin"; }

  // The lines from the source up to the copy's first line.
  std::vector<std::string> lines_to_copy() const {
    // The file count comes from copied_lines: with kRelease, bin's regular files are
    // talo-agent.exe and talo-tray.exe, giving "Found 2 files in staging"; lib and python are
    // folders and are not counted.
    return concat(
        concat({"Using pre-downloaded staging: " + q(*args_.staging),
                "Archive root: " + q(*args_.staging),
                "Found " + std::to_string(copied_lines().size()) + " files in staging"},
               kStopLines),
        {"Backing up current binaries to " + q(args_.backup) + "...", "Copying new files..."});
  }

  // The "  Copied:" lines of the release's files, in the order the system lists them.
  std::vector<std::string> copied_lines() const {
    // Follows the system's listing order rather than sorting, because the run copies in the order
    // it lists.
    std::vector<std::string> out;
    for (const std::string& name : talo_test::listing_order(bin())) {
      if (fs::is_regular_file(bin() / name)) out.push_back("  Copied: \"" + name + "\"");
    }
    return out;
  }

  // TempDir is declared first, so the paths in args_ are built from it in SetUp.
  talo_test::TempDir dir_;
  Args args_;
  HelperHarness h_;
};

// A clean run: every step succeeds, the old binaries are kept as `.old`, and the backup holds what
// was replaced.
TEST_F(HelperUpdateRun, SuccessReplacesTheFilesKeepingOldCopies) {
  // In run order: stop TaloUpdater, stop TaloAgent, the query showing STOPPED, start TaloAgent,
  // the query showing RUNNING, start TaloUpdater.
  h_.tools.answer("sc", {kOk, kOk, kStopped, kOk, kRunning, kOk});
  auto result = run();
  ASSERT_TRUE(result) << talo::format_chain(result.error());

  EXPECT_EQ(run_texts(h_.tools.runs),
            concat(kStopRuns, {"sc start TaloAgent", "sc query TaloAgent", "sc start TaloUpdater",
                               "schtasks /delete /tn TaloUpdate /f"}));
  // Only the staging's top-level python tree is copied as a directory; bin/python is not.
  EXPECT_EQ(h_.lines,
            concat(concat(lines_to_copy(), copied_lines()),
                   {"  Copying directory: python/", "Starting service 'TaloAgent'...",
                    "Waiting up to 45s for service to start...",
                    "=== Update applied successfully! ===", "  sc start TaloUpdater: done"}));
  // After the companions, after the processes, before the stop's query; none after RUNNING.
  EXPECT_EQ(h_.pauses, (std::vector<seconds>{seconds(2), seconds(2), seconds(2)}));
  EXPECT_EQ(h_.standard_error, "");

  // talo-agent.exe.old now holds the agent that was just replaced, so the older copy is gone;
  // notes.txt and Scripts stay untouched, and python is merged: shared.py is replaced, old.py
  // stays and new.py is added.
  EXPECT_EQ(read_tree(args_.install_dir), (FileTree{{"talo-agent.exe", "new agent"},
                                                    {"talo-agent.exe.old", "old agent"},
                                                    {"talo-tray.exe", "new tray"},
                                                    {"Helper.DLL", "helper"},
                                                    {"notes.txt", "notes"},
                                                    {"python/", ""},
                                                    {"python/shared.py", "new shared"},
                                                    {"python/old.py", "old"},
                                                    {"python/new.py", "new py"},
                                                    {"Scripts/", ""},
                                                    {"Scripts/s.ps1", "s"}}));
  EXPECT_EQ(read_tree(args_.backup), kBackedUp);
}

// The copy fails partway through; the restore must still run and both services must still be
// started.
TEST_F(HelperUpdateRun, FailedRenameRollsBackAndRestartsBothServices) {
  // Adds an installed name to bin, so the copy has to move the installed Helper.DLL aside to its
  // `.old` name.
  make_tree(*args_.staging, {{"bin/Helper.DLL", "new helper"}});
  // A directory in the way of the `.old` name makes the rename fail.
  make_tree(args_.install_dir, {{"Helper.DLL.old/keep", "k"}});
  // The fourth answer is the query made before the restore, showing STOPPED, so no taskkill is
  // needed.
  h_.tools.answer("sc", {kOk, kOk, kStopped, kStopped, kOk});
  auto result = run();
  ASSERT_FALSE(result);

  const fs::path source = bin() / "Helper.DLL";
  const fs::path target = args_.install_dir / "Helper.DLL";
  const std::string copy = "Failed to copy " + q(source) + " -> " + q(target);
  const std::string rename = "Failed to rename running file " + q(target) + " -> " +
                             q(args_.install_dir / "Helper.DLL.old");
  // The returned error holds only the copy failure, while the console line below holds the whole
  // cause chain.
  EXPECT_EQ(result.error().message(), "Update failed, rolled back: " + copy);
  EXPECT_EQ(result.error().chain().size(), 1u);

  // The lines expected are those up to the copy, then one "Copied" line for each file listed
  // before Helper.DLL, where the copy stopped.
  std::vector<std::string> expected = lines_to_copy();
  for (const std::string& name : talo_test::listing_order(bin())) {
    if (name == "Helper.DLL") break;
    if (fs::is_regular_file(bin() / name)) expected.push_back("  Copied: \"" + name + "\"");
  }
  // Four more lines: the error line, "Rolling back..." and the two restarts.
  ASSERT_EQ(h_.lines.size(), expected.size() + 4) << testing::PrintToString(h_.lines);
  EXPECT_EQ(std::vector(h_.lines.begin(), h_.lines.begin() + expected.size()), expected);
  const std::string error_line = h_.lines[expected.size()];
  EXPECT_TRUE(error_line.starts_with("ERROR copying files: " + copy + ": " + rename + ": "))
      << error_line;
  EXPECT_TRUE(error_line.ends_with(")")) << error_line;  // "... (os error N)"
  EXPECT_EQ(
      std::vector(h_.lines.end() - 3, h_.lines.end()),
      (std::vector<std::string>{"Rolling back...", "  Post-rollback: sc start TaloAgent succeeded",
                                "  Post-rollback: sc start TaloUpdater succeeded"}));
  EXPECT_EQ(h_.standard_error, "Rollback complete\n");
  EXPECT_EQ(run_texts(h_.tools.runs), concat(kStopRuns, {"sc query TaloAgent", "sc start TaloAgent",
                                                         "sc start TaloUpdater"}));

  // The backup is back; the `.old` copies and the added files stay.
  FileTree installed = read_tree(args_.install_dir);
  EXPECT_EQ(installed["talo-agent.exe"], "old agent");
  EXPECT_EQ(installed["Helper.DLL"], "helper");
  EXPECT_EQ(installed["python/shared.py"], "old shared");
  EXPECT_EQ(installed.count("python/new.py"), 0u);
  EXPECT_EQ(installed["Helper.DLL.old/keep"], "k");
  EXPECT_EQ(read_tree(args_.backup), kBackedUp);
}

// Order of answers: the stop and its query, the failing start, the query before the restore, the
// failing restart of the agent, then the updater's start.
TEST_F(HelperUpdateRun, FailedStartRollsBack) {
  h_.tools.answer("sc", {kOk, kOk, kStopped, kStartFailed, kStopped, kStartFailed, kOk});
  auto result = run();
  ASSERT_FALSE(result);
  // The error chain keeps the tool's raw CRLF text and joins its stdout and empty stderr with a
  // blank.
  const std::string failure =
      "sc start failed: [SC] StartService FAILED 1053:\r\n\r\nThe service did not respond. ";
  EXPECT_EQ(talo::format_chain(result.error()), "Start failed, rolled back: " + failure);
  EXPECT_EQ(std::vector(h_.lines.end() - 5, h_.lines.end()),
            (std::vector<std::string>{
                "Starting service 'TaloAgent'...",
                // The console drops the blank that the empty standard error leaves; the
                // tool's line breaks are escaped, so that each message stays one line.
                "ERROR starting service: sc start failed: [SC] StartService FAILED "
                "1053:\\r\\n\\r\\nThe service did not respond.",
                "Rolling back...",
                "  Post-rollback: sc start TaloAgent failed: sc start failed: [SC] StartService "
                "FAILED 1053:\\r\\n\\r\\nThe service did not respond.",
                "  Post-rollback: sc start TaloUpdater succeeded"}));
  EXPECT_EQ(run_texts(h_.tools.runs),
            concat(kStopRuns, {"sc start TaloAgent", "sc query TaloAgent", "sc start TaloAgent",
                               "sc start TaloUpdater"}));
  EXPECT_EQ(h_.standard_error, "Rollback complete\n");
  FileTree installed = read_tree(args_.install_dir);
  EXPECT_EQ(installed["talo-agent.exe"], "old agent");
  // The copy moved the old agent to its `.old` name, and the restore does not touch `.old` files.
  EXPECT_EQ(installed["talo-agent.exe.old"], "old agent");
  EXPECT_EQ(installed["python/shared.py"], "old shared");
  EXPECT_EQ(installed["talo-tray.exe"], "new tray");  // added files stay
}

// The run queries about every 2s while the elapsed time is below the timeout: timeout 3 or 4 gives
// queries at 0 and 2, timeout 5 gives 0, 2 and 4, and timeout 0 gives none. It then stops the
// agent quickly, using taskkill if the stop fails, and rolls back.
TEST_F(HelperUpdateRun, StartThatNeverRunsTimesOutAndRollsBack) {
  struct Case {
    std::uint64_t timeout;
    std::vector<double> query_times;  // seconds after the start's own run
    // Whether the quick stop stops the service; otherwise its process is ended.
    bool stops = true;
  } cases[] = {{3, {0, 2}}, {4, {0, 2}}, {5, {0, 2, 4}}, {0, {}}, {3, {0, 2}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.timeout << (c.stops ? "" : ", refusing the stop"));
    // SetUp is called again to lay out the trees and queue the fixed tool answers anew for each
    // case.
    SetUp();
    HelperHarness& h = h_;
    h.tools.runs.clear();
    h.lines.clear();
    h.pauses.clear();
    h.standard_error.clear();
    args_.timeout = c.timeout;
    make_tree(args_.install_dir, kInstalled);
    // One START_PENDING answer per query, then the rollback's stop, its query (STOPPED, or still
    // pending so taskkill follows) and the agent's restart.
    std::vector<talo::Result<talo::ToolOutput>> sc = {kOk, kOk, kStopped, kOk};
    sc.insert(sc.end(), c.query_times.size(), kStartPending);
    sc.insert(sc.end(), {kOk, c.stops ? kStopped : kStartPending, kOk});
    h.tools.answer("sc", sc);
    auto result = run_update(args_, h.log, h.system);
    ASSERT_FALSE(result);
    EXPECT_EQ(talo::format_chain(result.error()), "Service failed to start, rolled back");

    std::vector<std::string> wait_runs = {"sc start TaloAgent"};
    for (std::size_t i = 0; i < c.query_times.size(); ++i)
      wait_runs.push_back("sc query TaloAgent");
    wait_runs.insert(wait_runs.end(), {"sc stop TaloAgent", "sc query TaloAgent"});
    if (!c.stops) wait_runs.push_back("taskkill /f /im talo-agent.exe");
    wait_runs.insert(wait_runs.end(), {"sc start TaloAgent", "sc start TaloUpdater"});
    EXPECT_EQ(run_texts(h.tools.runs), concat(kStopRuns, wait_runs));
    // Query times are measured from the start's own run, which comes straight after kStopRuns.
    const double started = HelperHarness::at_seconds(h.tools.runs[kStopRuns.size()]);
    std::vector<double> times;
    for (std::size_t i = 0; i < c.query_times.size(); ++i) {
      times.push_back(HelperHarness::at_seconds(h.tools.runs[kStopRuns.size() + 1 + i]) - started);
    }
    EXPECT_EQ(times, c.query_times);

    // The three 2s stop pauses, one 2s pause per query, two 3s pauses for the quick stop, and
    // another 3s after a taskkill.
    std::vector<seconds> pauses = {seconds(2), seconds(2), seconds(2)};
    for (std::size_t i = 0; i < c.query_times.size(); ++i) pauses.push_back(seconds(2));
    pauses.insert(pauses.end(), {seconds(3), seconds(3)});
    if (!c.stops) pauses.push_back(seconds(3));
    EXPECT_EQ(h.pauses, pauses);
    std::vector<std::string> tail = {
        "Starting service 'TaloAgent'...",
        "Waiting up to " + std::to_string(c.timeout) + "s for service to start...",
        "ERROR: Service did not start in time", "Rolling back..."};
    if (!c.stops) tail.push_back("  Service still running, trying taskkill...");
    tail.insert(tail.end(), {"  Post-rollback: sc start TaloAgent succeeded",
                             "  Post-rollback: sc start TaloUpdater succeeded"});
    ASSERT_GE(h.lines.size(), tail.size());
    EXPECT_EQ(std::vector(h.lines.end() - static_cast<std::ptrdiff_t>(tail.size()), h.lines.end()),
              tail);
    EXPECT_EQ(h.standard_error, "Rollback complete\n");
    EXPECT_EQ(read_tree(args_.install_dir)["talo-agent.exe"], "old agent");
  }
}

// The backup disappears just before the agent's first start, so the restore that follows the
// failed start has nothing to restore from.
TEST_F(HelperUpdateRun, FailedRollBackStillRestartsBothServices) {
  h_.tools.answer("sc", {kOk, kOk, kStopped, kStartFailed, kStopped, kOk});
  h_.hooked.before = [&](std::string_view tool, std::span<const std::string> args) {
    // Removes the backup only while it still exists, so the later post-rollback starts see no
    // change.
    if (tool == "sc" && args[0] == "start" && fs::exists(args_.backup)) {
      fs::remove_all(args_.backup);
    }
  };
  auto result = run();
  ASSERT_FALSE(result);
  // The rollback's own error is returned in place of the start failure.
  EXPECT_EQ(talo::format_chain(result.error()),
            "Backup directory does not exist: " + q(args_.backup));
  EXPECT_EQ(run_texts(h_.tools.runs),
            concat(kStopRuns, {"sc start TaloAgent", "sc query TaloAgent", "sc start TaloAgent",
                               "sc start TaloUpdater"}));
  EXPECT_EQ(
      std::vector(h_.lines.end() - 3, h_.lines.end()),
      (std::vector<std::string>{"Rolling back...", "  Post-rollback: sc start TaloAgent succeeded",
                                "  Post-rollback: sc start TaloUpdater succeeded"}));
  // No "Rollback complete", because the restore did not finish; both services are still started.
  EXPECT_EQ(h_.standard_error, "");
}

// Staging layouts with no file to install: each ends with an error before any tool runs or the
// installation changes.
TEST_F(HelperUpdateRun, ReleaseWithNothingToInstallEndsBeforeAnythingStops) {
  struct Case {
    const char* what;
    FileTree staging;
    // An empty string means the staging directory itself is the bin source, as it is when no bin
    // folder sits at its top.
    const char* bin;  // the bin source, relative to the staging directory
  } cases[] = {
      {"one folder without bin at its top", {{"talo/app/bin/talo-agent.exe", "new agent"}}, ""},
      {"a bin holding only folders", {{"bin/lib/x.dll", "lib"}, {"bin/sub/", ""}}, "bin"},
      {"an empty staging directory", {}, ""},
      {"an empty python folder", {{"python/", ""}}, ""},
      {"python and scripts holding only folders", {{"python/lib/", ""}, {"scripts/", ""}}, ""},
      {"a bin of folders beside an empty python", {{"bin/lib/", ""}, {"python/", ""}}, "bin"},
  };
  const FileTree installed = read_tree(args_.install_dir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    talo_test::remake_tree(*args_.staging, c.staging);
    h_.lines.clear();
    auto result = run();
    ASSERT_FALSE(result);
    // For example, "a bin holding only folders" reports staging/bin, while the nested talo/app/bin
    // case reports the staging root, since bin is only looked for at the top.
    const fs::path bin = *c.bin ? *args_.staging / c.bin : *args_.staging;
    EXPECT_EQ(talo::format_chain(result.error()), "No files found in staging: " + q(bin));
    EXPECT_EQ(h_.lines,
              (std::vector<std::string>{"Using pre-downloaded staging: " + q(*args_.staging),
                                        "Archive root: " + q(*args_.staging)}));
    EXPECT_TRUE(h_.tools.runs.empty());
    EXPECT_EQ(read_tree(args_.install_dir), installed);
  }
}

// The count takes the bin source's files alone, but a release of trees alone is installed
// when a tree holds a file.
TEST_F(HelperUpdateRun, ReleaseOfATreeAloneIsInstalled) {
  // Each case has no file in a bin source, but has a tree that holds a file.
  const struct {
    FileTree staging;
    const char* installed;  // the file it brings, relative to the installation
  } cases[] = {
      {{{"python/new.py", "new py"}}, "python/new.py"},
      {{{"python/", ""}, {"scripts/deep/s.ps1", "new s"}}, "scripts/deep/s.ps1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.installed);
    fresh_run();
    talo_test::remake_tree(*args_.staging, c.staging);
    // The same answers as a clean run, since the run goes on to stop, copy and start.
    h_.tools.answer("sc", {kOk, kOk, kStopped, kOk, kRunning, kOk});
    ASSERT_TRUE(run());
    ASSERT_GE(h_.lines.size(), 3u);
    // The count covers the bin source's files only, so it is zero even though the run goes on.
    EXPECT_EQ(h_.lines[2], "Found 0 files in staging");
    EXPECT_EQ(h_.lines.back(), "  sc start TaloUpdater: done");
    // By path: Windows finds "scripts" in the installation's "Scripts".
    EXPECT_EQ(
        talo_test::read_file_or_empty(args_.install_dir / fs::path(c.installed).make_preferred()),
        c.staging.rbegin()->second);
  }
}

// An agent whose stop did not take still holds the files that a restore replaces: the copy
// and the start roads end it first, as the time-out road does.
TEST_F(HelperUpdateRun, AgentStillThereIsEndedBeforeTheRestore) {
  // Covers both failure roads crossed with whether the agent really stopped.
  const struct {
    const char* what;
    bool copy_fails;  // otherwise the start fails
    bool stopped;     // whether the query before the restore shows it STOPPED
  } cases[] = {
      {"copy road, service stopped", true, true},
      {"copy road, service still there", true, false},
      {"start road, service stopped", false, true},
      {"start road, service still there", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_run();
    // The stop answers shared by every case; the start road then adds the failing start.
    std::vector<talo::Result<talo::ToolOutput>> sc = {kOk, kOk, kStopped};
    std::vector<std::string> runs = kStopRuns;
    if (c.copy_fails) {
      // A directory in the way of the `.old` name makes the rename fail.
      make_tree(*args_.staging, {{"bin/Helper.DLL", "new helper"}});
      make_tree(args_.install_dir, {{"Helper.DLL.old/keep", "k"}});
    } else {
      sc.push_back(kStartFailed);
      runs.push_back("sc start TaloAgent");
    }
    // The query before the restore decides whether taskkill runs, then the agent's restart
    // succeeds.
    sc.insert(sc.end(), {c.stopped ? kStopped : kStartPending, kOk});
    h_.tools.answer("sc", sc);
    runs.push_back("sc query TaloAgent");
    if (!c.stopped) runs.push_back("taskkill /f /im talo-agent.exe");
    runs.insert(runs.end(), {"sc start TaloAgent", "sc start TaloUpdater"});
    bool restored_before_kill = false;
    // "Rollback complete" goes to standard error only once the restore is done, so output already
    // written when the agent's taskkill runs would mean the restore had gone first.
    h_.hooked.before = [&](std::string_view tool, std::span<const std::string> args) {
      if (tool == "taskkill" && args[2] == "talo-agent.exe") {
        restored_before_kill = !h_.standard_error.empty();
      }
    };

    ASSERT_FALSE(run());
    EXPECT_EQ(run_texts(h_.tools.runs), runs);
    EXPECT_FALSE(restored_before_kill);
    EXPECT_EQ(h_.standard_error, "Rollback complete\n");
    std::vector<std::string> tail = {"Rolling back..."};
    if (!c.stopped) tail.push_back("  Service still running, trying taskkill...");
    tail.insert(tail.end(), {"  Post-rollback: sc start TaloAgent succeeded",
                             "  Post-rollback: sc start TaloUpdater succeeded"});
    ASSERT_GE(h_.lines.size(), tail.size());
    EXPECT_EQ(
        std::vector(h_.lines.end() - static_cast<std::ptrdiff_t>(tail.size()), h_.lines.end()),
        tail);
    // Only the three stop pauses, plus 3s after the taskkill; these roads make no quick stop of
    // their own.
    std::vector<seconds> pauses = {seconds(2), seconds(2), seconds(2)};
    if (!c.stopped) pauses.push_back(seconds(3));
    EXPECT_EQ(h_.pauses, pauses);
    EXPECT_EQ(read_tree(args_.install_dir)["talo-agent.exe"], "old agent");
  }
}

// A kept backup is the installation's only good copy: a run takes it as it stands, and an
// update or a restore from it that succeeds releases it.
TEST_F(HelperUpdateRun, KeptBackupIsUsedAsItStandsUntilARunSucceeds) {
  const FileTree kept = {
      {"talo-agent.exe", "good agent"}, {"python/", ""}, {"python/shared.py", "good shared"}};
  // The marker file that marks the backup as kept.
  const std::string marker(talo::kRestoreFailedMarker);
  const struct {
    const char* what;
    bool start_fails;
  } cases[] = {{"the update succeeds", false}, {"the restore succeeds", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_run();
    talo_test::remake_tree(args_.backup, kept);
    // Marks the backup as kept, as a failed restore would.
    ASSERT_TRUE(talo::mark_backup_kept(args_.backup, "an earlier restore failed"));
    h_.tools.answer(
        "sc",
        c.start_fails
            ? std::vector<talo::Result<talo::ToolOutput>>{kOk, kOk, kStopped, kStartFailed,
                                                          kStopped, kOk}
            : std::vector<talo::Result<talo::ToolOutput>>{kOk, kOk, kStopped, kOk, kRunning, kOk});
    FileTree during;  // the backup when the service is started
    // Takes a snapshot of the backup at the first sc start, after the copy, to show that the run
    // neither rebuilt it nor cleared it.
    h_.hooked.before = [&](std::string_view tool, std::span<const std::string> args) {
      if (tool == "sc" && args[0] == "start" && during.empty()) during = read_tree(args_.backup);
    };

    auto result = run();
    EXPECT_EQ(result.has_value(), !c.start_fails);
    const std::string backing_up = "Backing up current binaries to " + q(args_.backup) + "...";
    auto at = std::find(h_.lines.begin(), h_.lines.end(), backing_up);
    ASSERT_TRUE(at != h_.lines.end() && at + 2 < h_.lines.end())
        << testing::PrintToString(h_.lines);
    // The kept backup is neither rebuilt nor cleared, and the copy follows at once.
    EXPECT_EQ(*(at + 1), "  Backup kept: the last restore from it failed");
    EXPECT_EQ(*(at + 2), "Copying new files...");
    // The marker is still there during the run; afterwards it is gone, the rest of the backup is
    // unchanged and the backup is no longer kept.
    EXPECT_EQ(during.count(marker), 1u);
    during.erase(marker);
    EXPECT_EQ(during, kept);
    EXPECT_FALSE(talo::backup_is_kept(args_.backup));
    EXPECT_EQ(read_tree(args_.backup), kept);

    const FileTree installed = read_tree(args_.install_dir);
    // The restore copies the backup back without its marker.
    EXPECT_EQ(installed.count(marker), 0u);
    if (c.start_fails) {
      EXPECT_EQ(installed.at("talo-agent.exe"), "good agent");
      EXPECT_EQ(installed.at("python/shared.py"), "good shared");
      EXPECT_EQ(h_.standard_error, "Rollback complete\n");
    } else {
      EXPECT_EQ(installed.at("talo-agent.exe"), "new agent");
    }
  }
}

// Without an installation, the backup's listing fails: the services are started again, and no
// restore is tried and nothing is copied.
TEST_F(HelperUpdateRun, FailedBackupRestartsTheServicesAndCopiesNothing) {
  fs::remove_all(args_.install_dir);
  h_.tools.answer("sc", {kOk, kOk, kStopped, kOk});
  auto result = run();
  ASSERT_FALSE(result);
  // The listing's bare operating-system error.
  EXPECT_EQ(result.error().chain().size(), 1u);
  EXPECT_TRUE(result.error().os_code().has_value());
  EXPECT_EQ(run_texts(h_.tools.runs),
            concat(kStopRuns, {"sc start TaloAgent", "sc start TaloUpdater"}));
  EXPECT_EQ(std::vector(h_.lines.end() - 3, h_.lines.end()),
            (std::vector<std::string>{"Backing up current binaries to " + q(args_.backup) + "...",
                                      "  Post-rollback: sc start TaloAgent succeeded",
                                      "  Post-rollback: sc start TaloUpdater succeeded"}));
  EXPECT_FALSE(fs::exists(args_.install_dir));
  EXPECT_EQ(h_.standard_error, "");
}

// With neither source the run fails before logging, running a tool or creating the work directory.
TEST_F(HelperUpdateRun, RefusesToRunWithoutASource) {
  args_.staging.reset();
  fs::remove_all(args_.work_dir);
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(talo::format_chain(result.error()), "Either --staging or --download must be specified");
  EXPECT_TRUE(h_.tools.runs.empty());
  EXPECT_TRUE(h_.lines.empty());
  EXPECT_FALSE(fs::exists(args_.work_dir));
}

// The delay is logged and paused first; the run then fails for lack of a source.
TEST_F(HelperUpdateRun, WaitsTheDelayBeforeAnythingElse) {
  args_.delay = 5;
  args_.staging.reset();
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(h_.lines, std::vector<std::string>{"Waiting 5s before starting..."});
  EXPECT_EQ(h_.pauses, std::vector<seconds>{seconds(5)});
}

// With both set, the pre-downloaded staging is used, as the first line shows.
TEST_F(HelperUpdateRun, StagingWinsOverDownload) {
  args_.download = true;
  h_.tools.answer("sc", {kOk, kOk, kStopped, kOk, kRunning, kOk});
  ASSERT_TRUE(run());
  EXPECT_EQ(h_.lines.front(), "Using pre-downloaded staging: " + q(*args_.staging));
}

// A staging directory that does not exist is reported like one with no files.
TEST_F(HelperUpdateRun, MissingStagingEndsBeforeAnythingStops) {
  args_.staging = dir_ / "no such dir";
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(talo::format_chain(result.error()), "No files found in staging: " + q(*args_.staging));
  EXPECT_EQ(h_.lines,
            (std::vector<std::string>{"Using pre-downloaded staging: " + q(*args_.staging),
                                      "Archive root: " + q(*args_.staging)}));
  EXPECT_TRUE(h_.tools.runs.empty());
}

// The backup's earlier contents, nested ones included, are cleared, and only "Scripts" (capital S)
// of the installed trees is left out; the backup logs one line.
TEST(HelperInstallation, BackupTakesBinariesAndBothTreesCaseSensitively) {
  talo_test::TempDir dir;
  make_tree(dir / "install", kInstalled);
  make_tree(dir / "backup", {{"stale.exe", "x"}, {"old/deep.dll", "y"}});
  HelperHarness h;
  ASSERT_TRUE(backup_install_dir(dir / "install", dir / "backup", h.log));
  EXPECT_EQ(read_tree(dir / "backup"), kBackedUp);
  EXPECT_EQ(h.lines.size(), 1u);
}

// Only files at the root's top are copied, and the missing installation directory is created;
// sub/b.exe is skipped and no tree is copied.
TEST(HelperInstallation, ReleaseWithoutTreesCopiesOnlyItsFiles) {
  talo_test::TempDir dir;
  make_tree(dir / "root", {{"a.exe", "a"}, {"sub/b.exe", "b"}});
  HelperHarness h;
  ASSERT_TRUE(install_new_files(dir / "new" / "install", dir / "root", h.log));
  EXPECT_EQ(h.lines, std::vector<std::string>{"  Copied: \"a.exe\""});
  EXPECT_EQ(read_tree(dir / "new" / "install"), (FileTree{{"a.exe", "a"}}));
}

// Files are written over from the backup, `.old` and added files stay, and the python tree is
// replaced whole, so extra.py goes.
TEST(HelperInstallation, RollbackRestoresTheBackupOverTheInstallation) {
  talo_test::TempDir dir;
  make_tree(dir / "backup", {{"a.exe", "old a"}, {"python/p.py", "old p"}});
  make_tree(dir / "install", {{"a.exe", "new a"},
                              {"a.exe.old", "old a"},
                              {"added.dll", "n"},
                              {"python/p.py", "new p"},
                              {"python/extra.py", "e"}});
  HelperHarness h;
  ASSERT_TRUE(rollback(h.system, dir / "backup", dir / "install", h.log));
  EXPECT_EQ(read_tree(dir / "install"), (FileTree{{"a.exe", "old a"},
                                                  {"a.exe.old", "old a"},
                                                  {"added.dll", "n"},
                                                  {"python/", ""},
                                                  {"python/p.py", "old p"}}));
  EXPECT_EQ(h.standard_error, "Rollback complete\n");
  EXPECT_TRUE(h.lines.empty());
}

// A directory where a file goes fails the restore with the bare OS error and no "Rollback
// complete".
TEST(HelperInstallation, RollbackFailsOnAFileItCannotReplace) {
  talo_test::TempDir dir;
  make_tree(dir / "backup", {{"a.exe", "old a"}});
  make_tree(dir / "install", {{"a.exe/inside", "a directory in the way"}});
  HelperHarness h;
  auto result = rollback(h.system, dir / "backup", dir / "install", h.log);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain().size(), 1u);
  EXPECT_TRUE(result.error().os_code().has_value());
  EXPECT_EQ(h.standard_error, "");
}

// A restore tries every entry, the files (the executables) before the trees, and fails with
// the first error, marking the backup as kept; a mark that cannot be written is logged. The
// file that refuses is the last one listed and the tree that refuses is listed before it, so
// that the error returned tells the restore's order from the listing's.
TEST(HelperInstallation, RollbackRestoresFilesFirstAndGoesOnPastFailures) {
  for (const bool marker_blocked : {false, true}) {
    SCOPED_TRACE(marker_blocked ? "marker blocked" : "marker written");
    talo_test::TempDir dir;
    const fs::path backup = dir / "backup";
    const fs::path install = dir / "install";
    const FileTree backup_files = {{"a.exe", "old a"}, {"b.dll", "old b"}, {"z.exe", "old z"}};
    make_tree(backup, backup_files);
    // The file that will be blocked is the last of the files in listing order.
    const std::string blocked_file = listing_order(backup).back();
    make_tree(backup, {{"python/p.py", "old p"}});
    // Creates trees until one is listed before blocked_file; the last tree created is the one that
    // will refuse.
    const std::vector<std::string> trees = talo_test::make_listed_before(
        backup, blocked_file, "0-scripts", [&](const std::string& tree) {
          make_tree(backup, {{tree + "/s.ps1", "old s"}});
        });
    const std::string blocked_tree = trees.back();
    ASSERT_LT(listing_position(backup, blocked_tree), listing_position(backup, blocked_file))
        << testing::PrintToString(listing_order(backup));
    // A directory at the marker's name keeps the marker from being written.
    if (marker_blocked) make_tree(backup / std::string(talo::kRestoreFailedMarker), {{"x", ""}});
    // A directory where a file goes and a file where a tree goes: each refuses its restore.
    const FileTree in_the_way = {
        {blocked_file + "/", ""}, {blocked_file + "/inside", "in the way"}, {blocked_tree, "f"}};
    make_tree(install, in_the_way);
    FileTree expected = in_the_way;
    // Every other backed-up file is installed as "new" and is expected back with its backed-up
    // bytes.
    for (const auto& [name, bytes] : backup_files) {
      if (name == blocked_file) continue;
      make_tree(install, {{name, "new"}});
      expected[name] = bytes;
    }
    make_tree(install, {{"python/p.py", "new p"}});
    expected.insert({{"python/", ""}, {"python/p.py", "old p"}});
    for (const std::string& tree : trees) {
      if (tree != blocked_tree) expected.insert({{tree + "/", ""}, {tree + "/s.ps1", "old s"}});
    }
    // The two refusals alone, to tell which one the restore returns.
    make_tree(dir / "probe", in_the_way);
    HelperHarness h;
    const std::string file_error =
        talo_test::copy_error(backup / blocked_file, dir / "probe" / blocked_file);
    auto tree_refused = copy_dir_tree(backup / blocked_tree, dir / "probe" / blocked_tree, h.log);
    ASSERT_FALSE(tree_refused);
    ASSERT_NE(file_error, talo::format_chain(tree_refused.error()));

    auto result = rollback(h.system, backup, install, h.log);
    ASSERT_FALSE(result);
    // The file's error is returned even though the refusing tree is listed first, which shows the
    // files are restored before the trees.
    EXPECT_EQ(talo::format_chain(result.error()), file_error);
    EXPECT_EQ(read_tree(install), expected);
    EXPECT_EQ(h.standard_error, "");
    if (marker_blocked) {
      EXPECT_FALSE(talo::backup_is_kept(backup));
      ASSERT_EQ(h.lines.size(), 1u);
      EXPECT_TRUE(h.lines[0].starts_with("  Could not mark the backup as kept: ")) << h.lines[0];
    } else {
      EXPECT_TRUE(talo::backup_is_kept(backup));
      EXPECT_NE(
          talo_test::read_file(backup / std::string(talo::kRestoreFailedMarker)).find(file_error),
          std::string::npos);
      EXPECT_TRUE(h.lines.empty()) << testing::PrintToString(h.lines);
    }
  }
}

// Windows refuses to write the running helper's own file: a restore leaves it alone when it
// holds the backup's bytes, and otherwise moves it aside to its `.old` name first.
TEST(HelperInstallation, RollbackNeverWritesOverTheRunningHelper) {
  const struct {
    const char* what;
    const char* installed;
    bool own;  // whether the installed file is the running helper's
    FileTree expected;
  } cases[] = {
      {"own file, unchanged", "helper 1", true, {{"talo-update-helper.exe", "helper 1"}}},
      {"own file, changed",
       "helper 2",
       true,
       {{"talo-update-helper.exe", "helper 1"}, {"talo-update-helper.exe.old", "helper 2"}}},
      {"another copy runs", "helper 2", false, {{"talo-update-helper.exe", "helper 1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    talo_test::TempDir dir;
    make_tree(dir / "backup", {{"talo-update-helper.exe", "helper 1"}});
    make_tree(dir / "install", {{"talo-update-helper.exe", c.installed}});
    make_tree(dir / "elsewhere", {{"talo-update-helper.exe", c.installed}});
    const fs::path installed = dir / "install" / "talo-update-helper.exe";
    // A time that a copy over the file would not leave.
    const auto long_ago = fs::last_write_time(installed) - std::chrono::hours(24 * 400);
    fs::last_write_time(installed, long_ago);
    HelperHarness h;
    // Either this installed file or an identical copy elsewhere is the running helper.
    h.system.own_executable = c.own ? installed : dir / "elsewhere" / "talo-update-helper.exe";
    auto result = rollback(h.system, dir / "backup", dir / "install", h.log);
    ASSERT_TRUE(result) << talo::format_chain(result.error());
    EXPECT_EQ(read_tree(dir / "install"), c.expected);
    // The time stays only when the own file already held the backup's bytes and was left alone.
    EXPECT_EQ(fs::last_write_time(installed) == long_ago, c.own && c.expected.size() == 1);
    EXPECT_EQ(h.standard_error, "Rollback complete\n");
  }
}

// The copy merges into the destination: nested and empty folders are created, existing files are
// written over, and extra files stay.
TEST(HelperInstallation, CopyDirTreeCopiesNestedTreesOverExistingFiles) {
  talo_test::TempDir dir;
  make_tree(dir / "src", {{"a/b/c.txt", "c"}, {"top.txt", "new"}, {"empty/", ""}});
  make_tree(dir / "dst", {{"top.txt", "old"}, {"keep.txt", "k"}});
  HelperHarness h;
  ASSERT_TRUE(copy_dir_tree(dir / "src", dir / "dst", h.log));
  EXPECT_EQ(read_tree(dir / "dst"), (FileTree{{"a/", ""},
                                              {"a/b/", ""},
                                              {"a/b/c.txt", "c"},
                                              {"empty/", ""},
                                              {"top.txt", "new"},
                                              {"keep.txt", "k"}}));
  // A missing source gives a one-link error and logs nothing.
  auto missing = copy_dir_tree(dir / "nothing", dir / "dst2", h.log);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain().size(), 1u);
  EXPECT_TRUE(h.lines.empty());
}

// Links in the trees are never followed: the copy skips each with a line, the removal of the
// old backup and of a tree to restore takes each as itself.
TEST(HelperInstallation, LinksInTheTreesAreNeverFollowed) {
  talo_test::TempDir dir;
  const fs::path outside = dir / "outside";
  const FileTree kept{{"keep.txt", "K"}, {"sub/", ""}, {"sub/deep.txt", "D"}};
  make_tree(outside, kept);
  make_tree(dir / "install", {{"a.exe", "a"}, {"python/p.py", "p"}});
  make_tree(dir / "backup", {{"stale.exe", "x"}});
  // Skips the test where the platform or its rights allow no directory link.
  if (!talo_test::make_directory_link(outside, dir / "install" / "python" / "linked")) {
    GTEST_SKIP() << "no link can be made here";
  }
  // A link to its own parent would make a copy that followed links recurse without end.
  ASSERT_TRUE(talo_test::make_directory_link(dir / "install" / "python",
                                             dir / "install" / "python" / "up"));
  // A link in the old backup, to check that clearing the backup does not empty its target.
  ASSERT_TRUE(talo_test::make_directory_link(outside, dir / "backup" / "linked-old"));
  HelperHarness h;
  ASSERT_TRUE(backup_install_dir(dir / "install", dir / "backup", h.log));
  EXPECT_EQ(read_tree(dir / "backup"),
            (FileTree{{"a.exe", "a"}, {"python/", ""}, {"python/p.py", "p"}}));
  // Drops the first line (the one line backup_install_dir logs, as the earlier test shows) and
  // sorts the rest, since the skips come in listing order.
  std::vector<std::string> lines(h.lines.begin() + 1, h.lines.end());
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "  Skipping link: " + talo::quoted_path(dir / "install" / "python" / "linked"),
                "  Skipping link: " + talo::quoted_path(dir / "install" / "python" / "up")}));

  // The installation's python is a link now: the restore replaces the link alone.
  fs::remove_all(dir / "install" / "python");
  // The installation's python becomes a link to outside, so the restore has to replace the link
  // and leave outside unchanged.
  ASSERT_TRUE(talo_test::make_directory_link(outside, dir / "install" / "python"));
  ASSERT_TRUE(rollback(h.system, dir / "backup", dir / "install", h.log));
  EXPECT_FALSE(fs::is_symlink(dir / "install" / "python"));
  EXPECT_EQ(read_tree(dir / "install"),
            (FileTree{{"a.exe", "a"}, {"python/", ""}, {"python/p.py", "p"}}));
  EXPECT_EQ(read_tree(outside), kept);
}

}  // namespace
}  // namespace talo_helper
