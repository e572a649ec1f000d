/*
 * Tests the updater's two-step self-replacement. Staging copies an executable chosen from the data
 * directory's updates area to a fixed pending name beside the running executable. The swap, on a
 * later start, first removes a leftover old file, then renames the running executable to the old
 * name and the pending copy into its place. The SelfUpdate fixture builds a temporary bin and data
 * tree and runs the staging coroutine to completion on the fixture's blocking() executor. Each
 * test then compares the files beside the executable, and the events captured by the fixture's
 * sink, with what it expects. Failures are forced with directories in place of files, with missing
 * directories and with a rename hook that refuses chosen sources.
 */
#include "updater/src/update/self_update.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/files/file_moves.hpp"
#include "common/files/path_text.hpp"
#include "common/log.hpp"
#include "tests/support/capturing_sink.hpp"
#include "tests/support/file_step_fixture.hpp"
#include "tests/support/file_tree.hpp"
#include "tests/support/run_task.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/zip_builder.hpp"
#include "updater/src/update/updater_extract.hpp"

namespace talo_updater {
namespace {

namespace fs = std::filesystem;
using talo::log::Level;
using talo_test::Event;
using talo_test::FileTree;
using talo_test::make_tree;
using talo_test::read_tree;

// Every expected event is built under the self_update target, so a comparison also checks which
// logger emitted it.
constexpr talo_test::EventsOf ev{"talo_updater::self_update"};

// The success event of staging: source and destination as UTF-8 text joined by a separator
// sequence.
Event staged(const fs::path& from, const fs::path& to) {
  return ev(Level::Info, "Self-update staged: " + talo::path_to_utf8(from) + " \xE2\x86\x92 " +
                             talo::path_to_utf8(to));
}

// Gives stage_self_update's coroutine an int result so that run_task can drive it.
asio::awaitable<int> stage_task(fs::path data_dir, talo::Result<fs::path> executable,
                                asio::any_io_executor pool) {
  co_await stage_self_update(std::move(data_dir), std::move(executable), std::move(pool));
  co_return 0;
}

class SelfUpdate : public talo_test::FileStepFixture {
 protected:
  void SetUp() override {
    FileStepFixture::SetUp();
    // This content identifies the running binary: a candidate with exactly these bytes must not be
    // staged.
    make_tree(bin, {{"talo-updater.exe", "running updater"}});
  }

  void stage(talo::Result<fs::path> executable) {
    // The task runs to completion before stage returns, so files and events can be inspected right
    // after.
    talo_test::run_task(stage_task(data, std::move(executable), blocking()));
  }
  void stage() { stage(exe); }
  // Returns the files beside the executable other than the executable itself.
  FileTree beside_exe() {
    // Starts from the real directory listing, so any stray file beside the executable shows up in
    // the comparison.
    FileTree tree = read_tree(bin);
    tree.erase("talo-updater.exe");
    return tree;
  }

