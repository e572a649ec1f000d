// The update check over scripted release sources.

#include "updater/src/update/update_check.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "tests/support/capturing_sink.hpp"
#include "tests/support/fake_release_sources.hpp"
#include "tests/support/run_task.hpp"

namespace talo_updater {
namespace {

namespace fs = std::filesystem;
using talo::log::Level;
using talo_test::Event;
using talo_test::release_of;
// Tests check_for_update against scripted fakes: FakeReleaseSources supplies the manifest, the
// releases API answer and the installed version, and FakeApplyUpdate records each application call
// and returns a set answer. The UpdaterEvents fixture installs a capturing log sink before each
// test and removes it after, so events() shows only what that test logged under kTarget. Each test
// sets the fakes' fields, runs check() and compares the returned result, the logged events and the
// fakes' call records. kTarget is both the filter for events() and the target that event stamps on
// expected entries.
constexpr const char* kTarget = "talo_updater::updater";
constexpr talo_test::EventsOf event{kTarget};

// Captures the events of the module `updater` while a test runs.
class UpdaterEvents : public testing::Test {
 protected:
  // ASSERT_TRUE here stops the test if the sink cannot be installed, so no test runs with an empty
  // capture.
  void SetUp() override { ASSERT_TRUE(talo::log::install_sink(&sink_)); }
  void TearDown() override { talo::log::remove_sink(&sink_); }

  // Events logged under any other target are left out.
  std::vector<Event> events() const { return sink_.events_of(kTarget); }

  talo_test::CapturingSink sink_;
};

// ---- check_for_update -----------------------------------------------------------------------

class CheckForUpdate : public UpdaterEvents {
 protected:
  // A data directory distinct from install_dir_ lets a test tell which path the installed version
  // is read from.
  CheckForUpdate() { config_.agent.data_dir = "D:\\state"; }

  // The Result carries whatever the apply fake returned, or the first error met on the way.
  talo::Result<bool> check() {
    return talo_test::run_task(
        check_for_update(config_, install_dir_, fake_.sources(), apply_.apply()));
  }

  UpdaterConfig config_;
  const fs::path install_dir_ = "C:\\Talo";
  talo_test::FakeReleaseSources fake_;
  talo_test::FakeApplyUpdate apply_;
};

// from_manifest chooses whether the manifest carries the release or is absent, leaving the
// releases API to supply it; applied is the expected outcome.
struct VersionCase {
  const char* name;
  std::string installed;
  std::string release;
  bool from_manifest;
  bool applied;
};

// The installed version against the release, from either source: applied only when newer.
TEST_F(CheckForUpdate, AppliesOnlyAStrictlyNewerRelease) {
  const VersionCase cases[] = {
      {"patch newer", "0.4.22", "0.4.23", true, true},
      {"equal", "0.4.22", "0.4.22", true, false},
      {"older", "0.4.22", "0.4.21", true, false},
      {"newer from the releases API", "0.4.22", "0.4.23", false, true},
      {"numbers, not bytes", "0.9.0", "0.10.0", true, true},
      {"manifest version with a v counts as 0.0.0", "0.4.22", "v0.4.23", true, false},
      {"installed text that is not a version counts as 0.0.0", "hand-edited", "0.0.1", true, true},
      {"0.0.0 is not newer than an unparsable installed text", "hand-edited", "0.0.0", true, false},
      {"release over its own pre-release", "1.0.0-rc.1", "1.0.0", true, true},
      {"build metadata sorts higher", "1.0.0", "1.0.0+2", false, true},
      {"pre-release of the installed version", "1.0.0", "1.0.0-rc.1", true, false},
      {"pre-release of a newer minor", "1.0.0", "1.1.0-rc.1", true, true},
      {"white space makes the manifest's version unparsable", "0.4.22", " 0.4.23", true, false},
  };
  // All rows share one fixture, so the sink, the apply calls and both source counters are reset
  // for each row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink_.clear();
    apply_.calls.clear();
    fake_.latest_calls = 0;
    fake_.manifest_calls = 0;
    fake_.installed = c.installed;
    // An empty optional stands for no manifest URL. latest holds the same release either way, so
    // only from_manifest decides the source.
    fake_.manifest =
        c.from_manifest ? std::optional(release_of(c.release, 77)) : std::optional<UpdateInfo>();
    fake_.latest = release_of(c.release, 77);
    apply_.result = true;

    auto result = check();

    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, c.applied);
    std::vector<Event> expected;
    if (c.from_manifest) {
      expected.push_back(event(Level::Info, "Update info fetched",
                               {{"source", "manifest"}, {"version", c.release}}));
    } else {
      expected.push_back(event(Level::Debug, "No manifest URL configured, trying GitHub API"));
    }
    expected.push_back(
        event(Level::Info, "Update check", {{"current", c.installed}, {"latest", c.release}}));
    if (c.applied) {
      expected.push_back(
          event(Level::Info, "Update available!", {{"from", c.installed}, {"to", c.release}}));
      ASSERT_EQ(apply_.calls.size(), 1u);
      EXPECT_EQ(apply_.calls[0].install_dir, install_dir_);
      EXPECT_EQ(apply_.calls[0].current_version, c.installed);
      EXPECT_EQ(apply_.calls[0].release, release_of(c.release, 77));
    } else {
      expected.push_back(event(Level::Debug, "No update available"));
      EXPECT_TRUE(apply_.calls.empty());
    }
    EXPECT_EQ(events(), expected);
    // The manifest is asked exactly once in every row; the API is asked only when the manifest
    // gives nothing.
    EXPECT_EQ(fake_.manifest_calls, 1);
    EXPECT_EQ(fake_.latest_calls, c.from_manifest ? 0 : 1) << "the API only after the manifest";
  }
}

