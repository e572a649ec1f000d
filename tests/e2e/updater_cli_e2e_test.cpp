// talo-updater.exe run as a program under Windows: command line, exit codes, console text.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "common/files/path_text.hpp"
#include "common/system/process.hpp"
#include "common/system/system.hpp"
#include "common/system/tool_runner.hpp"
#include "common/text/utf8.hpp"
#include "tests/support/log_text.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/win/support/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;

fs::path updater_exe() {
  return talo::current_executable_path()->parent_path() / "talo-updater.exe";
}

talo::ToolOutput run_updater(std::vector<std::string> args) {
  auto result = talo::run_program(updater_exe(), args);
  EXPECT_TRUE(result) << talo::format_chain(result.error());
  return result ? *result : talo::ToolOutput{};
}

// Runs the check with the configuration at `path`, which cannot be read: expects exit code 1,
// no output and the error text starting with the read failure that names `shown` (the path as
// the error quotes it). Returns what the program printed.
talo::ToolOutput check_unreadable_config(const std::string& path, const std::string& shown) {
  auto r = run_updater({"-c", path, "check"});
  EXPECT_EQ(r.exit_code, 1u);
  EXPECT_EQ(r.standard_output, "");
  EXPECT_TRUE(r.standard_error.starts_with(
      fmt::format("Error: Failed to read {}\n\nCaused by:\n    ", shown)))
      << r.standard_error;
  return r;
}

class UpdaterCli : public testing::Test {
 protected:
  std::string write_config(std::string_view text) {
    fs::path p = dir_ / "agent.toml";
    std::ofstream(p, std::ios::binary) << text;
    return talo::path_to_utf8(p);
  }

  talo_test::TempDir tmp_;
  const fs::path dir_ = tmp_.path();
};

// Both sources unreachable: the header, the failure line, and exit code 0 (the reports of
// the other outcomes are checked against a local server by the check's own scenarios).
TEST_F(UpdaterCli, CheckPrintsTheHeaderAndSucceedsWhenNoSourceAnswers) {
  std::string config = write_config(
      "[agent]\nagent_id = \"e2e-agent\"\n[update]\n"
      "manifest_url = \"http://127.0.0.1:1/manifest.json\"\n");
  talo_test::ScopedEnv api("TALO_RELEASES_API_URL", "http://127.0.0.1:1");
  auto r = run_updater({"-c", config, "check"});
  EXPECT_EQ(r.exit_code, 0u) << "the check command succeeds whatever the check found";
  EXPECT_TRUE(r.standard_output.starts_with(
      "Talo Updater v0.4.22\nAgent ID:  e2e-agent\nRepo:      drumet/talo-zyr-releases\n"
      "\nTaloAgent: "))
      << r.standard_output;
  EXPECT_TRUE(r.standard_output.ends_with(
      "\n\nFailed to check for updates: error sending request for url "
      "(http://127.0.0.1:1/repos/drumet/talo-zyr-releases/releases/latest)\n"))
      << r.standard_output;
  EXPECT_EQ(r.standard_error, "");
}

// Without a command word the program runs as with `run`. From a test installation
// (bin\talo-updater.exe with a pending self-update beside it, config\agent.toml logging to
// logs): without the configuration both fail alike; with it both log to its log directory
// and start the loop, whose start swaps in the pending executable and ends the process with
// exit code 42, and neither prints anything.
TEST_F(UpdaterCli, NoArgumentsBehavesLikeRun) {
  const fs::path root = dir_ / "install";
  const fs::path config = root / "config" / "agent.toml";
  struct Outcome {
    talo::ToolOutput output;
    // The lines of the log without their time stamps (the Ctrl+C task's may come anywhere).
    std::set<std::string> log;
  };
  // Lays out the installation afresh, with the configuration when `configured`, and runs its
  // executable with `args`.
  auto outcome = [&](bool configured, std::vector<std::string> args) {
    std::error_code ec;
    for (int i = 0; i < 50 && (fs::remove_all(root, ec), fs::exists(root)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    fs::create_directories(root / "bin");
    fs::copy_file(updater_exe(), root / "bin" / "talo-updater.exe");
    talo_test::write_file(root / "bin" / "talo-updater-pending.exe", "pending");
    if (configured) {
      fs::create_directories(config.parent_path());
      talo_test::write_file(config, fmt::format("[agent]\nagent_id = \"e2e-bare\"\nlog_dir = {}\n"
                                                "[update]\nmanifest_url = \"\"\n",
                                                talo::quoted(talo::path_to_utf8(root / "logs"))));
    }
    auto r = talo::run_program(root / "bin" / "talo-updater.exe", args);
    EXPECT_TRUE(r) << talo::format_chain(r.error());
    const std::vector<std::string> log = talo_test::log_bodies(root / "logs");
    return Outcome{r ? *r : talo::ToolOutput{}, {log.begin(), log.end()}};
  };
  auto expect_alike = [](const Outcome& bare, const Outcome& run) {
    EXPECT_EQ(bare.output.exit_code, run.output.exit_code);
    EXPECT_EQ(bare.output.standard_output, run.output.standard_output);
    EXPECT_EQ(bare.output.standard_error, run.output.standard_error);
    EXPECT_EQ(bare.log, run.log);
  };

  // Should a command reach for a release, it finds none.
  talo_test::ScopedEnv api("TALO_RELEASES_API_URL", "http://127.0.0.1:1");
  Outcome bare = outcome(false, {});
  expect_alike(bare, outcome(false, {"run"}));
  EXPECT_EQ(bare.output.exit_code, 1u);
  EXPECT_TRUE(bare.output.standard_error.starts_with(fmt::format(
      "Error: Failed to read {}\n", talo::quoted_path(root / "bin" / "config" / "agent.toml"))))
      << bare.output.standard_error;
  EXPECT_TRUE(bare.log.empty());

  bare = outcome(true, {});
  expect_alike(bare, outcome(true, {"run"}));
  EXPECT_EQ(bare.output.exit_code, 42u) << bare.output.standard_error;
  EXPECT_EQ(bare.output.standard_output, "") << "no check header";
  EXPECT_EQ(bare.output.standard_error, "");
  for (const std::string& line : {
           fmt::format(" INFO Talo Updater starting in foreground mode agent_id=e2e-bare config={}",
                       talo::quoted_path(config)),
           std::string(" INFO Pending self-update found, applying..."),
           std::string(" INFO Self-update applied, exiting for restart..."),
       }) {
    EXPECT_TRUE(bare.log.contains(line)) << line;
  }
  EXPECT_EQ(talo_test::read_file(root / "bin" / "talo-updater.exe"), "pending");
}

TEST_F(UpdaterCli, RejectedCommandLinesExitWithTwo) {
  std::string config = write_config("[agent]\nagent_id = \"a\"\n");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"check", "--config", config}, {"--version"}, {"frobnicate"}}) {
    auto r = run_updater(args);
    EXPECT_EQ(r.exit_code, 2u) << testing::PrintToString(args);
    EXPECT_EQ(r.standard_output, "");
    EXPECT_NE(r.standard_error, "");
  }
}

