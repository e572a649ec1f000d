// talo-updater.exe run as a program under Windows: command line, exit codes, console text.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/error.hpp"
#include "common/path_text.hpp"
#include "common/process.hpp"
#include "common/tool_runner.hpp"
#include "tests/support/temp_dir.hpp"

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

TEST_F(UpdaterCli, CheckPrintsTheHeader) {
  std::string config = write_config("[agent]\nagent_id = \"e2e-agent\"\n");
  auto r = run_updater({"-c", config, "check"});
  EXPECT_EQ(r.exit_code, 1u) << "the update check itself is not built yet";
  EXPECT_TRUE(r.standard_output.starts_with(
      "Talo Updater v0.4.22\nAgent ID:  e2e-agent\nRepo:      drumet/talo-zyr-releases\n"
      "\nTaloAgent: Not installed\n\n"))
      << r.standard_output;
}

TEST_F(UpdaterCli, NoArgumentsBehavesLikeRun) {
  auto bare = run_updater({});
  auto run = run_updater({"run"});
  EXPECT_EQ(bare.exit_code, run.exit_code);
  EXPECT_EQ(bare.standard_output, run.standard_output);
  EXPECT_EQ(bare.standard_error, run.standard_error);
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
  auto r = run_updater({"-c", missing, "check"});
  EXPECT_EQ(r.exit_code, 1u);
  EXPECT_EQ(r.standard_output, "");
  EXPECT_TRUE(r.standard_error.starts_with(
      fmt::format("Error: Failed to read {}\n\nCaused by:\n    ", talo::quoted(missing))))
      << r.standard_error;
  EXPECT_NE(r.standard_error.find("(os error 2)"), std::string::npos) << r.standard_error;
}

TEST_F(UpdaterCli, TheServiceWordOutsideTheServiceControlManagerFailsWith1063) {
  auto r = run_updater({"service"});
  EXPECT_EQ(r.exit_code, 1u) << r.standard_error;
  EXPECT_TRUE(r.standard_error.starts_with("Error: IO error in winapi call\n\nCaused by:\n    "))
      << r.standard_error;
  EXPECT_NE(r.standard_error.find("(os error 1063)\n"), std::string::npos) << r.standard_error;
}

}  // namespace
