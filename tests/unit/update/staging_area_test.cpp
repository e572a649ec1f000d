// The staging area on real directories: the clean-up of old staging directories and the
// choice of the executable that the self-update stages.

#include "updater/src/update/staging_area.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/files/path_text.hpp"
#include "common/log.hpp"
#include "tests/support/capturing_sink.hpp"
#include "tests/support/file_step_fixture.hpp"
#include "tests/support/file_tree.hpp"
#include "tests/support/run_task.hpp"
#include "tests/support/temp_dir.hpp"

namespace talo_updater {
namespace {

namespace fs = std::filesystem;
using talo::log::Level;
using talo_test::Event;
using talo_test::FileTree;
using talo_test::make_tree;
// The log target that cleanup events are read from, so events of other targets never reach
// cleaned().
constexpr const char* kTarget = "talo_updater::updater";

// ---- cleanup_old_staging --------------------------------------------------------------------

class CleanupOldStaging : public talo_test::FileStepFixture {
 protected:
  // The staging area is the updates folder under the temporary directory, which cleanup() passes
  // to cleanup_old_staging as the data directory.
  fs::path updates() const { return tmp / "updates"; }

  // Each staging directory is given the shape of a real one: an executable under extracted/bin and
  // an archive beside it. Removing one therefore means removing a tree that is not empty.
  void make_dirs(const std::vector<std::string>& names) {
    for (const auto& name : names) {
      fs::create_directories(updates() / name / "extracted" / "bin");
      talo_test::write_file(updates() / name / "extracted" / "bin" / "talo-agent.exe", "MZ");
      talo_test::write_file(updates() / name / "release.zip", "PK");
    }
  }

  // Runs the cleanup coroutine to its end on the fixture's blocking executor. It is passed the
  // temporary directory, whose updates folder is the staging area.
  void cleanup() { talo_test::run_task(cleanup_old_staging(tmp.path(), blocking())); }

  std::vector<Event> events() const { return sink.events_of(kTarget); }

