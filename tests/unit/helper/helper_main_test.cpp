/*
 * Tests three parts of the update helper: its argument parsing, its main entry and its log lines.
 * parse_args returns either Args or an ArgsExit that carries an exit code and the text for each
 * stream. The HelperMain fixture gives a HelperProcess a log path in a temporary directory,
 * writers that collect stdout and stderr into strings, and a fixed wall clock, so every line
 * starts with "[13:05:09]". helper_main then runs against a HelperHarness whose tool runner
 * records each sc call and answers it from a queue. The log tests open a helper log directly and
 * compare what reached the file with what reached the console.
 */
#include "update-helper/src/helper_main.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/files/backup_state.hpp"
#include "common/files/path_text.hpp"
#include "tests/support/fake_http_client.hpp"
#include "tests/support/file_tree.hpp"
#include "tests/support/helper_harness.hpp"
#include "tests/support/long_texts.hpp"
#include "tests/support/native_text.hpp"
#include "tests/support/temp_dir.hpp"
#include "update-helper/src/args.hpp"

namespace talo_helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using talo_test::FileTree;
using talo_test::HelperHarness;
using talo_test::make_tree;
using talo_test::read_tree;
using talo_test::tool_output;

// parse_args treats the first element as the program, so a program path is put in front; the list
// is taken by value, so the insert leaves the caller's vector unchanged.
std::variant<Args, ArgsExit> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "C:\\Talo\\bin\\talo-update-helper.exe");
  return parse_args(talo_test::native_args(args));
}

// Splits on '\n' only and drops the empty piece after a final newline: "a\nb\n" gives {"a","b"},
// "a\n\nb" gives {"a","","b"}, and "" gives {}; '\r' stays in the pieces.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

TEST(HelperArgs, DefaultsWithoutOptions) {
  auto parsed = parse({});
  ASSERT_TRUE(std::holds_alternative<Args>(parsed)) << std::get<ArgsExit>(parsed).standard_error;
  const Args& a = std::get<Args>(parsed);
  EXPECT_EQ(a.install_dir.native(), talo_test::native("C:\\Talo\\bin"));
  EXPECT_FALSE(a.staging.has_value());
  EXPECT_FALSE(a.download);
  // The backup default lies under the work-dir default, both as fixed paths.
  EXPECT_EQ(a.backup.native(), talo_test::native("C:\\Talo\\data\\updates\\backup"));
  EXPECT_EQ(a.work_dir.native(), talo_test::native("C:\\Talo\\data\\updates"));
  EXPECT_EQ(a.service_name, "TaloAgent");
  // Both values are seconds, as the help text says: 45 to wait for the service to start, and 5
  // before the helper begins.
  EXPECT_EQ(a.timeout, 45u);
  EXPECT_EQ(a.delay, 5u);
}

TEST(HelperArgs, TakesEveryOption) {
  // Both forms are accepted, "--opt value" and "--opt=value"; a value with a space is one
  // argument. A timeout of 0 is taken, and the delay takes 2^64−1, the largest 64-bit value, while
  // 2^64 is refused below.
  auto parsed = parse({"--install-dir", "D:\\A b\\bin", "--staging=D:\\st", "--download",
                       "--backup", "D:\\bk", "--work-dir", "D:\\wk", "--service-name", "Other",
                       "--timeout", "0", "--delay", "18446744073709551615"});
  ASSERT_TRUE(std::holds_alternative<Args>(parsed)) << std::get<ArgsExit>(parsed).standard_error;
  const Args& a = std::get<Args>(parsed);
  EXPECT_EQ(talo::path_to_utf8(a.install_dir), "D:\\A b\\bin");
  ASSERT_TRUE(a.staging.has_value());
  EXPECT_EQ(talo::path_to_utf8(*a.staging), "D:\\st");
  EXPECT_TRUE(a.download);
  EXPECT_EQ(talo::path_to_utf8(a.backup), "D:\\bk");
  EXPECT_EQ(talo::path_to_utf8(a.work_dir), "D:\\wk");
  EXPECT_EQ(a.service_name, "Other");
  EXPECT_EQ(a.timeout, 0u);
  EXPECT_EQ(a.delay, 18446744073709551615u);
}

