// The self-update's renames against Windows' own rules: a running executable renamed aside and
// replaced, deleted only once it has ended, and a pending file held open by another handle.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/files/file_copy.hpp"
#include "common/log.hpp"
#include "common/win/handle_win.hpp"
#include "common/win/text_win.hpp"
#include "tests/support/capturing_sink.hpp"
#include "tests/support/file_step_fixture.hpp"
#include "tests/support/file_tree.hpp"
#include "tests/support/run_task.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/win/support/agent_service.hpp"
#include "updater/src/update/self_update.hpp"

namespace talo_updater {
namespace {

namespace fs = std::filesystem;
using talo::log::Level;
using talo_test::Event;
using talo_test::FileTree;
using talo_test::read_file;
using talo_test::read_tree;

// Builds on the file-step fixture's tmp directory, log sink and blocking() executor, and adds one
// optional child process that runs from bin.
class SelfUpdateWin : public talo_test::FileStepFixture {
 protected:
  void TearDown() override {
    FileStepFixture::TearDown();
    // The process is empty when no test started one or when end() already reset it.
    if (process) {
      TerminateProcess(process.get(), 1);
      WaitForSingleObject(process.get(), 10'000);
    }
  }

  // Starts the program at `path` (the tray fixture, which waits until it is ended).
  void start(const fs::path& path) {
    // The path is quoted so spaces in the temporary path stay inside argv[0]. CreateProcessW may
    // write to the command-line buffer, hence data() on a non-const string.
    std::wstring command_line = L"\"" + path.wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(CreateProcessW(path.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                               CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info))
        << GetLastError();
    // Only the process handle is kept, for waiting and ending. The thread handle is closed at
    // once.
    process.reset(info.hProcess);
    CloseHandle(info.hThread);
  }
  // A zero-timeout wait returns WAIT_TIMEOUT only while the process has not exited.
  bool running() const { return WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT; }
  void end() {
    TerminateProcess(process.get(), 1);
    // Waiting for exit ensures the image is no longer mapped before the next delete is tried.
    ASSERT_EQ(WaitForSingleObject(process.get(), 10'000), WAIT_OBJECT_0);
    process.reset();
  }

  void stage() {
    auto task = [&]() -> asio::awaitable<int> {
      // The staging result is discarded. Tests judge staging only by what it leaves in bin.
      co_await stage_self_update(data, exe, blocking());
      co_return 0;
    };
    talo_test::run_task(task());
  }

  const fs::path bin = tmp / "bin";
  const fs::path data = tmp / "data";
  const fs::path exe = bin / "talo-updater.exe";
  talo::win::unique_handle process;
};

constexpr talo_test::EventsOf ev{"talo_updater::self_update"};

TEST_F(SelfUpdateWin, SwapsARunningExecutableAndRemovesItOnceItHasEnded) {
  fs::create_directories(bin);
  // A real executable is copied in so that Windows maps exe as a running image.
  ASSERT_TRUE(talo::copy_file_replacing(talo_test::sibling_executable("talo-tray.exe"), exe));
  const std::string running_bytes = read_file(exe);
  ASSERT_NO_FATAL_FAILURE(start(exe));

  // The running file can be read: a staged copy of its own bytes is refused.
  talo_test::make_tree(data / "updates", {{"1.0.0/extracted/talo-updater.exe", running_bytes}});
  // The staged file has the same bytes as the running one, so nothing pending is written.
  stage();
  EXPECT_FALSE(fs::exists(bin / "talo-updater-pending.exe"));

  talo_test::make_tree(data / "updates", {{"1.0.1/extracted/talo-updater.exe", "new updater"}});
  stage();
  EXPECT_EQ(read_file(bin / "talo-updater-pending.exe"), "new updater");

  sink.clear();
  // The swap renames the running image aside and the pending file into its place. Windows allows
  // renaming a running image, and the process keeps running.
  EXPECT_EQ(apply_pending_self_update(exe), true);
  EXPECT_EQ(read_tree(bin), (FileTree{{"talo-updater.exe", "new updater"},
                                      {"talo-updater-old.exe", running_bytes}}));
  EXPECT_TRUE(running());

  // While the old executable runs it cannot be deleted: only a warning, with the system's
  // error as the renames report theirs.
  sink.clear();
  // With nothing pending the call returns false, yet it still tries to delete the old binary. That
  // delete fails while the old image runs.
  EXPECT_EQ(apply_pending_self_update(exe), false);
  auto events = sink.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "Failed to remove old updater binary (non-fatal)");
  EXPECT_EQ(events[0].fields,
            (talo_test::Fields{{"error", talo::win::os_error(ERROR_ACCESS_DENIED).message()}}));
  EXPECT_TRUE(fs::exists(bin / "talo-updater-old.exe"));

  ASSERT_NO_FATAL_FAILURE(end());
  sink.clear();
  // After exit the delete succeeds. The result is still false because no swap happened.
  EXPECT_EQ(apply_pending_self_update(exe), false);
  EXPECT_EQ(read_tree(bin), (FileTree{{"talo-updater.exe", "new updater"}}));
  EXPECT_EQ(sink.events(), std::vector<Event>{ev(
                               Level::Info, "Removed old updater binary: talo-updater-old.exe")});
}

TEST_F(SelfUpdateWin, APendingFileHeldOpenLeavesTheCurrentExecutableInPlace) {
  talo_test::make_tree(bin, {{"talo-updater.exe", "current"}, {"talo-updater-pending.exe", "new"}});
  // Another handle without delete sharing: the pending file cannot be renamed.
  talo::win::unique_file held(CreateFileW((bin / "talo-updater-pending.exe").c_str(), GENERIC_READ,
                                          FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                          FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(held.valid()) << GetLastError();

  // The rename needs delete sharing, which the held handle denies, so it fails with os error 32, a
  // sharing violation.
  auto swapped = apply_pending_self_update(exe);
  ASSERT_FALSE(swapped);
  EXPECT_TRUE(
      swapped.error().message().starts_with("Failed to rename pending updater to current: "))
      << swapped.error().message();
  EXPECT_NE(swapped.error().message().find("(os error 32)"), std::string::npos)
      << swapped.error().message();
  // The failed swap moved nothing: the current executable was not renamed aside.
  EXPECT_EQ(read_tree(bin),
            (FileTree{{"talo-updater.exe", "current"}, {"talo-updater-pending.exe", "new"}}));
  // The failure comes back as the result and is not logged. Only the start of the attempt is.
  EXPECT_EQ(sink.events(),
            std::vector<Event>{ev(Level::Info, "Pending self-update found, applying...")});

  // Once the handle closes, the same call swaps normally.
  held.reset();
  EXPECT_EQ(apply_pending_self_update(exe), true);
  EXPECT_EQ(read_tree(bin),
            (FileTree{{"talo-updater.exe", "new"}, {"talo-updater-old.exe", "current"}}));
}

}  // namespace
}  // namespace talo_updater
