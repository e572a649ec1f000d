// The watchdog loop's steps as make_updater_steps builds them over a platform of fakes, on a
// real runtime, with the files in a temporary directory.
#include "updater/src/update/updater_steps.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/files/path_text.hpp"
#include "common/log.hpp"
#include "tests/support/capturing_sink.hpp"
#include "tests/support/fake_updater_platform.hpp"
#include "tests/support/file_tree.hpp"
#include "tests/support/first_cycle.hpp"
#include "tests/support/run_task.hpp"
#include "tests/support/stalling_clock.hpp"
#include "tests/support/temp_dir.hpp"
#include "updater/src/runtime.hpp"

namespace talo_updater {
namespace {

namespace fs = std::filesystem;
using talo::log::Level;
using talo_test::run_task;
constexpr talo_test::EventsOf updater_event{"talo_updater::updater"};

// Returns a releases-API answer for `tag` with one Windows archive at `url`.
std::string release_json(std::string_view tag, std::string_view url) {
  return fmt::format(R"({{"tag_name":"{}","html_url":"h","published_at":"p","assets":[)"
                     R"({{"name":"talo-windows.zip","size":9,"browser_download_url":"{}"}}]}})",
                     tag, url);
}

// The steps of an installation whose executable is <tmp>\bin\talo-updater.exe and whose data
// directory is <tmp>\data; the releases API answers only what a test scripts.
class UpdaterSteps : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(talo::log::install_sink(&sink_));
    auto runtime = Runtime::create();
    ASSERT_TRUE(runtime);
    runtime_ = std::move(*runtime);
    fs::create_directories(tmp_ / "bin");
    platform_.emplace(fakes_.platform(clock_, tmp_ / "bin" / "talo-updater.exe"));
    steps_ = make_updater_steps(*platform_, *runtime_);
    config_.agent.data_dir = tmp_ / "data";
    config_.update.manifest_url = "";
    config_.update.releases_repo = "o/r";
  }
  void TearDown() override { talo::log::remove_sink(&sink_); }

  fs::path updates() const { return tmp_ / "data" / "updates"; }
  fs::path bin() const { return tmp_ / "bin"; }

  talo_test::CapturingSink sink_;
  talo_test::TempDir tmp_;
  talo_test::FakeUpdaterPlatform fakes_;
  talo_test::StallingClock clock_;
  UpdaterConfig config_;
  std::unique_ptr<Runtime> runtime_;
  std::optional<UpdaterPlatform> platform_;
  // Destroyed first: it borrows the platform and the runtime.
  std::unique_ptr<WatchdogSteps> steps_;
};

// The check asks the releases API at the platform's base, and a newer release goes to the
// update application, which downloads it through the platform's clients.
TEST_F(UpdaterSteps, TheCheckAsksThePlatformsReleasesApiAndInstallsThroughItsClients) {
  const std::string latest =
      std::string(talo_test::kFakeReleasesApi) + "/repos/o/r/releases/latest";
  fakes_.http.respond(latest, 200, release_json("v0.4.22", "http://d/talo-windows.zip"));
  fakes_.http.respond(latest, 200, release_json("v0.4.23", "http://d/talo-windows.zip"));
  fakes_.http.respond("http://d/talo-windows.zip", 404, "");
  const fs::path install_dir = tmp_ / "install";

  EXPECT_EQ(run_task(steps_->check_for_update(config_, install_dir)), talo::Result<bool>(false))
      << "the installed version is 0.4.22";

  auto applied = run_task(steps_->check_for_update(config_, install_dir));
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message(), "Download failed with status 404 Not Found");
  const auto events = sink_.events_of("talo_updater::updater");
  EXPECT_NE(std::find(events.begin(), events.end(),
                      updater_event(Level::Info, "Update available!",
                                    {{"from", "0.4.22"}, {"to", "0.4.23"}})),
            events.end());
  ASSERT_FALSE(fakes_.http.requests.empty());
  const talo_test::FakeHttp::Request& download = fakes_.http.requests.back();
  EXPECT_EQ(download.url, "http://d/talo-windows.zip");
  ASSERT_TRUE(download.download_path);
  EXPECT_EQ(download.download_path->parent_path(), updates() / "0.4.23");
}