// Paths are compared through native() rather than through UTF-8, because they must keep the
// unpaired text as given; the same text in --service-name is refused below.
TEST(HelperArgs, PathsKeepTextThatIsNotUnicode) {
  const std::string odd = "C:\\T" + std::string(talo_test::kUnpaired) + "lo";
  auto parsed = parse({"--install-dir", odd, "--staging", odd});
  ASSERT_TRUE(std::holds_alternative<Args>(parsed));
  EXPECT_TRUE(std::get<Args>(parsed).install_dir.native() == talo_test::native(odd));
  EXPECT_TRUE(std::get<Args>(parsed).staging->native() == talo_test::native(odd));
}

TEST(HelperArgs, RefusesWithCodeTwo) {
  // Each list is refused for its own reason: short -t is unknown, a number may have no sign, no
  // blank and no unit suffix, 2^64 overflows, --version and -V are not defined, and --download
  // takes no value.
  const std::vector<std::vector<std::string>> refused = {
      {"-t"},
      {"-t", "5"},
      {"--bogus"},
      {"positional"},
      {"--timeout", "-1"},
      {"--timeout", "abc"},
      {"--timeout", "18446744073709551616"},
      {"--delay"},
      {"--delay", ""},
      {"--delay", "+5"},
      {"--delay", " 5"},
      {"--timeout", "5s"},
      {"--version"},
      {"-V"},
      {"--download=yes"},
      {"--service-name", "Ta" + std::string(talo_test::kUnpaired)},
  };
  for (const auto& args : refused) {
    auto parsed = parse(args);
    ASSERT_TRUE(std::holds_alternative<ArgsExit>(parsed)) << testing::PrintToString(args);
    const ArgsExit& exit = std::get<ArgsExit>(parsed);
    EXPECT_EQ(exit.code, 2) << testing::PrintToString(args);
    EXPECT_EQ(exit.standard_output, "") << testing::PrintToString(args);
    // Every refusal goes only to stderr, with code 2 and a hint that points to --help.
    EXPECT_TRUE(exit.standard_error.starts_with("error: ")) << exit.standard_error;
    EXPECT_NE(exit.standard_error.find("--help"), std::string::npos) << exit.standard_error;
  }
}

TEST(HelperArgs, RefusedValuesAreNamedWithTheirOption) {
  const std::string help = "\n\nRun with --help for more information.\n";
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--timeout", "abc"},
       "error: invalid value 'abc' for '--timeout <TIMEOUT>': not an unsigned decimal number"},
      {{"--timeout", "18446744073709551616"},
       "error: invalid value '18446744073709551616' for '--timeout <TIMEOUT>': not an unsigned "
       "decimal number"},
      {{"--delay", "+5"},
       "error: invalid value '+5' for '--delay <DELAY>': not an unsigned decimal number"},
      {{"--timeout", "5", "--delay", "5s"},
       "error: invalid value '5s' for '--delay <DELAY>': not an unsigned decimal number"},
      {{"--service-name", "Ta" + std::string(talo_test::kUnpaired)},
       "error: invalid value 'Ta\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD' for '--service-name "
       "<SERVICE_NAME>': not valid Unicode text"},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<ArgsExit>(parsed)) << testing::PrintToString(c.args);
    // The help hint follows after one blank line and ends the text with a newline.
    EXPECT_EQ(std::get<ArgsExit>(parsed).standard_error, c.error + help)
        << testing::PrintToString(c.args);
  }
}