// Version texts are logged in 256 bytes, marked with their whole length; they are compared
// and handed to the update application whole.
TEST_F(CheckForUpdate, LogsLongVersionsCut) {
  // 1000 bytes, longer than the 256 that are logged.
  const std::string installed(1000, 'i');
  // "9.9.9-" plus 16*1024*1024 bytes gives 6 + 16777216 = 16777222 bytes, the length shown in the
  // cut marker.
  const std::string newer = "9.9.9-" + std::string(16 * 1024 * 1024, 'a');
  fake_.installed = installed;
  fake_.manifest = std::optional(release_of(newer, 77));
  apply_.result = true;

  auto result = check();

  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(*result);
  // Worked case: the first 256 of the 1000 'i' bytes, then an ellipsis and the whole length.
  const std::string shown_installed = std::string(256, 'i') + "\u2026 (cut: 1000 bytes in all)";
  const std::string shown_newer = newer.substr(0, 256) + "\u2026 (cut: 16777222 bytes in all)";
  EXPECT_EQ(
      events(),
      (std::vector<Event>{
          event(Level::Info, "Update info fetched",
                {{"source", "manifest"}, {"version", shown_newer}}),
          event(Level::Info, "Update check",
                {{"current", shown_installed}, {"latest", shown_newer}}),
          event(Level::Info, "Update available!", {{"from", shown_installed}, {"to", shown_newer}}),
      }));
  ASSERT_EQ(apply_.calls.size(), 1u);
  // The application gets the full texts, not the cut ones logged.
  EXPECT_EQ(apply_.calls[0].current_version, installed);
  EXPECT_EQ(apply_.calls[0].release, release_of(newer, 77));
}

TEST_F(CheckForUpdate, ReadsTheInstalledVersionOfTheConfiguredDataDirectory) {
  fake_.manifest = std::optional(release_of("0.4.22"));
  ASSERT_TRUE(check());
  // Exactly one read, from config_.agent.data_dir rather than install_dir_.
  EXPECT_EQ(fake_.version_reads, std::vector<fs::path>{config_.agent.data_dir});
}

// The update application's answer is returned as it is: installed, rolled back or failed.
TEST_F(CheckForUpdate, ReturnsTheUpdateApplicationsOutcomeUnchanged) {
  fake_.manifest = std::optional(release_of("0.4.23"));
  // false stands for a rolled-back update: the check still succeeds and returns false.
  apply_.result = false;
  auto rolled_back = check();
  ASSERT_TRUE(rolled_back);
  EXPECT_FALSE(*rolled_back);

  // An error from the application is passed up with its context unchanged.
  apply_.result = talo::fail(talo::Error("disk full").context("Failed to extract"));
  auto failed = check();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), talo::Error("disk full").context("Failed to extract"));
  EXPECT_EQ(apply_.calls.size(), 2u) << "a rolled-back release is tried again";
}

TEST_F(CheckForUpdate, AFailingManifestFallsBackToTheReleasesApi) {
  fake_.manifest =
      talo::fail(talo::Error("connection refused").context("Failed to fetch manifest"));
  // installed is left at the fake's default, which the expected events show as 0.4.22.
  fake_.latest = release_of("0.4.23");
  apply_.result = true;
  auto result = check();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  EXPECT_EQ(events(),
            (std::vector<Event>{
                event(Level::Warn, "Manifest fetch failed, falling back to GitHub API",
                      {{"error", "Failed to fetch manifest"}}),
                event(Level::Info, "Update check", {{"current", "0.4.22"}, {"latest", "0.4.23"}}),
                event(Level::Info, "Update available!", {{"from", "0.4.22"}, {"to", "0.4.23"}}),
            }));
}

// Only the releases API's error is returned: the manifest's is logged (or absent) and dropped.
TEST_F(CheckForUpdate, FailsWithTheReleasesApisErrorAlone) {
  const talo::Error api_error =
      talo::Error("403 Forbidden").context("GitHub API returned error status");
  // manifest as std::nullopt means no manifest configured; as a failure it means the fetch failed.
  // first is the one event each case should log.
  struct Case {
    const char* name;
    talo::Result<std::optional<UpdateInfo>> manifest;
    Event first;
  } cases[] = {
      {"no manifest configured", std::nullopt,
       event(Level::Debug, "No manifest URL configured, trying GitHub API")},
      {"manifest failing", talo::fail(talo::Error("timed out").context("Failed to fetch manifest")),
       event(Level::Warn, "Manifest fetch failed, falling back to GitHub API",
             {{"error", "Failed to fetch manifest"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink_.clear();
    fake_.manifest = c.manifest;
    fake_.latest = talo::fail(api_error);
    auto result = check();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), api_error);
    // With the API failing, no "Update check" or later event follows the first one.
    EXPECT_EQ(events(), std::vector<Event>{c.first}) << "nothing more is logged here";
  }
  // Checked after both rows: a failed lookup never reaches the application.
  EXPECT_TRUE(apply_.calls.empty());
}

}  // namespace
}  // namespace talo_updater