  // Passed as the data directory; staging looks for candidates under its updates subdirectory.
  const fs::path data = tmp / "data";
  const fs::path updates = data / "updates";
  const fs::path bin = tmp / "bin";
  const fs::path exe = bin / "talo-updater.exe";
  // The pending and old names stay fixed even when the running executable has another name (see
  // StagesWhateverTheRunningExecutableIsCalled).
  const fs::path pending = bin / "talo-updater-pending.exe";
  const fs::path old = bin / "talo-updater-old.exe";
};

// --- staging ----------------------------------------------------------------------------------

// Which staging directory and which of its files is taken is choose_self_update_source's
// (staging_area_test.cpp); this is its copy beside the executable.
TEST_F(SelfUpdate, StagesTheChosenExecutableBesideTheRunningOne) {
  // 0.10.0 must win over 0.9.0, although "0.9.0" is greater as plain text, so the choice follows
  // version order. The candidate may also sit under extracted/bin.
  make_tree(updates, {{"0.9.0/extracted/talo-updater.exe", "0.9.0"},
                      {"0.10.0/extracted/bin/talo-updater.exe", "0.10.0"}});
  stage();
  EXPECT_EQ(beside_exe(), (FileTree{{"talo-updater-pending.exe", "0.10.0"}}));
  EXPECT_EQ(sink.events(),
            std::vector<Event>{
                staged(updates / "0.10.0" / "extracted" / "bin" / "talo-updater.exe", pending)});
}

TEST_F(SelfUpdate, StagesNothingWhenNoStagingDirectoryHoldsAnExecutable) {
  // Neither location is taken as a candidate, so nothing is copied and nothing is logged.
  make_tree(updates, {{"1.0.0/extracted/talo-1.0.0/bin/talo-updater.exe", "nested"},
                      {"backup/extracted/talo-updater.exe", "backup"}});
  stage();
  EXPECT_EQ(beside_exe(), FileTree{});
  EXPECT_EQ(sink.events(), std::vector<Event>{});
}

// With no updates directory at all, staging is a silent no-op.
TEST_F(SelfUpdate, StagesNothingWithoutAStagingArea) {
  stage();
  EXPECT_EQ(beside_exe(), FileTree{});
  EXPECT_EQ(sink.events(), std::vector<Event>{});
}

TEST_F(SelfUpdate, KeepsAPendingCopyThatIsAlreadyThere) {
  make_tree(updates, {{"2.0.0/extracted/talo-updater.exe", "2.0.0"}});
  // An existing pending copy is left alone even though a newer release (2.0.0) is available.
  make_tree(bin, {{"talo-updater-pending.exe", "1.5.0"}});
  stage();
  // A second run, standing for the next start, must not overwrite the pending copy or log anything
  // either.
  stage();
  EXPECT_EQ(beside_exe(), (FileTree{{"talo-updater-pending.exe", "1.5.0"}}));
  EXPECT_EQ(sink.events(), std::vector<Event>{});
}

TEST_F(SelfUpdate, StagesNoCopyOfTheRunningExecutable) {
  // Same bytes as the running binary: only a debug event is logged, and no copy is made.
  make_tree(updates, {{"2.0.0/extracted/talo-updater.exe", "running updater"}});
  stage();
  EXPECT_EQ(beside_exe(), FileTree{});
  EXPECT_EQ(
      sink.events(),
      std::vector<Event>{
          ev(Level::Debug, "Self-update candidate is the running binary, not staged",
             {{"path", talo::quoted_path(updates / "2.0.0" / "extracted" / "talo-updater.exe")}})});
}

TEST_F(SelfUpdate, StagesAnExecutableOfTheSameSizeWithOtherBytes) {
  // Only the last byte differs from the running binary, so the check compares content, not just
  // size.
  make_tree(updates, {{"2.0.0/extracted/talo-updater.exe", "running updatex"}});
  stage();
  EXPECT_EQ(beside_exe(), (FileTree{{"talo-updater-pending.exe", "running updatex"}}));
}

TEST_F(SelfUpdate, StagesWhateverTheRunningExecutableIsCalled) {
  make_tree(updates, {{"2.0.0/extracted/talo-updater.exe", "2.0.0"}});
  // beside_exe erases only "talo-updater.exe", so renamed.exe stays in the tree; the pending copy
  // still gets its fixed name.
  make_tree(bin, {{"renamed.exe", "running updater"}});
  stage(bin / "renamed.exe");
  FileTree expected{{"renamed.exe", "running updater"}, {"talo-updater-pending.exe", "2.0.0"}};
  EXPECT_EQ(beside_exe(), expected);
}

TEST_F(SelfUpdate, WarnsWhenTheExecutablesPathIsUnknownAndACandidateExists) {
  // No candidate exists yet, so an unknown executable path is not worth a warning.
  stage(talo::fail("no path"));
  EXPECT_EQ(sink.events(), std::vector<Event>{});
  make_tree(updates, {{"2.0.0/extracted/talo-updater.exe", "2.0.0"}});
  // With a candidate, the warning's error field shows only the outermost context, "outer".
  stage(talo::fail(talo::Error("no path").context("outer")));
  EXPECT_EQ(beside_exe(), FileTree{});
  EXPECT_EQ(sink.events(),
            std::vector<Event>{ev(Level::Warn, "Cannot determine exe path for self-update staging",
                                  {{"error", "outer"}})});
}

TEST_F(SelfUpdate, StagesNothingForAnExecutableWithoutDirectory) {
  make_tree(updates, {{"2.0.0/extracted/talo-updater.exe", "2.0.0"}});
  // A bare file name has no parent directory to stage into; this is skipped silently.
  stage(fs::path("talo-updater.exe"));
  EXPECT_EQ(beside_exe(), FileTree{});
  EXPECT_EQ(sink.events(), std::vector<Event>{});
}

TEST_F(SelfUpdate, WarnsWhenTheCopyFailsAndLeavesNoPendingFile) {
  // The trailing slash makes the candidate a directory of that name, so the copy fails at the OS
  // level.
  make_tree(updates, {{"2.0.0/extracted/talo-updater.exe/", ""}});
  stage();
  EXPECT_EQ(beside_exe(), FileTree{});
  auto events = sink.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, Level::Warn);
  EXPECT_EQ(events[0].message, "Failed to stage self-update binary");
  ASSERT_EQ(events[0].fields.size(), 1u);
  EXPECT_EQ(events[0].fields[0].first, "error");
  // Only the OS-error marker is checked, since the rest of the text depends on the platform.
  EXPECT_NE(events[0].fields[0].second.find("(os error "), std::string::npos);

