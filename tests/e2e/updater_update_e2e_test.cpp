// A whole update through talo-updater.exe run: the agent fixture installed as TaloAgent from a
// test installation "C:\Talo Update E2E", a local manifest and release ZIP, the real start-up
// delay, then the release downloaded, verified, installed and the agent restarted.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/files/path_text.hpp"
#include "common/sha256.hpp"
#include "common/system/command_line.hpp"
#include "common/win/handle_win.hpp"
#include "common/win/text_win.hpp"
#include "tests/support/log_text.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/zip_builder.hpp"
#include "tests/win/support/agent_service.hpp"
#include "tests/win/support/http_test_server.hpp"
#include "tests/win/support/own_console.hpp"
#include "tests/win/support/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the real updater against a real TaloAgent service, so the test needs rights to install and
// start services. Once the log shows the update applied, the run is stopped with Ctrl+C and must
// then exit with code 0.
TEST(UpdaterUpdate, RunInstallsANewerReleaseAndRestartsTheAgent) {
  const fs::path root = "C:\\Talo Update E2E";
  const fs::path logs = root / "logs";
  const fs::path updates = root / "data" / "updates";
  // Any leftover TaloAgent service must be removed before the folder is wiped; the wipe itself
  // ignores errors through ec.
  ASSERT_TRUE(talo_test::remove_service("TaloAgent"));
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root / "bin");
  fs::create_directories(root / "config");
  fs::create_directories(updates);
  // Removes the installation after the agent's service is gone (declared before it).
  struct Cleanup {
    fs::path root;
    ~Cleanup() {
      std::error_code remove_ec;
      // Retries up to 50 times, 100 ms apart (about 5 seconds), because removal can fail while
      // files are still in use. Errors go to remove_ec, so the destructor never throws.
      for (int i = 0; i < 50 && fs::exists(root); ++i) {
        fs::remove_all(root, remove_ec);
        if (fs::exists(root)) std::this_thread::sleep_for(100ms);
      }
    }
  } cleanup{root};

  const std::string image = talo_test::read_file(talo_test::sibling_executable("talo-agent.exe"));
  // The two agent images differ only in the appended tag, so both still run as the fixture, and
  // comparing file contents shows which release is installed.
  const std::string old_agent = image + "release 1.1.0";
  const std::string new_agent = image + "release 1.2.0";
  fs::copy_file(talo_test::sibling_executable("talo-updater.exe"),
                root / "bin" / "talo-updater.exe");
  talo_test::write_file(root / "bin" / "talo-agent.exe", old_agent);
  talo_test::write_file(root / "bin" / "talo-tray.exe", "tray 1.1.0");
  // The installation claims 1.1.0, older than the manifest's 1.2.0. The update record later checks
  // from_version against this value.
  talo_test::write_file(updates / "current-version.txt", "1.1.0");

  auto servers = talo_test::HttpTestServers::start("update-e2e-servers");
  ASSERT_TRUE(servers) << servers.error();
  // Stop is declared after the servers and holds a reference to them, so the servers are stopped
  // before they are destroyed and before Cleanup removes the folder.
  struct Stop {
    const talo_test::HttpTestServers& servers;
    ~Stop() { servers.stop(); }
  } stop_servers{*servers};
  // Every entry sits under one top folder, talo-1.2.0/, yet the checks expect bin and python
  // directly under root, so that prefix is dropped on install. python/ has no directory entry of
  // its own, so it must be created from the file path.
  const std::string zip = talo_test::ZipBuilder()
                              .directory("talo-1.2.0/")
                              .directory("talo-1.2.0/bin/")
                              .deflated("talo-1.2.0/bin/talo-agent.exe", new_agent)
                              .deflated("talo-1.2.0/bin/talo-tray.exe", "tray 1.2.0")
                              .deflated("talo-1.2.0/python/x.py", "x 1.2.0")
                              .build();
  fs::create_directories(servers->served("releases"));
  talo_test::write_file(servers->served("releases/talo-1.2.0.zip"), zip);
  // The sha256 and size are of the exact bytes served, so verification can pass. The URL carries a
  // query, yet the saved file is expected as talo-1.2.0.zip.
  nlohmann::json manifest = {
      {"version", "1.2.0"},
      {"platforms",
       {{"windows_x64",
         {{"binary", "talo-agent.exe"},
          {"download_url", servers->http_url("/served/releases/talo-1.2.0.zip?token=a:b")},
          {"sha256", talo::to_hex(*talo::sha256(zip))},
          {"size", zip.size()}}}}}};
  talo_test::write_file(servers->served("manifest.json"), manifest.dump());
  // Sends the agent's logs and data into the test installation and the manifest URL to the local
  // server, with self-update off.
  std::ofstream(root / "config" / "agent.toml", std::ios::binary)
      << "[agent]\nagent_id = \"e2e-update\"\nlog_dir = " << talo::quoted(talo::path_to_utf8(logs))
      << "\ndata_dir = " << talo::quoted(talo::path_to_utf8(root / "data"))
      << "\n[update]\nmanifest_url = " << talo::quoted(servers->http_url("/served/manifest.json"))
      << "\n[updater]\nself_update_enabled = false\n";
  // Points the releases API at port 1 on the loopback address, where a connection is expected to
  // fail rather than reach an outside service.
  talo_test::ScopedEnv api("TALO_RELEASES_API_URL", "http://127.0.0.1:1");

  talo_test::InstalledAgent agent("", "TaloAgent", root / "bin" / "talo-agent.exe");
  ASSERT_TRUE(agent.installed());
  ASSERT_EQ(talo_test::start_service("TaloAgent"), 0u);
  ASSERT_TRUE(talo_test::await_service_state("TaloAgent", SERVICE_RUNNING));
  // The agent's process id before the update, or 0 if it cannot be read; the last check compares
  // it to show a restart.
  const DWORD old_pid = talo_test::service_process_id("TaloAgent").value_or(0);

  // The updater gets its own console so that the Ctrl+C sent later goes to it.
  auto [process, pid] = talo_test::start_in_own_console(root / "bin" / "talo-updater.exe", {"run"});
  ASSERT_TRUE(process);

  auto log_text = [&] { return talo_test::read_logs(logs); };
  // The start-up delay is the program's real 60 seconds; the update takes a few more.
  const auto give_up = std::chrono::steady_clock::now() + 150s;
  // Polls every 500 ms until the success line appears or 150 seconds pass. On timeout it falls
  // through, and the checks below fail with the log text.
  while (log_text().find("Update applied successfully version=1.2.0") == std::string::npos &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(500ms);
  }

  EXPECT_TRUE(talo_test::send_ctrl_c(pid)) << GetLastError();
  // Waits up to 20 seconds; otherwise the process is killed with exit code 99, which also fails
  // the exit-code check.
  if (WaitForSingleObject(process.get(), 20000) != WAIT_OBJECT_0) {
    TerminateProcess(process.get(), 99);
    ADD_FAILURE() << "the run did not end after Ctrl+C";
  }
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  const std::string text = log_text();
  EXPECT_EQ(code, 0u) << text;

  // Checked pairwise, each step must appear after the one before it: download, checksum,
  // extraction, then applied.
  const char* const steps[] = {" INFO Downloading update url=", " INFO SHA256 checksum verified",
                               " INFO Extracted update path=", " INFO Update applied successfully"};
  for (std::size_t i = 1; i < std::size(steps); ++i) {
    EXPECT_TRUE(talo_test::in_order(text, steps[i - 1], steps[i])) << text;
  }
  EXPECT_EQ(talo_test::read_file(root / "bin" / "talo-agent.exe"), new_agent);
  EXPECT_EQ(talo_test::read_file(root / "bin" / "talo-tray.exe"), "tray 1.2.0");
  EXPECT_EQ(talo_test::read_file(root / "python" / "x.py"), "x 1.2.0");
  // The replaced agent is kept under backup, and the downloaded ZIP in a folder named after the
  // version.
  EXPECT_EQ(talo_test::read_file(updates / "backup" / "talo-agent.exe"), old_agent);
  EXPECT_TRUE(fs::is_regular_file(updates / "1.2.0" / "talo-1.2.0.zip"));
  EXPECT_EQ(talo_test::read_file_or_empty(updates / "current-version.txt"), "1.2.0");
  // With exceptions off, empty or malformed text parses to a discarded value, not an object, so
  // the ASSERT stops the test there.
  auto record = nlohmann::json::parse(
      talo_test::read_file_or_empty(updates / "last-update-result.json"), nullptr, false);
  ASSERT_TRUE(record.is_object()) << text;
  EXPECT_EQ(record["status"], "completed");
  EXPECT_EQ(record["from_version"], "1.1.0");
  EXPECT_EQ(record["to_version"], "1.2.0");
  EXPECT_EQ(record["message"], "Update applied successfully.");
  EXPECT_EQ(talo_test::service_state("TaloAgent"), SERVICE_RUNNING);
  // A different process id shows the agent was restarted, not just left running.
  EXPECT_NE(talo_test::service_process_id("TaloAgent").value_or(0), old_pid);
}

}  // namespace
