// The staging clean-up against a staging directory that another process holds open: a file
// inside it opened without delete sharing, so that Windows refuses to remove it.
#include <gtest/gtest.h>
#include <windows.h>

#include <asio/thread_pool.hpp>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "common/error.hpp"
#include "common/log.hpp"
#include "tests/support/capturing_sink.hpp"
#include "tests/support/run_task.hpp"
#include "tests/support/temp_dir.hpp"
#include "updater/src/update/staging_area.hpp"

namespace talo_updater {
namespace {

namespace fs = std::filesystem;

// Of five staging directories, the test expects the cleanup to try the first three, fail only on
// the held one and leave the last two untouched.
TEST(CleanupOldStagingWin, ADirectoryHeldOpenIsReportedAndTheOthersAreRemoved) {
  talo_test::TempDir tmp;
  const fs::path updates = tmp / "updates";
  for (const char* name : {"0.4.18", "0.4.19", "0.4.20", "0.4.21", "0.4.22"}) {
    fs::create_directories(updates / name / "extracted");
    talo_test::write_file(updates / name / "release.zip", "PK");
  }
  // Only FILE_SHARE_READ is granted, so while this handle is open any delete of release.zip fails
  // with a sharing violation and 0.4.19 cannot be removed.
  HANDLE held =
      CreateFileW((updates / "0.4.19" / "release.zip").c_str(), GENERIC_READ, FILE_SHARE_READ,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE) << GetLastError();

  talo_test::CapturingSink sink;
  // The sink must be installed before the cleanup runs, or its log events are not captured.
  ASSERT_TRUE(talo::log::install_sink(&sink));
  asio::thread_pool pool(1);
  // The cleanup is given the temporary root, not `updates`, and runs on the one-thread pool.
  talo_test::run_task(cleanup_old_staging(tmp.path(), pool.get_executor()));
  talo::log::remove_sink(&sink);
  // The handle stays open until the cleanup has finished, so the sharing violation holds for the
  // whole run.
  CloseHandle(held);

  std::vector<std::string> messages;
  for (const auto& e : sink.events()) {
    // Each message is paired with its first field's value, here the version; at(0) throws for an
    // event without fields.
    messages.push_back(e.message + " " + e.fields.at(0).second);
    if (e.message == "Failed to remove old staging dir") {
      EXPECT_EQ(e.level, talo::log::Level::Warn);
      ASSERT_EQ(e.fields.size(), 2u);
      EXPECT_EQ(e.fields[1].first, "error");
      // The system's message of the sharing violation, with its code.
      EXPECT_EQ(e.fields[1].second,
                talo::os_error(std::error_code(ERROR_SHARING_VIOLATION, std::system_category()))
                    .message());
    }
  }
  // The expected order shows that the failure is reported and the cleanup still goes on to 0.4.20.
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "Cleaning up old staging directory 0.4.18",
                          "Cleaning up old staging directory 0.4.19",
                          "Failed to remove old staging dir 0.4.19",
                          "Cleaning up old staging directory 0.4.20",
                      }));
  EXPECT_FALSE(fs::exists(updates / "0.4.18"));
  // The held file survives the failed removal.
  EXPECT_TRUE(fs::exists(updates / "0.4.19" / "release.zip"));
  EXPECT_FALSE(fs::exists(updates / "0.4.20"));
  EXPECT_TRUE(fs::exists(updates / "0.4.21"));
  EXPECT_TRUE(fs::exists(updates / "0.4.22"));
}

}  // namespace
}  // namespace talo_updater