TEST(HelperArgs, HelpListsEveryOptionWithItsDefault) {
  // Both spellings print the help to stdout only, and exit 0.
  for (const char* flag : {"--help", "-h"}) {
    auto parsed = parse({flag});
    ASSERT_TRUE(std::holds_alternative<ArgsExit>(parsed));
    const ArgsExit& exit = std::get<ArgsExit>(parsed);
    EXPECT_EQ(exit.code, 0);
    EXPECT_EQ(exit.standard_error, "");
    const std::string& help = exit.standard_output;
    EXPECT_NE(help.find("Autonomous talo-agent updater"), std::string::npos) << help;
    struct Option {
      const char* flag;
      const char* value;
      const char* help;
      const char* default_value;
    } options[] = {
        {"--install-dir", "INSTALL_DIR", "Directory where the agent is installed", "C:\\Talo\\bin"},
        {"--staging", "STAGING", "Directory containing already-extracted update files", nullptr},
        {"--download", nullptr, "Download latest release from GitHub automatically", nullptr},
        {"--backup", "BACKUP", "Directory for backing up current binaries",
         "C:\\Talo\\data\\updates\\backup"},
        {"--work-dir", "WORK_DIR", "Directory for downloads and extraction",
         "C:\\Talo\\data\\updates"},
        {"--service-name", "SERVICE_NAME", "Windows Service name", "TaloAgent"},
        {"--timeout", "TIMEOUT", "Timeout in seconds to wait for the service to start after update",
         "45"},
        {"--delay", "DELAY",
         "Initial delay in seconds before starting (gives caller time to return)", "5"},
    };
    // previous holds the offset of the last entry found, so each entry must come after the one
    // declared before it.
    std::size_t previous = 0;
    for (const auto& o : options) {
      // Each option's entry, from its flag to the next option, in the order of declaration.
      std::size_t at = help.find(std::string("  ") + o.flag);
      ASSERT_NE(at, std::string::npos) << o.flag << "\n" << help;
      std::size_t next = help.find("\n  -", at);
      // An entry runs up to the next line that starts with "  -"; for the last entry, find gives
      // npos, and substr with npos as the count takes the rest of the text.
      const std::string line = help.substr(at, next == std::string::npos ? next : next - at);
      EXPECT_GT(at, previous) << o.flag;
      previous = at;
      if (o.value) {
        EXPECT_NE(line.find(o.value), std::string::npos) << line;
      }
      EXPECT_NE(line.find(o.help), std::string::npos) << line;
      if (o.default_value) {
        EXPECT_NE(line.find(o.default_value), std::string::npos) << line;
      }
    }
    // The help flag is listed as "-h,--help", and no version option exists.
    EXPECT_NE(help.find("-h,--help"), std::string::npos) << help;
    EXPECT_EQ(help.find("--version"), std::string::npos) << help;
  }
}

class HelperMain : public testing::Test {
 protected:
  HelperMain() {
    // The log goes under a logs subdirectory that does not exist yet, so a test can check whether
    // a run created it.
    process_.log_path = dir_ / "logs" / "update-helper.log";
    process_.write_stdout = [this](std::string_view t) { stdout_ += t; };
    process_.write_stderr = [this](std::string_view t) { stderr_ += t; };
    // A fixed clock makes every line's time prefix "[13:05:09]".
    process_.wall_clock = [this] { return wall_; };
    // The install directory exists before every test, because base_args points --install-dir at
    // it.
    fs::create_directories(dir_ / "install");
  }

  int run(std::vector<std::string> args) {
    args.insert(args.begin(), "talo-update-helper.exe");
    // Returns helper_main's exit code; the program name only fills the first slot.
    return helper_main(talo_test::native_args(args), process_);
  }

  std::vector<std::string> base_args() const {
    // A delay of 0 skips the default 5-second pause at the start, and the backup goes into the
    // temporary directory; paths pass as UTF-8 text.
    return {"--install-dir", talo::path_to_utf8(dir_ / "install"), "--delay", "0",
            "--backup",      talo::path_to_utf8(dir_ / "backup")};
  }

  // A missing log reads as empty, so tests can compare it without checking that it exists.
  std::string log_file() const { return talo_test::read_file_or_empty(process_.log_path); }

  talo_test::TempDir dir_;
  HelperHarness h_;
  // Members are built in declaration order, so h_ must stay above process_, whose system is taken
  // from h_.
  HelperProcess process_{.system = h_.system};
  std::string stdout_, stderr_;
  std::chrono::system_clock::time_point wall_ =
      std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 13h + 5min + 9s;
};

TEST_F(HelperMain, HelpAndRefusalCreateNothing) {
  // Help and refusal both return before any logging starts.
  EXPECT_EQ(run({"--help"}), 0);
  EXPECT_NE(stdout_.find("--install-dir"), std::string::npos);
  EXPECT_EQ(stderr_, "");
  // stdout is cleared so that the refusal's empty stdout is checked on its own.
  stdout_.clear();
  EXPECT_EQ(run({"-t"}), 2);
  EXPECT_EQ(stdout_, "");
  EXPECT_TRUE(stderr_.starts_with("error: ")) << stderr_;
  EXPECT_FALSE(fs::exists(dir_ / "logs"));
  EXPECT_TRUE(h_.tools.runs.empty());
}