  sink.clear();
  fs::remove_all(updates);
  make_tree(updates, {{"2.0.0/extracted/talo-updater.exe", "2.0.0"}});
  // The executable's directory does not exist, and staging must not create it to place the copy.
  stage(tmp / "missing" / "talo-updater.exe");
  EXPECT_FALSE(fs::exists(tmp / "missing"));
  events = sink.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, Level::Warn);
  EXPECT_EQ(events[0].message, "Failed to stage self-update binary");
}

// The staging directory as the update's extraction left it: an executable whose data failed
// its check leaves no file of its name to stage, while a release whose extraction (and so its
// update) failed at a later entry still has its complete executable staged.
TEST_F(SelfUpdate, StagesOnlyAnExecutableThatWasExtractedWhole) {
  // 100,000 bytes, large enough that the deflated entry spans real compressed data.
  const std::string updater = talo_test::sample_bytes(100'000, 7);
  // Method 8 is deflate. The stored CRC is off by one, so extraction writes the data but then
  // fails the check for this entry.
  const talo_test::ZipBuilderEntry broken{.name = "bin/talo-updater.exe",
                                          .data = updater,
                                          .payload = talo_test::deflate_raw(updater),
                                          .method = 8,
                                          .crc = talo_test::crc32_of(updater) + 1};
  // A stored agent entry whose checksum also fails, used as the entry after a good executable.
  const talo_test::ZipBuilderEntry broken_agent{
      .name = "bin/talo-agent.exe", .data = "agent", .crc = talo_test::crc32_of("agent") + 1};
  struct Case {
    const char* name;
    std::vector<talo_test::ZipBuilderEntry> entries;
    bool staged;
  };
  // The order of entries decides the outcome: a broken executable after a good agent, or a good
  // executable before a broken agent.
  const Case cases[] = {
      {"the executable's checksum fails",
       {{.name = "bin/talo-agent.exe", .data = "agent"}, broken},
       false},
      {"a later entry's checksum fails",
       {{.name = "bin/talo-updater.exe", .data = updater}, broken_agent},
       true},
  };
  for (const Case& c : cases) {
    // Each case starts with no staging area, no pending copy and no earlier events.
    fs::remove_all(updates);
    fs::remove(pending);
    sink.clear();
    const fs::path staging = updates / "1.0.0";
    fs::create_directories(staging / "extracted");
    talo_test::ZipBuilder zip;
    for (const auto& entry : c.entries) zip.add(entry);
    talo_test::write_file(staging / "update.zip", zip.build());
    // Both archives must fail to extract; staging then sees only what extraction left on disk.
    ASSERT_FALSE(extract_zip(staging / "update.zip", staging / "extracted")) << c.name;

    stage();
    const fs::path source = staging / "extracted" / "bin" / "talo-updater.exe";
    const FileTree expected =
        c.staged ? FileTree{{"talo-updater-pending.exe", updater}} : FileTree{};
    EXPECT_EQ(beside_exe(), expected) << c.name;
    EXPECT_EQ(sink.events(),
              c.staged ? std::vector<Event>{staged(source, pending)} : std::vector<Event>{})
        << c.name;
  }
}

// --- the swap ---------------------------------------------------------------------------------

struct SwapCase {
  const char* name;
  FileTree before;
  // true when a swap happened, false when nothing was pending, or the error returned.
  talo::Result<bool> result;
  FileTree after;
  std::vector<Event> events;
};

class SelfUpdateSwap : public SelfUpdate, public ::testing::WithParamInterface<SwapCase> {};

// The removal event names only the file name, not the full path.
const Event kRemoved = ev(Level::Info, "Removed old updater binary: talo-updater-old.exe");
const Event kFound = ev(Level::Info, "Pending self-update found, applying...");
const Event kApplied =
    ev(Level::Info, "Self-update applied. Process will restart with new binary.");

TEST_P(SelfUpdateSwap, SwapsThePendingCopyIn) {
  // Drops the executable that SetUp created, so each case's before tree is exactly what lies in
  // bin.
  fs::remove_all(bin);
  make_tree(bin, GetParam().before);
  EXPECT_EQ(apply_pending_self_update(exe), GetParam().result);
  EXPECT_EQ(read_tree(bin), GetParam().after);
  EXPECT_EQ(sink.events(), GetParam().events);
}

// The last case runs all three steps in order. Old "1" is removed, current "2" becomes old, and
// pending "3" becomes current, so the events read removed, found, applied.
INSTANTIATE_TEST_SUITE_P(
    Cases, SelfUpdateSwap,
    ::testing::Values(
        SwapCase{
            "NothingPending", {{"talo-updater.exe", "1"}}, false, {{"talo-updater.exe", "1"}}, {}},
        SwapCase{"PendingBesideTheCurrent",
                 {{"talo-updater.exe", "1"}, {"talo-updater-pending.exe", "2"}},
                 true,
                 {{"talo-updater.exe", "2"}, {"talo-updater-old.exe", "1"}},
                 {kFound, kApplied}},
        SwapCase{"PendingWithoutACurrent",
                 {{"talo-updater-pending.exe", "2"}},
                 true,
                 {{"talo-updater.exe", "2"}},
                 {kFound, kApplied}},
        SwapCase{"TheOldFileRemovedAtTheNextStart",
                 {{"talo-updater.exe", "2"}, {"talo-updater-old.exe", "1"}},
                 false,
                 {{"talo-updater.exe", "2"}},
                 {kRemoved}},
        SwapCase{"AnOldFileLeftBeforeASwap",
                 {{"talo-updater.exe", "2"},
                  {"talo-updater-old.exe", "1"},
                  {"talo-updater-pending.exe", "3"}},
                 true,
                 {{"talo-updater.exe", "3"}, {"talo-updater-old.exe", "2"}},
                 {kRemoved, kFound, kApplied}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SelfUpdate, AnOldFileThatCannotBeRemovedIsOnlyAWarningUntilTheRenameNeedsItsPlace) {
  // A directory that is not empty stands for a file that the system refuses to delete.
  make_tree(bin, {{"talo-updater-old.exe/keep", "x"}});
  // With nothing pending, a failed removal is only a warning and the result is false.
  EXPECT_EQ(apply_pending_self_update(exe), false);
  auto events = sink.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, Level::Warn);
  EXPECT_EQ(events[0].message, "Failed to remove old updater binary (non-fatal)");
  ASSERT_EQ(events[0].fields.size(), 1u);
  EXPECT_NE(events[0].fields[0].second.find("(os error "), std::string::npos);

  sink.clear();
  make_tree(bin, {{"talo-updater-pending.exe", "2"}});
  // Now a swap is pending, but the old name is still taken, so renaming the current executable
  // fails. The error is returned and nothing moves.
  auto swapped = apply_pending_self_update(exe);
  ASSERT_FALSE(swapped);
  EXPECT_TRUE(swapped.error().message().starts_with("Failed to rename current updater to old: "))
      << swapped.error().message();
  // Entries with a trailing slash stand for directories in the tree that is read back.
  EXPECT_EQ(read_tree(bin), (FileTree{{"talo-updater.exe", "running updater"},
                                      {"talo-updater-pending.exe", "2"},
                                      {"talo-updater-old.exe/", ""},
                                      {"talo-updater-old.exe/keep", "x"}}));
}

// The old file is removed as a file: an empty directory of its name is refused like any entry
// the system does not delete.
TEST_F(SelfUpdate, AnOldDirectoryIsNotRemovedAsTheOldFile) {
  // Even an empty directory under the old name is refused and left in place.
  make_tree(bin, {{"talo-updater-old.exe/", ""}});
  EXPECT_EQ(apply_pending_self_update(exe), false);
  auto events = sink.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, Level::Warn);
  EXPECT_EQ(events[0].message, "Failed to remove old updater binary (non-fatal)");
  EXPECT_TRUE(fs::is_directory(bin / "talo-updater-old.exe"));
}

TEST_F(SelfUpdate, TheSwapFailsWithTheExecutablesPathError) {
  const talo::Error error = talo::Error("no path").context("outer");
  // An error for the executable's path is passed through unchanged.
  EXPECT_EQ(apply_pending_self_update(talo::fail(error)), talo::Result<bool>(talo::fail(error)));
  // A path without a directory yields its own fixed error, and neither case logs anything.
  EXPECT_EQ(apply_pending_self_update(fs::path("talo-updater.exe")),
            talo::Result<bool>(talo::fail("Cannot determine exe directory")));
  EXPECT_EQ(sink.events(), std::vector<Event>{});
}

// Renames as the system does, but fails the renames whose source is named `failing`.
detail::RenameFile failing_rename(std::vector<std::string> failing) {
  return
      [failing = std::move(failing)](const fs::path& from, const fs::path& to) -> talo::Result<> {
        for (const auto& name : failing) {
          // The returned message ends in "denied", the outermost context, and not in "refused".
          if (from.filename() == name) return talo::fail(talo::Error("refused").context("denied"));
        }
        return talo::rename_file(from, to);
      };
}

TEST_F(SelfUpdate, AHalfSwapPutsTheCurrentExecutableBack) {
  make_tree(bin, {{"talo-updater-pending.exe", "2"}});
  // This overload takes the bin directory and a rename hook. Here current→old succeeds, then
  // pending→current is refused, so the code renames old back to current.
  EXPECT_EQ(detail::apply_pending_self_update(bin, failing_rename({"talo-updater-pending.exe"})),
            talo::Result<bool>(talo::fail("Failed to rename pending updater to current: denied")));
  EXPECT_EQ(read_tree(bin),
            (FileTree{{"talo-updater.exe", "running updater"}, {"talo-updater-pending.exe", "2"}}));
  // A successful restore logs nothing beyond the found event; the error alone reports the failure.
  EXPECT_EQ(sink.events(), std::vector<Event>{kFound});
}

TEST_F(SelfUpdate, AHalfSwapWhoseRestoreFailsWarns) {
  make_tree(bin, {{"talo-updater-pending.exe", "2"}});
  // Also refusing the old name makes the restore fail, leaving the running binary under the old
  // name.
  auto rename = failing_rename({"talo-updater-pending.exe", "talo-updater-old.exe"});
  EXPECT_EQ(detail::apply_pending_self_update(bin, rename),
            talo::Result<bool>(talo::fail("Failed to rename pending updater to current: denied")));
  EXPECT_EQ(read_tree(bin), (FileTree{{"talo-updater-old.exe", "running updater"},
                                      {"talo-updater-pending.exe", "2"}}));
  EXPECT_EQ(sink.events(),
            (std::vector<Event>{kFound, ev(Level::Warn, "Failed to restore current updater binary",
                                           {{"error", "denied"}})}));
}

TEST_F(SelfUpdate, AFailedRenameOfTheCurrentExecutableChangesNothing) {
  make_tree(bin, {{"talo-updater-pending.exe", "2"}});
  // The first rename fails, so no file moves and the pending copy stays for a later attempt.
  EXPECT_EQ(detail::apply_pending_self_update(bin, failing_rename({"talo-updater.exe"})),
            talo::Result<bool>(talo::fail("Failed to rename current updater to old: denied")));
  EXPECT_EQ(read_tree(bin),
            (FileTree{{"talo-updater.exe", "running updater"}, {"talo-updater-pending.exe", "2"}}));
}

// --- both steps, start after start -----------------------------------------------------------

TEST_F(SelfUpdate, ASwappedExecutableIsNotStagedAgain) {
  make_tree(updates, {{"0.9.0/extracted/bin/talo-updater.exe", "0.9.0"},
                      {"0.10.0/extracted/bin/talo-updater.exe", "0.10.0"}});
  stage();
  // 0.10.0 is staged and swapped in; the previous binary is kept under the old name.
  ASSERT_EQ(apply_pending_self_update(exe), true);
  EXPECT_EQ(read_tree(bin), (FileTree{{"talo-updater.exe", "0.10.0"},
                                      {"talo-updater-old.exe", "running updater"}}));
  // The starts after the swap run the new executable: one removes the old file, and no later
  // cycle stages the same bytes again, so no later start swaps.
  for (int start = 0; start < 3; ++start) {
    EXPECT_EQ(apply_pending_self_update(exe), false);
    stage();
    stage();
  }
  EXPECT_EQ(read_tree(bin), (FileTree{{"talo-updater.exe", "0.10.0"}}));
}

}  // namespace
}  // namespace talo_updater