// The self-update stages the newest staged talo-updater.exe beside the platform's
// executable and swaps it in at the next start.
TEST_F(UpdaterSteps, TheSelfUpdateStagesAndSwapsBesideThePlatformsExecutable) {
  talo_test::write_file(bin() / "talo-updater.exe", "old");
  EXPECT_EQ(steps_->apply_pending_self_update(), talo::Result<bool>(false)) << "nothing pending";

  fs::create_directories(updates() / "0.4.23" / "extracted");
  talo_test::write_file(updates() / "0.4.23" / "extracted" / "talo-updater.exe", "new");
  run_task(steps_->stage_self_update(config_.agent.data_dir));
  EXPECT_EQ(talo_test::read_file(bin() / "talo-updater-pending.exe"), "new");

  EXPECT_EQ(steps_->apply_pending_self_update(), talo::Result<bool>(true));
  EXPECT_EQ(talo_test::read_file(bin() / "talo-updater.exe"), "new");
  EXPECT_EQ(talo_test::read_file(bin() / "talo-updater-old.exe"), "old");
}

TEST_F(UpdaterSteps, TheCleanUpRemovesAllButTheTwoNewestStagingDirectories) {
  for (const char* name : {"0.4.20", "0.4.21", "0.4.22"}) {
    fs::create_directories(updates() / name / "extracted");
  }
  run_task(steps_->cleanup_old_staging(config_.agent.data_dir));
  std::vector<std::string> remaining;
  for (const auto& entry : fs::directory_iterator(updates())) {
    remaining.push_back(talo::path_to_utf8(entry.path().filename()));
  }
  std::sort(remaining.begin(), remaining.end());
  EXPECT_EQ(remaining, (std::vector<std::string>{"0.4.21", "0.4.22"}));
  EXPECT_EQ(sink_.events_of("talo_updater::updater"),
            std::vector<talo_test::Event>{updater_event(
                Level::Info, "Cleaning up old staging directory", {{"dir", "0.4.20"}})});
}

// In the loop's first cycle both steps are due, the staging step first. Of three staging
// directories only the oldest, 0.9.0, holds an extracted release (the newer two hold only
// their archives): the staging step takes its executable before the clean-up, which keeps the
// two newest by version whatever they hold, removes 0.9.0.
TEST_F(UpdaterSteps, TheLoopStagesTheSelfUpdateBeforeItCleansUp) {
  talo_test::make_tree(updates(), {{"0.9.0/extracted/talo-updater.exe", "talo-updater 0.9.0"},
                                   {"0.10.0/talo-windows.zip", "archive 0.10.0"},
                                   {"0.11.0/talo-windows.zip", "archive 0.11.0"}});
  talo_test::write_file(bin() / "talo-updater.exe", "talo-updater 0.4.22");
  config_.update.auto_check_enabled = false;
  talo_test::StallingClock loop_clock(1);
  WatchdogPlatform watchdog{
      .services = fakes_.services, .pipes = fakes_.pipes, .clock = loop_clock, .steps = *steps_};
  const fs::path install_dir = tmp_.path();
  EXPECT_TRUE(talo_test::run_first_cycle(loop_clock, [&](ShutdownReceiver receiver) {
    return run_watchdog(config_, install_dir, std::move(receiver), watchdog);
  }));
  EXPECT_EQ(talo_test::read_file_or_empty(bin() / "talo-updater-pending.exe"),
            "talo-updater 0.9.0");
  EXPECT_EQ(talo_test::read_tree(updates()), (talo_test::FileTree{
                                                 {"0.10.0/", ""},
                                                 {"0.10.0/talo-windows.zip", "archive 0.10.0"},
                                                 {"0.11.0/", ""},
                                                 {"0.11.0/talo-windows.zip", "archive 0.11.0"},
                                             }));
}

}  // namespace
}  // namespace talo_updater