TEST_F(HelperMain, FailedRunLogsOneFatalLineAndExitsWithOne) {
  // Without --staging or --download, the run writes a three-line banner and one FATAL line, and
  // exits 1.
  EXPECT_EQ(run(base_args()), 1);
  const std::string install = talo::quoted_path(dir_ / "install");
  const std::vector<std::string> expected = {
      "[13:05:09] === Talo Update Helper starting ===", "[13:05:09] Install dir: " + install,
      "[13:05:09] Service: TaloAgent",
      "[13:05:09] FATAL ERROR: Either --staging or --download must be specified"};
  // The console and the file get the same four lines, and stdout gets none.
  EXPECT_EQ(split_lines(stderr_), expected);
  EXPECT_EQ(split_lines(log_file()), expected);
  EXPECT_EQ(stdout_, "");
}

TEST_F(HelperMain, FatalLineCarriesTheWholeChain) {
  talo_test::FakeHttp http;  // answers nothing: the request gets no response
  h_.system.release = {
      .http =
          [&http](talo::HttpClientSettings settings) {
            return talo::BlockingHttpClient::create(
                [&http, settings](asio::thread_pool&) { return http.factory()(settings); });
          },
      .api_base = "http://api.test"};
  std::vector<std::string> args = base_args();
  args.push_back("--download");
  EXPECT_EQ(run(args), 1);
  const std::vector<std::string> lines = split_lines(log_file());
  ASSERT_FALSE(lines.empty());
  // The failure is logged once, as one FATAL line, and nothing earlier repeats it.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("FATAL ERROR: ") != l.npos; }),
            1);
  // The FATAL line joins the whole cause chain with ": ", down to the OS error and its code.
  EXPECT_EQ(lines.back(),
            "[13:05:09] FATAL ERROR: Failed to fetch release info: error sending request for url "
            "(http://api.test/repos/drumet/talo-zyr-releases/releases/latest): A connection with "
            "the server could not be established (os error 12029)");
  // The fetch fails before any service is touched, so no tool runs.
  EXPECT_TRUE(h_.tools.runs.empty());
}

TEST_F(HelperMain, SuccessExitsWithZeroWithoutAClosingLine) {
  make_tree(dir_ / "staging", {{"talo-agent.exe", "new"}});
  // The sc answers go out in call order; once the list runs out, its last answer repeats.
  h_.tools.answer("sc", {tool_output(0), tool_output(0), tool_output(0, "STOPPED"), tool_output(0),
                         tool_output(0, "RUNNING"), tool_output(0)});
  std::vector<std::string> args = base_args();
  args.insert(args.end(), {"--staging", talo::path_to_utf8(dir_ / "staging")});
  EXPECT_EQ(run(args), 0);
  const std::vector<std::string> lines = split_lines(log_file());
  ASSERT_GE(lines.size(), 2u);
  // On success, the last two lines are the success banner and then the TaloUpdater start; no
  // closing line follows.
  EXPECT_EQ(lines[lines.size() - 2], "[13:05:09] === Update applied successfully! ===");
  EXPECT_EQ(lines.back(), "[13:05:09]   sc start TaloUpdater: done");
}

TEST_F(HelperMain, BannerShowsTheDefaults) {
  process_.log_path = dir_ / "log.txt";
  // No staging and no download, so the run exits 1, but only after the banner.
  EXPECT_EQ(run({"--delay", "0", "--install-dir", "C:\\Talo\\bin"}), 1);
  const std::vector<std::string> lines = split_lines(stderr_);
  ASSERT_GE(lines.size(), 3u);
  // The install dir is shown quoted, with each backslash doubled.
  EXPECT_EQ(lines[1], "[13:05:09] Install dir: \"C:\\\\Talo\\\\bin\"");
  EXPECT_EQ(lines[2], "[13:05:09] Service: TaloAgent");
}