  // Returns the names in the staging area, sorted by bytes.
  std::vector<std::string> remaining() const {
    // Sorted, so the comparison with the expected names does not depend on the order in which
    // directory_iterator yields entries.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(updates())) {
      names.push_back(talo::path_to_utf8(entry.path().filename()));
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Returns the names of the "Cleaning up" events, in order.
  std::vector<std::string> cleaned() const {
    // Each event of the target must be an info-level cleanup message with exactly one field, dir.
    // Any other event fails the test, so the returned list also proves that nothing else was
    // logged.
    std::vector<std::string> names;
    for (const auto& e : events()) {
      EXPECT_EQ(e.message, "Cleaning up old staging directory");
      EXPECT_EQ(e.level, Level::Info);
      if (e.fields.size() == 1 && e.fields[0].first == "dir") {
        names.push_back(e.fields[0].second);
      } else {
        ADD_FAILURE() << "no dir field alone: " << e;
      }
    }
    return names;
  }
};

// dirs become full staging directories and files become plain files holding "0.4.22". removed
// lists the names in the order the cleanup logs them.
struct CleanupCase {
  const char* name;
  std::vector<std::string> dirs;
  std::vector<std::string> files;
  std::vector<std::string> removed;  // in the order they are removed
};

// The cases show the order the cleanup uses, and the two greatest names always stay. Names that do
// not parse as versions rank below every version and among themselves by bytes, so "Zed" goes
// before "tmp". In that case 1.0.0 and 1.0.0+b stay, and Zed, tmp, 0.9.9 and 1.0.0-rc.1 go.
// "backup" and the state files, matched exactly, are never candidates, and neither are plain
// files.
TEST_F(CleanupOldStaging, KeepsTheTwoNewestStagingDirectories) {
  const CleanupCase cases[] = {
      {"the state entries are no candidates",
       {"0.4.20", "0.4.21", "0.4.22", "backup"},
       {"current-version.txt", "last-update-result.json"},
       {"0.4.20"}},
      {"versions, not bytes: 0.9.0 is the oldest", {"0.10.0", "0.11.0", "0.9.0"}, {}, {"0.9.0"}},
      {"two directories stay", {"0.4.21", "0.4.22"}, {}, {}},
      {"one directory stays", {"0.4.22"}, {}, {}},
      {"a file named like a version is not removed",
       {"0.4.20", "0.4.21"},
       {"0.4.19", "0.4.18"},
       {}},
      {"a file is no candidate among many directories",
       {"0.4.20", "0.4.21", "0.4.22"},
       {"0.4.19"},
       {"0.4.20"}},
      {"names that are no versions go first, by bytes",
       {"1.0.0", "tmp", "1.0.0-rc.1", "Zed", "0.9.9", "1.0.0+b"},
       {},
       {"Zed", "tmp", "0.9.9", "1.0.0-rc.1"}},
      {"the state names are matched exactly",
       {"Backup", "backup.old", "0.4.21", "0.4.22"},
       {},
       {"Backup", "backup.old"}},
      {"a version with a v is no version", {"v0.5.0", "0.4.21", "0.4.22"}, {}, {"v0.5.0"}},
  };
  // Each case starts from an empty staging area and a cleared sink, so files and events from the
  // previous case cannot count for this one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink.clear();
    fs::remove_all(updates());
    fs::create_directories(updates());
    make_dirs(c.dirs);
    // The plain files are read back after the cleanup to show they were neither removed nor
    // rewritten.
    for (const auto& f : c.files) talo_test::write_file(updates() / f, "0.4.22");

    cleanup();

    EXPECT_EQ(cleaned(), c.removed);
    // The expected survivors are all the created names minus the removed ones, sorted the same way
    // remaining() is.
    std::vector<std::string> expected = c.dirs;
    expected.insert(expected.end(), c.files.begin(), c.files.end());
    std::erase_if(expected, [&](const std::string& n) {
      return std::find(c.removed.begin(), c.removed.end(), n) != c.removed.end();
    });
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(remaining(), expected);
    for (const auto& f : c.files) EXPECT_EQ(talo_test::read_file(updates() / f), "0.4.22");
  }
}

// A link named like an old version, and a link inside an old staging directory, go as links:
// what they point to keeps its contents.
TEST_F(CleanupOldStaging, RemovesLinksAsThemselves) {
  // The outside tree is the target of both links. It lies outside the staging area, so only
  // following a link during removal could change it.
  const fs::path outside = tmp / "outside";
  talo_test::make_tree(outside, {{"keep.txt", "K"}, {"sub/deep.txt", "D"}});
  make_dirs({"0.4.21", "0.4.22", "0.4.23"});
  // The link takes the name 0.4.20, which is older than the three real directories. Together with
  // 0.4.21 it should be removed. When the platform refuses to create a directory link, the test is
  // skipped instead of failing.
  if (!talo_test::make_directory_link(outside, updates() / "0.4.20")) {
    GTEST_SKIP() << "no link can be made here";
  }
  // This second link lies inside a directory that is removed, so the recursive removal meets it.
  ASSERT_TRUE(talo_test::make_directory_link(outside, updates() / "0.4.21" / "extracted" / "to"));
  cleanup();
  EXPECT_EQ(cleaned(), (std::vector<std::string>{"0.4.20", "0.4.21"}));
  EXPECT_EQ(remaining(), (std::vector<std::string>{"0.4.22", "0.4.23"}));
  // read_tree lists a directory with a trailing slash and empty contents, which is why "sub/"
  // appears here.
  EXPECT_EQ(talo_test::read_tree(outside),
            (talo_test::FileTree{{"keep.txt", "K"}, {"sub/", ""}, {"sub/deep.txt", "D"}}));
}

// Neither a missing staging area nor a file in its place is an error. The first call does not
// create the folder, the second leaves the file's contents alone, and neither call logs anything.
TEST_F(CleanupOldStaging, DoesNothingWithoutAStagingArea) {
  cleanup();
  EXPECT_FALSE(fs::exists(updates()));
  talo_test::write_file(updates(), "not a directory");
  cleanup();
  EXPECT_EQ(talo_test::read_file(updates()), "not a directory");
  EXPECT_TRUE(events().empty());
}

// ---- choose_self_update_source --------------------------------------------------------------

struct SourceCase {
  // Also used as the generated test name, through the name lambda in the instantiation.
  const char* name;
  FileTree updates;
  // The chosen file, relative to the staging area; empty when none is chosen.
  std::string chosen;
};

class ChooseSelfUpdateSource : public talo_test::FileStepFixture,
                               public ::testing::WithParamInterface<SourceCase> {
 protected:
  // data is what choose_self_update_source receives. The staging area it searches is the updates
  // folder beneath it.
  const fs::path data = tmp / "data";
  const fs::path updates = data / "updates";
};

// An expected path is joined onto the staging area with make_preferred, so its separators match
// the form the function returns. Choosing, or finding nothing, must log no event.
TEST_P(ChooseSelfUpdateSource, TakesTheNewestStagingDirectorysExecutable) {
  make_tree(updates, GetParam().updates);
  const std::optional<fs::path> chosen = choose_self_update_source(data);
  const std::string& expected = GetParam().chosen;
  if (expected.empty()) {
    EXPECT_EQ(chosen, std::nullopt);
  } else {
    EXPECT_EQ(chosen, updates / fs::path(expected).make_preferred());
  }
  EXPECT_EQ(sink.events(), std::vector<Event>{});
}

// The cases show the rules. Versions compare numerically, and a name that does not parse, such as
// "1.0" with two parts, ranks below 0.9.0. Non-versions compare by bytes, and a prerelease ranks
// below its release. backup, plain files and directories without extracted are skipped, and the
// search falls back to the next older directory. The newest directory that has extracted decides
// alone: its top level, then its bin, and never a nested folder. An "./" entry makes an empty
// staging area, while an empty tree makes none at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChooseSelfUpdateSource,
    ::testing::Values(SourceCase{"VersionsInTheirOwnOrder",
                                 {{"0.9.0/extracted/talo-updater.exe", "0.9.0"},
                                  {"0.11.0/extracted/talo-updater.exe", "0.11.0"},
                                  {"0.10.0/extracted/talo-updater.exe", "0.10.0"}},
                                 "0.11.0/extracted/talo-updater.exe"},
                      SourceCase{"AVersionAboveNamesThatDoNotParse",
                                 {{"0.9.0/extracted/talo-updater.exe", "0.9.0"},
                                  {"zz-latest/extracted/talo-updater.exe", "zz"},
                                  {"1.0/extracted/talo-updater.exe", "1.0"}},
                                 "0.9.0/extracted/talo-updater.exe"},
                      SourceCase{"NamesThatDoNotParseByTheirBytes",
                                 {{"abc/extracted/talo-updater.exe", "abc"},
                                  {"abd/extracted/talo-updater.exe", "abd"}},
                                 "abd/extracted/talo-updater.exe"},
                      SourceCase{"ThePrereleaseBelowItsRelease",
                                 {{"1.0.0-rc.1/extracted/talo-updater.exe", "rc"},
                                  {"1.0.0/extracted/talo-updater.exe", "release"}},
                                 "1.0.0/extracted/talo-updater.exe"},
                      SourceCase{"TheBackupIsNoStagingDirectory",
                                 {{"a/extracted/talo-updater.exe", "a"},
                                  {"backup/extracted/talo-updater.exe", "backup"}},
                                 "a/extracted/talo-updater.exe"},
                      SourceCase{"ADirectoryWithoutExtractedIsSkipped",
                                 {{"0.1.0/extracted/talo-updater.exe", "0.1.0"},
                                  {"0.2.0/talo-updater.exe", "0.2.0"}},
                                 "0.1.0/extracted/talo-updater.exe"},
                      SourceCase{
                          "AFileIsNoStagingDirectory",
                          {{"0.1.0/extracted/talo-updater.exe", "0.1.0"}, {"9.9.9", "a file"}},
                          "0.1.0/extracted/talo-updater.exe"},
                      SourceCase{"ExtractedBeforeItsBin",
                                 {{"1.0.0/extracted/talo-updater.exe", "top"},
                                  {"1.0.0/extracted/bin/talo-updater.exe", "bin"}},
                                 "1.0.0/extracted/talo-updater.exe"},
                      SourceCase{"ExtractedBinWhenTheTopHasNone",
                                 {{"1.0.0/extracted/bin/talo-updater.exe", "bin"}},
                                 "1.0.0/extracted/bin/talo-updater.exe"},
                      SourceCase{"NothingInAnArchiveWithOneTopLevelDirectory",
                                 {{"1.0.0/extracted/talo-1.0.0/bin/talo-updater.exe", "nested"}},
                                 ""},
                      SourceCase{"NothingFromAnOlderDirectoryWhenTheNewestHasNone",
                                 {{"1.0.0/extracted/bin/talo-updater.exe", "1.0.0"},
                                  {"1.1.0/extracted/bin/talo-agent.exe", "agent"}},
                                 ""},
                      SourceCase{"NothingInAnEmptyStagingArea", {{"./", ""}}, ""},
                      SourceCase{"NothingWhenOnlyTheBackupHoldsAnExecutable",
                                 {{"backup/extracted/talo-updater.exe", "backup"}},
                                 ""},
                      SourceCase{"NothingWithoutAStagingArea", {}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace talo_updater
