/*
 * Drives run_process end to end through a fixture that builds a ProcessContext from fakes for the
 * platform, service manager, service runtime, console and clock, and captures what the program
 * writes to stdout and stderr. Each test scripts the fakes (service states, queued HTTP answers, a
 * Ctrl+C press, injected errors), writes a configuration into a temporary directory, runs one
 * command line and checks the exit code, the console text, the log files and what the fakes
 * recorded. The check command prints a header and a report and sets up no logging; run logs to a
 * daily file and starts the watchdog loop; the service words read no configuration.
 */
#include "updater/src/entry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "common/files/path_text.hpp"
#include "common/text/utf8.hpp"
#include "tests/support/fake_console_control.hpp"
#include "tests/support/fake_service_runtime.hpp"
#include "tests/support/fake_updater_platform.hpp"
#include "tests/support/log_text.hpp"
#include "tests/support/native_text.hpp"
#include "tests/support/stalling_clock.hpp"
#include "tests/support/temp_dir.hpp"

namespace talo_updater {
namespace {

namespace fs = std::filesystem;

// Gives each test its own temporary installation with a bin subdirectory holding the fake
// executable's path, so every path the program derives from its executable (default configuration,
// pending and old executables) lands inside the temporary directory.
class Entry : public testing::Test {
 protected:
  // bin must exist before tests write the executable or its pending copy beside it.
  void SetUp() override { fs::create_directories(dir_ / "bin"); }