TEST_F(HelperMain, LogIsExtendedNeverTruncated) {
  fs::create_directories(process_.log_path.parent_path());
  // A line written before the run must stay at the start of the file, which shows that the log is
  // opened for appending.
  talo_test::write_file(process_.log_path, "earlier line\n");
  EXPECT_EQ(run(base_args()), 1);
  EXPECT_TRUE(log_file().starts_with("earlier line\n[13:05:09] === Talo Update Helper starting"))
      << log_file();
}

TEST_F(HelperMain, LogThatCannotBeOpenedLeavesTheConsole) {
  // A directory sits where the log file would be, so the file cannot be opened; the run still
  // writes its four lines to stderr and leaves the directory in place.
  fs::create_directories(process_.log_path);  // a directory of the file's name
  EXPECT_EQ(run(base_args()), 1);
  EXPECT_EQ(split_lines(stderr_).size(), 4u);
  EXPECT_TRUE(fs::is_directory(process_.log_path));
}

TEST_F(HelperMain, ConsoleWithoutStandardErrorStillFillsTheFile) {
  // With no stderr writer, every line still reaches the file.
  process_.write_stderr = nullptr;
  EXPECT_EQ(run(base_args()), 1);
  EXPECT_EQ(split_lines(log_file()).size(), 4u);
}

TEST_F(HelperMain, PurgesOnlyFilesWithTheExactOldExtension) {
  // Only names that end in lower-case ".old" after a non-empty base are removed: upper- and
  // mixed-case endings, a longer extension and a bare ".old" stay, and the directory d.old cannot
  // be removed.
  make_tree(dir_ / "install", {{"talo-agent.exe.old", "1"},
                               {"x.old", "2"},
                               // Other base names: Windows names ignore case.
                               {"y.OLD", "3"},
                               {"z.Old", "4"},
                               {"x.old.bak", "5"},
                               {".old", "6"},
                               {"keep.exe", "7"},
                               {"d.old/inside", "8"}});
  // The purge runs before the missing-source error that makes the run exit 1.
  EXPECT_EQ(run(base_args()), 1);
  // read_tree lists a directory with a trailing "/" and empty content.
  EXPECT_EQ(read_tree(dir_ / "install"), (FileTree{{"y.OLD", "3"},
                                                   {"z.Old", "4"},
                                                   {"x.old.bak", "5"},
                                                   {".old", "6"},
                                                   {"keep.exe", "7"},
                                                   {"d.old/", ""},
                                                   {"d.old/inside", "8"}}));
  std::vector<std::string> purge;
  for (const std::string& l : split_lines(log_file())) {
    if (l.find("Purged") != l.npos || l.find("Could not remove") != l.npos) purge.push_back(l);
  }
  // The order in which entries are visited is not fixed, so the purge lines are sorted before they
  // are compared.
  std::sort(purge.begin(), purge.end());
  ASSERT_EQ(purge.size(), 3u) << testing::PrintToString(purge);
  EXPECT_TRUE(purge[0].starts_with("[13:05:09]   Could not remove Some(\"d.old\"): ")) << purge[0];
  EXPECT_TRUE(purge[0].ends_with(")")) << purge[0];
  EXPECT_EQ(purge[1], "[13:05:09]   Purged stale: Some(\"talo-agent.exe.old\")");
  EXPECT_EQ(purge[2], "[13:05:09]   Purged stale: Some(\"x.old\")");
}