TEST_F(UpdaterCli, HelpListsTheWordsButNotService) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"-h"}, {"help"}}) {
    auto r = run_updater(args);
    EXPECT_EQ(r.exit_code, 0u);
    for (const char* word : {"run", "install", "uninstall", "start", "stop", "status", "check"}) {
      EXPECT_NE(r.standard_output.find(word), std::string::npos) << word;
    }
    EXPECT_EQ(r.standard_output.find("Internal: called by"), std::string::npos);
    // Redirected output carries the about text's em dash as UTF-8.
    EXPECT_NE(r.standard_output.find("Talo Zyr Updater \xe2\x80\x94 watchdog"), std::string::npos)
        << r.standard_output;
  }
}

TEST_F(UpdaterCli, AnUnreadableConfigurationReportsTheCauseAndExitsWithOne) {
  std::string missing = talo::path_to_utf8(dir_ / "missing.toml");
  auto r = check_unreadable_config(missing, talo::quoted(missing));
  EXPECT_NE(r.standard_error.find("(os error 2)"), std::string::npos) << r.standard_error;
}

// The wide command line carries an unpaired surrogate in the --config path (run_program passes
// WTF-8 arguments on as UTF-16): the report shows it as an escape, in UTF-8.
TEST_F(UpdaterCli, AConfigPathWithAnUnpairedSurrogateIsReported) {
  const std::string odd = talo::wide_to_wtf8(dir_.native()) + "\\agent\xed\xa0\x80.toml";
  auto r = check_unreadable_config(odd, talo::quoted_wtf8(odd));
  EXPECT_NE(r.standard_error.find("\\\\agent\\u{d800}.toml\"\n"), std::string::npos)
      << r.standard_error;
  EXPECT_NE(r.standard_error.find("(os error "), std::string::npos) << r.standard_error;
  EXPECT_TRUE(talo::is_valid_utf8(r.standard_error));
}

// The program itself lies below a directory whose name holds an unpaired surrogate: the
// configuration is looked for there, and the read error names it with an escape.
TEST_F(UpdaterCli, AnInstallationDirectoryWithAnUnpairedSurrogate) {
  const fs::path install = dir_ / std::wstring{L'T', static_cast<wchar_t>(0xD800), L'l', L'o'};
  std::error_code ec;
  fs::create_directories(install / "bin", ec);
  if (ec) GTEST_SKIP() << "no such directory names here: " << ec.message();
  const fs::path exe = install / "bin" / "talo-updater.exe";
  fs::copy_file(updater_exe(), exe, ec);
  ASSERT_FALSE(ec) << ec.message();

  auto missing = talo::run_program(exe, std::vector<std::string>{"check"});
  ASSERT_TRUE(missing) << talo::format_chain(missing.error());
  EXPECT_EQ(missing->exit_code, 1u);
  EXPECT_TRUE(missing->standard_error.starts_with(fmt::format(
      "Error: Failed to read {}\n", talo::quoted_path(install / "bin" / "config" / "agent.toml"))))
      << missing->standard_error;
  EXPECT_NE(missing->standard_error.find("\\\\T\\u{d800}lo\\\\bin"), std::string::npos)
      << missing->standard_error;

  fs::create_directories(install / "config");
  std::ofstream(install / "config" / "agent.toml", std::ios::binary)
      << "[agent]\nagent_id = \"odd-agent\"\n";
  auto found = talo::run_program(exe, std::vector<std::string>{"check"});
  ASSERT_TRUE(found) << talo::format_chain(found.error());
  EXPECT_TRUE(found->standard_output.starts_with("Talo Updater v0.4.22\nAgent ID:  odd-agent\n"))
      << found->standard_output << found->standard_error;
}

TEST_F(UpdaterCli, TheServiceWordOutsideTheServiceControlManagerFailsWith1063) {
  auto r = run_updater({"service"});
  EXPECT_EQ(r.exit_code, 1u) << r.standard_error;
  EXPECT_TRUE(r.standard_error.starts_with("Error: IO error in winapi call\n\nCaused by:\n    "))
      << r.standard_error;
  EXPECT_NE(r.standard_error.find("(os error 1063)\n"), std::string::npos) << r.standard_error;
}

}  // namespace