  // Writes the text byte for byte (binary mode, so no newline translation) to agent.toml at the
  // top of the directory, away from the default location, and returns its path; the temporary
  // stream closes at the end of the statement, so the file is complete before any run reads it.
  fs::path write_config(std::string_view text) {
    fs::path p = dir_ / "agent.toml";
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

  // Puts the fake executable's UTF-8 path first as argv[0] and clears the captured text, so each
  // call's output can be compared on its own; the fakes behind the platform keep their state
  // across calls within one test, which lets a test install a service in one run and query it in
  // the next.
  int run(std::vector<std::string> args) {
    args.insert(args.begin(), talo::path_to_utf8(dir_ / "bin" / "talo-updater.exe"));
    out_.clear();
    err_.clear();
    ProcessContext process{
        .platform = fakes_.platform(clock_, dir_ / "bin" / "talo-updater.exe"),
        .service_runtime = service_runtime_,
        .console = console_,
        .write_stdout = [this](std::string_view s) { out_ += s; },
        .write_stderr = [this](std::string_view s) { err_ += s; },
    };
    // native_args turns the UTF-8 arguments into the platform's native form, as a real command
    // line would arrive.
    return run_process(talo_test::native_args(args), process);
  }

  talo_test::TempDir tmp_;
  // Members initialise in declaration order, so tmp_ must stay above dir_, which copies its path.
  const fs::path dir_ = tmp_.path();
  // Its HTTP client answers only what a test scripts.
  talo_test::FakeUpdaterPlatform fakes_;
  // A reference into fakes_, so services scripted here are the ones the platform sees.
  talo_test::FakeServiceManager& scm_ = fakes_.services;
  talo_test::FakeServiceRuntime service_runtime_;
  // Tests call press() before a run so the foreground mode receives Ctrl+C and returns; with the
  // stalling clock nothing else would end its waits.
  talo_test::FakeConsoleControl console_;
  // Only a signal ends the watchdog loop's waits.
  talo_test::StallingClock clock_;
  // Filled by the write_stdout and write_stderr lambdas that run passes in.
  std::string out_, err_;
};

// With a running agent and an update table naming a repository, the output opens with the version,
// agent ID and repo lines, a blank line, then the agent's state.
TEST_F(Entry, CheckPrintsTheHeaderThenTheAgentState) {
  scm_.add_service("TaloAgent", {talo::scm_state::running});
  fs::path config =
      write_config("[agent]\nagent_id = \"agent-7\"\n[update]\nreleases_repo = \"o/r\"\n");
  run({"-c", talo::path_to_utf8(config), "check"});
  EXPECT_TRUE(
      out_.starts_with("Talo Updater v0.4.22\nAgent ID:  agent-7\nRepo:      o/r\n\n"
                       "TaloAgent: Running\n\n"))
      << out_;
}

// The report follows the header, and the command succeeds whatever the check found.
TEST_F(Entry, CheckPrintsTheReportAfterTheHeaderAndSucceeds) {
  scm_.add_service("TaloAgent", {talo::scm_state::stopped});
  // With manifest_url empty the report names github as its source; data_dir keeps any data the
  // check writes inside the temporary directory.
  fs::path config = write_config(
      fmt::format("[agent]\nagent_id = \"a\"\ndata_dir = {}\n[update]\nmanifest_url = \"\"\n",
                  talo::quoted(talo::path_to_utf8(dir_ / "data"))));
  // The releases API of the default repository: a release of 0.4.23, then one without a
  // Windows archive.
  const std::string latest =
      std::string(talo_test::kFakeReleasesApi) + "/repos/drumet/talo-zyr-releases/releases/latest";
  // Two answers queued for the same URL are served one per run, in order: the first run sees
  // 0.4.23 with a 512-byte archive, the second the same release with no assets.
  fakes_.http.respond(
      latest, 200,
      R"({"tag_name":"v0.4.23","html_url":"h","published_at":"p","assets":[)"
      R"({"name":"talo-windows.zip","size":512,"browser_download_url":"http://d/z"}]})");
  fakes_.http.respond(latest, 200,
                      R"({"tag_name":"v0.4.23","html_url":"h","published_at":"p","assets":[]})");
  EXPECT_EQ(run({"-c", talo::path_to_utf8(config), "check"}), 0);
  EXPECT_TRUE(
      out_.ends_with("TaloAgent: Stopped\n\n"
                     "Current version: 0.4.22\n"
                     "Latest version:  0.4.23\n"
                     "Source:          github\n"
                     "Status:          UPDATE AVAILABLE\n"
                     "Download size:   512 bytes\n"))
      << out_;

  // The second check fails, yet the exit code stays 0 and the failure line goes to stdout, leaving
  // stderr empty.
  EXPECT_EQ(run({"-c", talo::path_to_utf8(config), "check"}), 0);
  EXPECT_TRUE(
      out_.ends_with("TaloAgent: Stopped\n\nFailed to check for updates: No windows ZIP "
                     "asset found\n"))
      << out_;
  EXPECT_EQ(err_, "");
}

TEST_F(Entry, CheckWithoutAnUpdateTableShowsTheDefaultRepository) {
  // No [update] table, so Repo falls back to the default repository, and with no service added to
  // the fake the agent shows as Not installed.
  fs::path config = write_config("[agent]\nagent_id = \"a\"\n");
  run({"--config", talo::path_to_utf8(config), "check"});
  EXPECT_TRUE(
      out_.starts_with("Talo Updater v0.4.22\nAgent ID:  a\nRepo:      "
                       "drumet/talo-zyr-releases\n\nTaloAgent: Not installed\n\n"))
      << out_;
}

TEST_F(Entry, CheckShowsUnknownWhenTheManagerCannotBeReached) {
  // A refused connection to the service manager turns the state line into Unknown rather than
  // ending the check.
  scm_.connect_error = talo_test::access_denied();
  fs::path config = write_config("[agent]\nagent_id = \"a\"\n");
  run({"-c", talo::path_to_utf8(config), "check"});
  EXPECT_NE(out_.find("\nTaloAgent: Unknown\n\n"), std::string::npos) << out_;
}

TEST_F(Entry, AnUnreadableConfigurationEndsBeforeAnyHeaderLine) {
  fs::path missing = dir_ / "missing.toml";
  // The file is never written, so reading it fails with exit code 1 and only the error report, on
  // stderr.
  EXPECT_EQ(run({"-c", talo::path_to_utf8(missing), "check"}), 1);
  EXPECT_EQ(out_, "");
  EXPECT_TRUE(err_.starts_with(fmt::format("Error: Failed to read {}\n\nCaused by:\n    ",
                                           talo::quoted(talo::path_to_utf8(missing)))))
      << err_;
  // The cause text comes from the system and may vary, so only its OS code suffix is checked.
  EXPECT_NE(err_.find("(os error 2)\n"), std::string::npos) << err_;
  EXPECT_TRUE(scm_.calls.empty()) << "the agent's state is asked for only after the header";
}

// A --config path that is not Unicode (an unpaired surrogate on Windows) is read as given and
// shown with an escape; the report is still UTF-8.
TEST_F(Entry, AConfigPathThatIsNotUnicodeIsReportedWithAnEscape) {
  // The file name holds an unpaired surrogate; encode_native passes the path in a form that maps
  // back to the same native name.
  const fs::path missing =
      dir_ / talo_test::native(fmt::format("agent{}.toml", talo_test::kUnpaired));
  EXPECT_EQ(run({"-c", talo::encode_native(missing.native()), "check"}), 1);
  EXPECT_EQ(out_, "");
  EXPECT_TRUE(err_.starts_with(
      fmt::format("Error: Failed to read {}\n\nCaused by:\n    ", talo::quoted_path(missing))))
      << err_;
  // kUnpairedQuoted is the escaped form the report must show where the surrogate stood.
  EXPECT_NE(err_.find(fmt::format("agent{}.toml\"\n", talo_test::kUnpairedQuoted)),
            std::string::npos)
      << err_;
  EXPECT_TRUE(talo::is_valid_utf8(err_)) << err_;
}

TEST_F(Entry, RunLogsAConfigPathThatIsNotUnicodeWithAnEscape) {
  const fs::path logs = dir_ / "logs";
  const fs::path config = dir_ / talo_test::native(fmt::format("a{}.toml", talo_test::kUnpaired));
  std::ofstream(config, std::ios::binary) << fmt::format(
      "[agent]\nagent_id = \"a\"\nlog_dir = {}\n", talo::quoted(talo::path_to_utf8(logs)));
  // Some file systems refuse such names; the test is skipped when the write created no file.
  if (!fs::exists(config)) GTEST_SKIP() << "no such file names here";
  console_.press();
  EXPECT_EQ(run({"-c", talo::encode_native(config.native()), "run"}), 0) << err_;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(logs)) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  std::ifstream in(files[0], std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The config field in the log line is written with quoted_path, so the name's escape appears
  // there too.
  EXPECT_NE(text.find(fmt::format(" config={}\n", talo::quoted_path(config))), std::string::npos)
      << text;
  EXPECT_NE(text.find(talo_test::kUnpairedQuoted), std::string::npos) << text;
}

// Without a command word the program runs as with `run`: without the configuration next to
// the executable both fail alike; with it both log to its log directory, start the loop (which
// waits at its start-up delay until Ctrl+C) and print nothing. The lines of the loop and of the
// Ctrl+C task may come in either order.
TEST_F(Entry, NoCommandWordBehavesLikeRun) {
  // What a run leaves behind that the bare and run forms must share.
  struct Outcome {
    int code;
    std::string out, err;
    std::vector<std::string> log;
    std::size_t sleeps;
  };
  const fs::path logs = dir_ / "logs";
  // Each run starts without a log directory and with a fresh Ctrl+C press, and counts only the
  // sleeps it added, because the clock's record grows across runs; the log bodies are sorted since
  // the loop's lines and the Ctrl+C task's lines may interleave in either order.
  auto outcome = [&](std::vector<std::string> args) {
    fs::remove_all(logs);
    const std::size_t slept = clock_.sleeps().size();
    console_.press();
    const int code = run(std::move(args));
    std::vector<std::string> log = talo_test::log_bodies(logs);
    std::ranges::sort(log);
    return Outcome{code, out_, err_, std::move(log), clock_.sleeps().size() - slept};
  };
  auto expect_alike = [](const Outcome& bare, const Outcome& run_word) {
    EXPECT_EQ(bare.code, run_word.code);
    EXPECT_EQ(bare.out, run_word.out);
    EXPECT_EQ(bare.err, run_word.err);
    EXPECT_EQ(bare.log, run_word.log);
    EXPECT_EQ(bare.sleeps, run_word.sleeps);
  };

  // Without --config the file next to the executable is read (absent here).
  Outcome bare = outcome({});
  // First with no configuration file present: both forms must fail the same way.
  expect_alike(bare, outcome({"run"}));
  EXPECT_EQ(bare.code, 1);
  EXPECT_NE(bare.err.find(talo::quoted(talo::path_to_utf8(dir_ / "bin" / "config" / "agent.toml"))),
            std::string::npos)
      << bare.err;

  // The file in the installation's config directory, beside bin.
  const fs::path config = dir_ / "config" / "agent.toml";
  fs::create_directories(config.parent_path());
  // log_dir points inside the temporary directory so the run's log can be read back.
  talo_test::write_file(config, fmt::format("[agent]\nagent_id = \"bare\"\nlog_dir = {}\n",
                                            talo::quoted(talo::path_to_utf8(logs))));
  bare = outcome({});
  expect_alike(bare, outcome({"run"}));
  EXPECT_EQ(bare.code, 0) << bare.err;
  EXPECT_EQ(bare.out, "") << "no check header";
  EXPECT_EQ(bare.err, "");
  // Sorted bodies, so the order here is by text, not by time.
  EXPECT_EQ(bare.log, (std::vector<std::string>{
                          " INFO Received Ctrl+C, shutting down...",
                          " INFO Shutdown during startup delay",
                          fmt::format(" INFO Talo Updater starting in foreground mode "
                                      "agent_id=bare config={}",
                                      talo::quoted(talo::path_to_utf8(config))),
                          " INFO Watchdog loop starting watchdog=true update_check=true "
                          "self_update=true interval=30",
                      }));
  EXPECT_EQ(bare.sleeps, 1u) << "the start-up delay";
}

// A log directory that cannot be made (a file stands in its way) ends the foreground mode
// before the loop starts, with the error that names the day's log file and exit code 1.
TEST_F(Entry, RunFailsWithExitCodeOneWhenNoLogFileCanBeOpened) {
  const fs::path logs = dir_ / "logs";
  // A regular file at the log directory's path keeps the directory from being made.
  talo_test::write_file(logs, "in the way");
  fs::path config = write_config(fmt::format("[agent]\nagent_id = \"a\"\nlog_dir = {}\n",
                                             talo::quoted(talo::path_to_utf8(logs))));
  console_.press();
  EXPECT_EQ(run({"-c", talo::path_to_utf8(config), "run"}), 1);
  EXPECT_EQ(out_, "");
  EXPECT_TRUE(
      err_.starts_with("Error: Failed to open log file " + talo_test::quoted_day_file_start(logs)))
      << err_;
  EXPECT_NE(err_.find("\"\n\nCaused by:\n    "), std::string::npos) << err_;
  EXPECT_NE(err_.find("(os error "), std::string::npos) << err_;
  EXPECT_TRUE(clock_.sleeps().empty()) << "the loop does not start";
  // The file that blocked the directory is left as it was.
  EXPECT_EQ(talo_test::read_file(logs), "in the way");
}

TEST_F(Entry, RunLogsToTheConfiguredLogDirectoryUntilCtrlC) {
  // Two levels that do not exist yet, so the run must create the whole path.
  fs::path logs = dir_ / "logs" / "nested";
  fs::path config = write_config(fmt::format("[agent]\nagent_id = \"agent-9\"\nlog_dir = {}\n",
                                             talo::quoted(talo::path_to_utf8(logs))));
  console_.press();
  EXPECT_EQ(run({"-c", talo::path_to_utf8(config), "run"}), 0);
  EXPECT_EQ(out_, "") << "the foreground mode writes nothing to the console";
  EXPECT_EQ(err_, "");
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(logs)) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  // One file per day, named with this prefix.
  EXPECT_TRUE(talo::path_to_utf8(files[0].filename()).starts_with("talo-updater.log."));
  std::ifstream in(files[0], std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(
      text.find(fmt::format("  INFO Talo Updater starting in foreground mode agent_id=agent-9 "
                            "config={}\n",
                            talo::quoted(talo::path_to_utf8(config)))),
      std::string::npos)
      << text;
  // The loop's start-up delay ends at once: the stop was sent before it began to wait.
  std::size_t ctrl_c = text.find("  INFO Received Ctrl+C, shutting down...\n");
  std::size_t stopped = text.find("  INFO Shutdown during startup delay\n");
  EXPECT_NE(text.find("  INFO Watchdog loop starting watchdog=true update_check=true "
                      "self_update=true interval=30\n"),
            std::string::npos)
      << text;
  EXPECT_NE(ctrl_c, std::string::npos) << text;
  EXPECT_NE(stopped, std::string::npos) << text;
  EXPECT_LT(ctrl_c, stopped);
  // The only sleep recorded is the start-up delay of 60 seconds, ended by the stop.
  EXPECT_EQ(clock_.sleeps(), std::vector<talo::Clock::duration>{std::chrono::seconds(60)});
}

// The loop runs the steps built on the foreground runtime: its start swaps in the pending
// executable beside the running one and asks for the self-update exit.
TEST_F(Entry, RunSwapsAPendingSelfUpdateBesideTheExecutableAndExits) {
  fs::path config = write_config(fmt::format("[agent]\nagent_id = \"a\"\nlog_dir = {}\n",
                                             talo::quoted(talo::path_to_utf8(dir_ / "logs"))));
  talo_test::write_file(dir_ / "bin" / "talo-updater.exe", "old");
  // A pending executable beside the running one is what the loop's start looks for.
  talo_test::write_file(dir_ / "bin" / "talo-updater-pending.exe", "new");
  console_.press();
  EXPECT_EQ(run({"-c", talo::path_to_utf8(config), "run"}), 0) << err_;
  // The fake records the platform exit with code 42 while run_process itself returns 0.
  EXPECT_EQ(fakes_.exits, std::vector<int>{42});
  EXPECT_EQ(talo_test::read_file(dir_ / "bin" / "talo-updater.exe"), "new");
  // The replaced executable is kept under the -old name.
  EXPECT_EQ(talo_test::read_file(dir_ / "bin" / "talo-updater-old.exe"), "old");
  EXPECT_TRUE(clock_.sleeps().empty()) << "the loop does not start";
}

TEST_F(Entry, RunWithAnUnreadableConfigurationCreatesNoLogDirectory) {
  fs::path logs = dir_ / "logs";
  // The configuration lacks agent_id, so parsing fails before logging is set up.
  write_config(fmt::format("[agent]\nlog_dir = {}\n", talo::quoted(talo::path_to_utf8(logs))));
  EXPECT_EQ(run({"-c", talo::path_to_utf8(dir_ / "agent.toml"), "run"}), 1);
  EXPECT_FALSE(fs::exists(logs));
  EXPECT_NE(err_.find("missing field `agent_id`"), std::string::npos) << err_;
}

TEST_F(Entry, CheckSetsUpNoLogging) {
  fs::path logs = dir_ / "logs";
  fs::path config = write_config(fmt::format("[agent]\nagent_id = \"a\"\nlog_dir = {}\n",
                                             talo::quoted(talo::path_to_utf8(logs))));
  run({"-c", talo::path_to_utf8(config), "check"});
  EXPECT_FALSE(fs::exists(logs));
}

TEST_F(Entry, RejectedCommandLinesAndHelp) {
  // --version is not accepted: exit code 2 with the complaint on stderr only.
  EXPECT_EQ(run({"--version"}), 2);
  EXPECT_EQ(out_, "");
  EXPECT_NE(err_, "");
  // help succeeds and writes its text to stdout.
  EXPECT_EQ(run({"help"}), 0);
  EXPECT_NE(out_.find("check"), std::string::npos);
  EXPECT_EQ(err_, "");
}

TEST_F(Entry, ServiceCommandsPrintTheirLinesAndReadNoConfiguration) {
  // A --config before the word is parsed and ignored.
  EXPECT_EQ(run({"-c", talo::path_to_utf8(dir_ / "missing.toml"), "install"}), 0) << err_;
  EXPECT_EQ(out_,
            "Service recovery policy configured (auto-restart on failure)\n"
            "Service 'TaloUpdater' installed successfully\n");
  ASSERT_TRUE(scm_.has_service("TaloUpdater"));
  // The service is registered to run this executable with the service word, which starts the
  // dispatcher.
  EXPECT_EQ(scm_.service("TaloUpdater").created_with->binary_path,
            talo::path_to_utf8(dir_ / "bin" / "talo-updater.exe") + " service");

  // The fake's states are set after install, so status reports the installed service as running.
  scm_.service("TaloUpdater").states = {talo::scm_state::running};
  EXPECT_EQ(run({"status"}), 0);
  EXPECT_EQ(out_, "Service 'TaloUpdater': Running\nService 'TaloAgent': not installed\n");
  EXPECT_EQ(run({"stop"}), 0);
  EXPECT_EQ(out_, "Service 'TaloUpdater' stopped\n");
  EXPECT_EQ(run({"start"}), 0);
  EXPECT_EQ(out_, "Service 'TaloUpdater' started\n");
  EXPECT_EQ(run({"uninstall"}), 0);
  EXPECT_EQ(out_, "Service 'TaloUpdater' uninstalled successfully\n");
  EXPECT_EQ(err_, "");
}

TEST_F(Entry, AServiceManagerFailureIsReportedWithTheSystemErrorAsItsCause) {
  scm_.connect_error = talo_test::access_denied();
  // Every service word connects to the manager first, so each one fails with the same report.
  for (const char* word : {"install", "uninstall", "start", "stop", "status"}) {
    EXPECT_EQ(run({word}), 1) << word;
    EXPECT_EQ(out_, "") << word;
    EXPECT_EQ(err_,
              "Error: IO error in winapi call\n\nCaused by:\n    Access is denied. (os error 5)\n")
        << word;
  }
}

TEST_F(Entry, TheServiceWordStartsTheDispatcher) {
  // The dispatcher is scripted to fail with error 1063; the run returns 1 and the fake records the
  // service name it was asked to dispatch.
  service_runtime_.dispatcher_error = talo_test::winapi_error(
      1063, "The service process could not connect to the service controller.");
  EXPECT_EQ(run({"service"}), 1);
  EXPECT_EQ(service_runtime_.dispatched_name, "TaloUpdater");
  EXPECT_EQ(err_,
            "Error: IO error in winapi call\n\nCaused by:\n    The service process could not "
            "connect to the service controller. (os error 1063)\n");
}

}  // namespace
}  // namespace talo_updater