// After a restore that failed, the backup and the `.old` files hold the only good copies of
// what it could not restore: later runs neither purge nor rebuild them until a restore from
// the backup succeeds.
TEST_F(HelperMain, FailedRestoreKeepsTheBackupAndTheOldFilesUntilARestoreSucceeds) {
  const fs::path install = dir_ / "install";
  const fs::path staging = dir_ / "staging";
  make_tree(install, {{"talo-agent.exe", "old agent"}, {"Helper.DLL", "old helper"}});
  make_tree(staging, {{"talo-agent.exe", "new agent"}, {"Helper.DLL", "new helper"}});
  std::vector<std::string> update_args = base_args();
  update_args.insert(update_args.end(), {"--staging", talo::path_to_utf8(staging)});
  // Runs an update whose start fails, calling `at_start` when the start is asked for.
  const auto failing_update = [&](const std::function<void()>& at_start) {
    // Six sc answers: the stop succeeds, a query sees STOPPED, the start fails with 1053, and the
    // rollback's queries and starts get STOPPED and then success.
    h_.tools.answer("sc",
                    {tool_output(0), tool_output(0), tool_output(0, "STOPPED"),
                     tool_output(1053, "FAILED 1053"), tool_output(0, "STOPPED"), tool_output(0)});
    bool started = false;
    // The hook runs before every tool call; started limits at_start to the first sc start, because
    // the rollback also starts services.
    h_.hooked.before = [&](std::string_view tool, std::span<const std::string> args) {
      if (tool == "sc" && args[0] == "start" && !started) {
        started = true;
        at_start();
      }
    };
    // stderr is cleared so that logged looks only at this run.
    stderr_.clear();
    return run(update_args);
  };
  const auto logged = [this](const std::string& message) {
    const std::vector<std::string> lines = split_lines(stderr_);
    // A message counts only as a whole line with its time prefix.
    return std::find(lines.begin(), lines.end(), "[13:05:09] " + message) != lines.end();
  };

  // The new Helper.DLL cannot be replaced (a directory in its place) when the restore runs.
  EXPECT_EQ(failing_update([&] {
              // A directory replaces Helper.DLL, so the restore cannot put the old file back.
              fs::remove(install / "Helper.DLL");
              make_tree(install, {{"Helper.DLL/held", ""}});
            }),
            1);
  // The backup is marked as kept because the restore failed, while talo-agent.exe was still
  // restored.
  EXPECT_TRUE(talo::backup_is_kept(dir_ / "backup"));
  EXPECT_EQ(talo_test::read_file(install / "talo-agent.exe"), "old agent");

  stderr_.clear();
  EXPECT_EQ(run(base_args()), 1);
  const std::vector<std::string> lines = split_lines(stderr_);
  ASSERT_GE(lines.size(), 4u);
  // The fourth line, right after the three-line banner, reports that stale files are kept.
  EXPECT_EQ(lines[3], "[13:05:09]   Stale files kept: the last restore from the backup failed");
  // The .old files still hold the contents from before the update.
  EXPECT_EQ(talo_test::read_file(install / "Helper.DLL.old"), "old helper");
  EXPECT_EQ(talo_test::read_file(install / "talo-agent.exe.old"), "old agent");

  // Released, the file gets its original back from the kept backup.
  fs::remove_all(install / "Helper.DLL");
  // This time the start fails with nothing in the way: the kept backup is used as it is rather
  // than rebuilt from the now-new files, and the restore succeeds.
  EXPECT_EQ(failing_update([] {}), 1);
  EXPECT_TRUE(logged("  Backup kept: the last restore from it failed"));
  EXPECT_TRUE(logged("  Post-rollback: sc start TaloAgent succeeded"));
  EXPECT_EQ(talo_test::read_file(install / "Helper.DLL"), "old helper");
  EXPECT_EQ(talo_test::read_file(install / "talo-agent.exe"), "old agent");
  // After a successful restore, the backup is no longer marked as kept.
  EXPECT_FALSE(talo::backup_is_kept(dir_ / "backup"));

  stderr_.clear();
  EXPECT_EQ(run(base_args()), 1);
  // Once the mark is gone, the next run purges the .old files again.
  EXPECT_TRUE(logged("  Purged stale: Some(\"Helper.DLL.old\")"));
  EXPECT_FALSE(logged("  Stale files kept: the last restore from the backup failed"));
}

TEST(HelperLogLine, ConsoleDropsSurroundingWhiteSpaceTheFileKeepsIt) {
  talo_test::TempDir dir;
  std::string console;
  // open_helper_log creates the missing a and b directories itself.
  HelperLog log = open_helper_log(
      dir / "a" / "b" / "update-helper.log", [&](std::string_view t) { console += t; },
      [] { return std::chrono::sys_days{std::chrono::year{2020} / 1 / 2} + 23h + 59min + 59s; });
  log_line(log, "ends in blanks  \u3000 ");
  log_line(log, "  two\u2028lines\u3000");
  log_line(log, "");
  // The console drops trailing white space, including U+3000, but keeps leading blanks and the
  // inner U+2028; an empty message becomes the bare time prefix.
  EXPECT_EQ(console, "[23:59:59] ends in blanks\n[23:59:59]   two\u2028lines\n[23:59:59]\n");
  EXPECT_EQ(talo_test::read_file(dir / "a" / "b" / "update-helper.log"),
            "[23:59:59] ends in blanks  \u3000 \n[23:59:59]   two\u2028lines\u3000\n[23:59:59] \n");
}

// A helper log in a fresh directory whose clock reads 08:00:00 UTC; its console half goes to
// `console`.
struct LogAtEight {
  std::string file() const { return talo_test::read_file(dir / "update-helper.log"); }

  talo_test::TempDir dir;
  std::string console;
  // log is declared after dir and console, so both exist when open_helper_log runs and its writer
  // appends to console.
  HelperLog log = open_helper_log(
      dir / "update-helper.log", [this](std::string_view t) { console += t; },
      [] { return std::chrono::sys_days{std::chrono::year{2020} / 1 / 2} + 8h; });
};

// A release tag or a server's error text in a message stays on its line: its control
// characters are escaped in both halves, its other characters kept.
TEST(HelperLogLine, ControlCharactersCannotForgeLinesOrDriveTheConsole) {
  LogAtEight at;
  // CR and LF are written as the text \r\n, so the forged line stays part of the real one.
  log_line(at.log, "Latest release: v1\r\n[08:00:01] === Update applied successfully! === (1)");
  // The explicit length of 34 keeps the embedded NUL, which would otherwise end the C string.
  log_line(at.log, std::string("FATAL ERROR: \x1b]0;t\x07\x1b[2J\0\xc2\x9b\x7f caf\xc3\xa9\t", 34));
  // Each control byte appears escaped in the expected text, while the accented letter and the
  // other printable characters pass through unchanged.
  const std::string file =
      "[08:00:00] Latest release: v1\\r\\n[08:00:01] === Update applied successfully! === (1)\n"
      "[08:00:00] FATAL ERROR: \\u{1b}]0;t\\u{7}\\u{1b}[2J\\0\\u{9b}\\u{7f} caf\xc3\xa9\\t\n";
  EXPECT_EQ(at.file(), file);
  // This message has no trailing blank, so the console half equals the file.
  EXPECT_EQ(at.console, file);
}

// A message carries at most 16 KiB of its text (an error can quote a whole answer), cut before
// its controls are escaped; a message of exactly 16 KiB is written whole.
TEST(HelperLogLine, CutsLongMessagesBeforeEscaping) {
  LogAtEight at;
  HelperLog& log = at.log;
  const std::string prefix = "FATAL ERROR: Failed to parse release JSON: invalid type: string \"";
  // The message is 65 bytes of prefix, then 16 MiB of DEL bytes, then a closing quote: 16777282
  // bytes in all.
  log_line(log, prefix + std::string(16 * 1024 * 1024, '\x7f') + "\"");
  // A message of exactly 16384 bytes is at the limit and gets no marker.
  log_line(log, std::string(16 * 1024, 'x'));
  const std::string file = "[08:00:00] " + prefix +
                           talo_test::escaped_dels(16 * 1024 - prefix.size()) +
                           "\u2026 (cut: " + std::to_string(prefix.size() + 16 * 1024 * 1024 + 1) +
                           " bytes in all)\n[08:00:00] " + std::string(16 * 1024, 'x') + "\n";
  EXPECT_EQ(at.file(), file);
  EXPECT_EQ(at.console, file);
}

TEST(HelperLogLine, TimeOfDayIsUtcAndZeroBefore1970) {
  using std::chrono::system_clock;
  struct Case {
    system_clock::time_point at;
    const char* text;
  } cases[] = {
      {system_clock::time_point{}, "00:00:00"},
      {system_clock::time_point{} - 1s, "00:00:00"},
      {system_clock::time_point{} - 24h * 365 * 30, "00:00:00"},
      {system_clock::time_point{} + 3599s + 999ms, "00:59:59"},
      {std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + 9h + 7min + 3s, "09:07:03"},
  };
  // The result is UTC hours, minutes and seconds; times before the epoch all give 00:00:00, and
  // milliseconds are dropped, so 3599.999 s gives 00:59:59.
  for (const auto& c : cases) EXPECT_EQ(time_of_day_hms(c.at), c.text);
}

}  // namespace
}  // namespace talo_helper
