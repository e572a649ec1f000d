/*
 * Tests the updater's logging: the line format and day file name, the filter built from directive
 * text, retention of old day files by creation time, and the background writer that init_logging
 * installs. The LoggingTest fixture gives each test a fresh random directory under the temp path.
 * It also provides TestClock functions for stamps and file choice, and Reports collectors for
 * error and output diagnostics. Writer tests log through talo::log, then release the guard, which
 * writes out the queue, before reading files back. WriterGate stalls the writer to fill the queue,
 * and create_in_order makes creation times strictly increase so retention order is known.
 */
#include "updater/src/logging.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/file_times.hpp"

namespace talo_updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using talo::log::Level;
using time_point = std::chrono::system_clock::time_point;

// Returns the UTC time of the given civil date and time.
time_point utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0, long us = 0) {
  using namespace std::chrono;
  // Adds the time of day to the sys_days of the civil date. For example, utc(2026, 3, 1, 8, 15, 2,
  // 123456) is 08:15:02.123456 on 2026-03-01.
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) +
         microseconds(us);
}

// A missing or unreadable file reads as an empty string: the unopened buffer yields no characters,
// and only s takes the failbit.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> read_lines(const fs::path& p) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(p));
  // getline drops each '\n', a final newline adds no empty element, and a last line without one is
  // still returned.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Returns the text after the time stamp and level: the message and the fields.
std::string body_of(const std::string& line) { return line.size() > 34 ? line.substr(34) : ""; }

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  // Only file names, kept sorted by the set. Directories and links count as entries too.
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Waits until `done` holds; fails the test after a generous bound instead of hanging.
template <class F>
bool eventually(F done) {
  // Polls up to 20000 times with 1 ms sleeps, at least about 20 s, and then checks once more. A
  // false result lets the caller's assertion fail instead of the test hanging.
  for (int i = 0; i < 20000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

// A settable wall clock shared by the test and the logging threads.
class TestClock {
 public:
  explicit TestClock(time_point t) { set(t); }
  void set(time_point t) {
    // Keeps whole microseconds, floored, in one atomic, so the writer thread can read the time
    // while the test moves it.
    micros_ = std::chrono::floor<std::chrono::microseconds>(t).time_since_epoch().count();
  }
  time_point now() const { return time_point(std::chrono::microseconds(micros_.load())); }
  WallClock fn() {
    // Captures a raw this, so the clock must outlive every logger that is given it.
    return [this] { return now(); };
  }

 private:
  std::atomic<long long> micros_{0};
};

// Collects diagnostic lines from any thread.
class Reports {
 public:
  // The callable holds this. The lock lets the writer thread report while the test reads lines().
  Report fn() {
    return [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    // Returns a copy taken under the lock.
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // Two random_device draws in hex name a new directory for each test, so runs and tests do not
    // share files.
    dir_ = fs::temp_directory_path() / fmt::format("talo-logging-test-{:08x}{:08x}", rd(), rd());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup, such as of a file still held open, from
    // throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Settings with the given clock for both time stamps and file choice, the default
  // directives and the diagnostics collected.
  LogSettings settings(TestClock& clock, std::string directives = "") {
    LogSettings s;
    s.filter_directives = std::move(directives);
    s.stamp_clock = clock.fn();
    // Both clocks read the same TestClock. Tests that need the file day to differ replace
    // file_clock afterwards.
    s.file_clock = clock.fn();
    s.report_error = errors_.fn();
    s.report_output = output_.fn();
    return s;
  }

  // Creates empty files in the order given, each with a creation time later than the one
  // before it, as file_creation_time reads it.
  void create_in_order(const std::vector<std::string>& names) {
    // Creation time of the file made just before, compared against the next one.
    std::optional<time_point> previous;
    for (const auto& name : names) {
      fs::path p = dir_ / name;
      for (int attempt = 0;; ++attempt) {
        std::ofstream(p, std::ios::binary).close();
        auto created = talo::file_creation_time(p);
        ASSERT_TRUE(created) << created.error().message();
        // Accepts the file only when its creation time is strictly later than the previous one.
        // Coarse file system times could otherwise give two files the same time and leave
        // retention's order open.
        if (!previous || *created > *previous) {
          previous = *created;
          break;
        }
        // Gives up after 1000 attempts of about 2 ms each, roughly two seconds.
        ASSERT_LT(attempt, 1000) << "creation times do not advance";
        // Removed so the next attempt creates the file anew instead of reopening it with its old
        // creation time.
        fs::remove(p);
        std::this_thread::sleep_for(2ms);
      }
    }
  }

  // Fresh for each test and removed in TearDown.
  fs::path dir_;
  Reports errors_;
  Reports output_;
};

// --- line format ------------------------------------------------------------------------------

TEST(LogLine, FormatsTimeLevelMessageAndFields) {
  const talo::log::Field agent[] = {talo::log::plain("agent_id", "agent-7"),
                                    talo::log::quoted("config", "C:\\Talo\\config\\agent.toml")};
  // An error with context prints only its outermost context, here top, not outer.
  const talo::log::Field mixed[] = {talo::log::plain("attempt", 3), talo::log::plain("ok", false),
                                    talo::log::plain("error", talo::Error("outer").context("top"))};
  // Levels are right-aligned to five characters, so INFO and WARN get an extra space. An empty
  // message still leaves the space before the newline, and 2024-02-29 checks a leap day.
  struct Case {
    time_point stamp;
    Level level;
    std::string_view message;
    std::span<const talo::log::Field> fields;
    std::string_view line;
  } cases[] = {
      {utc(2026, 3, 1, 8, 15, 2, 123456), Level::Info, "Talo Updater starting in foreground mode",
       agent,
       "2026-03-01T08:15:02.123456Z  INFO Talo Updater starting in foreground mode "
       "agent_id=agent-7 config=\"C:\\\\Talo\\\\config\\\\agent.toml\"\n"},
      {utc(2026, 1, 2, 3, 4, 5, 42), Level::Warn, "w", {}, "2026-01-02T03:04:05.000042Z  WARN w\n"},
      {utc(2024, 2, 29, 23, 59, 59, 999999), Level::Error, "e", mixed,
       "2024-02-29T23:59:59.999999Z ERROR e attempt=3 ok=false error=top\n"},
      {utc(2026, 12, 31), Level::Debug, "d", {}, "2026-12-31T00:00:00.000000Z DEBUG d\n"},
      {utc(2026, 7, 4, 12), Level::Trace, "", {}, "2026-07-04T12:00:00.000000Z TRACE \n"},
      // Below a microsecond the time is cut, not rounded.
      {utc(2026, 3, 1) + 999ns, Level::Info, "m", {}, "2026-03-01T00:00:00.000000Z  INFO m\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_log_line(c.stamp, c.level, c.message, c.fields), c.line);
  }
}

TEST(LogLine, FileNameIsTheUtcDate) {
  // The name holds only the UTC date, so the last microsecond of 2026-03-01 still names that day.
  EXPECT_EQ(log_file_name(utc(2026, 3, 1)), "talo-updater.log.2026-03-01");
  EXPECT_EQ(log_file_name(utc(2026, 3, 1, 23, 59, 59, 999999)), "talo-updater.log.2026-03-01");
  EXPECT_EQ(log_file_name(utc(2024, 2, 29, 12)), "talo-updater.log.2024-02-29");
  EXPECT_EQ(log_file_name(utc(2027, 1, 1)), "talo-updater.log.2027-01-01");
}

// --- filter ----------------------------------------------------------------------------------

TEST(LogFilter, DirectivesDecideByLongestMatchingTarget) {
  // Each case gives directives, target, level and whether the event is written. The filter adds
  // its own talo_updater=info, which replaces a user directive for exactly that target. The
  // longest matching prefix decides, so under `debug` hyper gets DEBUG while talo_updater::health
  // stays at INFO.
  struct Case {
    std::string_view directives;
    std::string_view target;
    Level level;
    bool written;
  } cases[] = {
      // Unset: the program's own events from INFO up, nothing of other targets.
      {"", "talo_updater", Level::Info, true},
      {"", "talo_updater::watchdog", Level::Info, true},
      {"", "talo_updater::watchdog", Level::Error, true},
      {"", "talo_updater::ipc_client", Level::Debug, false},
      {"", "asio", Level::Error, false},
      // A bare level covers other targets; the program's own stay at INFO.
      {"debug", "hyper", Level::Debug, true},
      {"debug", "hyper", Level::Trace, false},
      {"debug", "talo_updater::health", Level::Debug, false},
      {"debug", "talo_updater", Level::Info, true},
      // The added directive replaces one for exactly talo_updater.
      {"talo_updater=debug", "talo_updater", Level::Debug, false},
      {"talo_updater=debug", "talo_updater::health", Level::Debug, false},
      {"talo_updater=off", "talo_updater", Level::Info, true},
      // A module directive is more specific than the added one.
      {"talo_updater::ipc_client=debug", "talo_updater::ipc_client", Level::Debug, true},
      {"talo_updater::ipc_client=debug", "talo_updater::ipc_client", Level::Trace, false},
      {"talo_updater::ipc_client=debug", "talo_updater::watchdog", Level::Debug, false},
      {"talo_updater::health=off", "talo_updater::health", Level::Error, false},
      {"talo_updater::health=off", "talo_updater::watchdog", Level::Info, true},
      {"talo_updater::watchdog=error", "talo_updater::watchdog", Level::Warn, false},
      // Matching is by the start of the target, not by module boundaries.
      {"talo_updater::heal=trace", "talo_updater::health", Level::Trace, true},
      {"talo_updater::health=trace", "talo_updater::heal", Level::Trace, false},
      {"", "talo_updater_tools", Level::Info, true},
      {"talo_updater::health=trace", "talo_updater::health::pipe", Level::Trace, true},
      // Levels in any case; parts trimmed; empty parts skipped; the last duplicate wins.
      {"talo_updater::watchdog=DeBuG", "talo_updater::watchdog", Level::Debug, true},
      {" , talo_updater::health = debug ,,", "talo_updater::health", Level::Debug, true},
      {"x=error,x=debug", "x", Level::Debug, true},
      {"x=debug,x=error", "x", Level::Debug, false},
      {"off", "hyper", Level::Error, false},
      {"TRACE", "hyper", Level::Trace, true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> reports;
    // Each case builds a fresh filter whose report callback collects into reports.
    LogFilter f =
        make_log_filter(c.directives, [&](std::string_view r) { reports.emplace_back(r); });
    EXPECT_EQ(f.enabled(c.level, c.target), c.written)
        << "directives `" << c.directives << "`, target " << c.target << ", level "
        << static_cast<int>(c.level);
    // Valid directives, whether padded, in any case or duplicated, produce no report.
    EXPECT_TRUE(reports.empty()) << c.directives;
  }
}

TEST(LogFilter, ReportsAndSkipsBadDirectives) {
  // Each bad directive is followed by a valid one, so the report names only the bad part while the
  // valid part still applies.
  struct Case {
    std::string_view directive;
    std::string_view report;
  } cases[] = {
      {"talo_updater::health=loud",
       "ignoring `talo_updater::health=loud`: invalid level `loud`, expected trace, debug, info, "
       "warn, error or off"},
      {"x=", "ignoring `x=`: invalid level ``, expected trace, debug, info, warn, error or off"},
      {"x=debug=trace",
       "ignoring `x=debug=trace`: invalid level `debug=trace`, expected trace, debug, info, warn, "
       "error or off"},
      {"=debug", "ignoring `=debug`: missing target before `=`"},
      {"verbose",
       "ignoring `verbose`: expected a level (trace, debug, info, warn, error or off) or "
       "target=level"},
      {"a b=info", "ignoring `a b=info`: invalid target `a b`"},
      {"talo_updater[span]=debug",
       "ignoring `talo_updater[span]=debug`: invalid target `talo_updater[span]`"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> reports;
    std::string directives = fmt::format("{},talo_updater::health=debug", c.directive);
    LogFilter f = make_log_filter(directives, [&](std::string_view r) { reports.emplace_back(r); });
    // Exactly one report per bad directive, quoting it with the reason.
    EXPECT_EQ(reports, std::vector<std::string>{std::string(c.report)});
    // The remaining directives still apply, and nothing else was added.
    EXPECT_TRUE(f.enabled(Level::Debug, "talo_updater::health")) << c.directive;
    // x stays off like any other foreign target, so nothing was added for `x=` or `x=debug=trace`.
    EXPECT_FALSE(f.enabled(Level::Info, "x")) << c.directive;
    // Two directives remain: the valid health one and the one the filter adds for talo_updater.
    EXPECT_EQ(f.directives().size(), 2u) << c.directive;
  }
}

// --- retention -------------------------------------------------------------------------------

TEST_F(LoggingTest, RetentionCountsOnlyRegularFilesWithThePrefix) {
  // Oldest first: the foreign file is older than every log file, the directory newer.
  create_in_order({"other.log", "talo-updater.log.bak", "talo-updater.log.2026-01-01",
                   "talo-updater.log.2026-01-02", "talo-updater.log.2026-01-03",
                   "talo-updater.log.2026-01-04", "talo-updater.log.2026-01-05",
                   "talo-updater.log.2026-01-06"});
  // A directory with the log prefix must neither count nor be removed, and its content must stay.
  fs::create_directory(dir_ / "talo-updater.log.old");
  std::ofstream(dir_ / "talo-updater.log.old" / "inside", std::ios::binary).close();

  // Seven prefixed regular files: talo-updater.log.bak, created first among them, goes, leaving
  // six. other.log is older still but lacks the prefix and stays.
  apply_log_retention(dir_, errors_.fn());

  EXPECT_EQ(names_in(dir_),
            (std::set<std::string>{"other.log", "talo-updater.log.old",
                                   "talo-updater.log.2026-01-01", "talo-updater.log.2026-01-02",
                                   "talo-updater.log.2026-01-03", "talo-updater.log.2026-01-04",
                                   "talo-updater.log.2026-01-05", "talo-updater.log.2026-01-06"}));
  EXPECT_TRUE(fs::exists(dir_ / "talo-updater.log.old" / "inside"));
  EXPECT_TRUE(errors_.lines().empty());

  // Six log files are fewer than seven: nothing more goes.
  apply_log_retention(dir_, errors_.fn());
  // A second pass over six log files removes nothing: other.log, the directory and six log files
  // make eight entries.
  EXPECT_EQ(names_in(dir_).size(), 8u);
}

TEST_F(LoggingTest, RetentionIgnoresLinksAndNamesThatAreNotText) {
  create_in_order({"talo-updater.log.2026-01-01", "talo-updater.log.2026-01-02",
                   "talo-updater.log.2026-01-03", "talo-updater.log.2026-01-04",
                   "talo-updater.log.2026-01-05", "talo-updater.log.2026-01-06"});
  std::error_code ec;
  // Points at a log file. If the link cannot be made, for lack of rights for example, only the
  // link checks are dropped.
  fs::create_symlink(dir_ / "talo-updater.log.2026-01-01", dir_ / "talo-updater.log.link", ec);
  bool have_link = !ec;
  fs::path not_text;
  // With narrow paths the name ends in bytes that are not valid UTF-8; with wide paths it ends in
  // an unpaired UTF-16 surrogate.
  if constexpr (sizeof(fs::path::value_type) == 1) {
    not_text = dir_ / fs::path(std::string("talo-updater.log.\xff\xfe"));
  } else {
    not_text = dir_ / fs::path(std::wstring(L"talo-updater.log.") + wchar_t(0xd800));
  }
  std::ofstream(not_text, std::ios::binary).close();
  // Some file systems refuse such names, so the checks below cover only what was created.
  bool have_not_text = fs::exists(not_text);
  if (!have_link && !have_not_text) GTEST_SKIP() << "neither links nor such names can be made here";

  // Six log files plus the link and the odd name: if either counted, 2026-01-01 would be removed.
  apply_log_retention(dir_, errors_.fn());

  // Neither counts, so the six log files stay and the others are untouched.
  EXPECT_TRUE(fs::exists(dir_ / "talo-updater.log.2026-01-01"));
  if (have_link) {
    EXPECT_TRUE(fs::is_symlink(dir_ / "talo-updater.log.link"));
  }
  if (have_not_text) {
    EXPECT_TRUE(fs::exists(not_text));
  }
  EXPECT_TRUE(errors_.lines().empty());
}

TEST_F(LoggingTest, RetentionReportsAListingFailure) {
  // Listing a missing directory fails and gives one report with the prefix and the OS error code.
  apply_log_retention(dir_ / "missing", errors_.fn());
  auto lines = errors_.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Error reading the log directory/files: ")) << lines[0];
  EXPECT_NE(lines[0].find("(os error "), std::string::npos) << lines[0];
}

TEST_F(LoggingTest, RetentionGoesOnAfterAFailedRemoval) {
  create_in_order({"talo-updater.log.2026-01-01", "talo-updater.log.2026-01-02",
                   "talo-updater.log.2026-01-03", "talo-updater.log.2026-01-04",
                   "talo-updater.log.2026-01-05", "talo-updater.log.2026-01-06",
                   "talo-updater.log.2026-01-07", "talo-updater.log.2026-01-08"});
  {
    // Where an open file cannot be deleted (Windows), the oldest one stays.
    std::ifstream held(dir_ / "talo-updater.log.2026-01-01", std::ios::binary);
    // Eight files, so the two oldest by creation are due to go. The held stream keeps 2026-01-01
    // open during the pass.
    apply_log_retention(dir_, errors_.fn());
  }
  // 2026-01-02 goes whatever happened to 2026-01-01, so a failed removal neither stops the pass
  // nor costs 2026-01-03 its place.
  EXPECT_FALSE(fs::exists(dir_ / "talo-updater.log.2026-01-02"));
  EXPECT_TRUE(fs::exists(dir_ / "talo-updater.log.2026-01-03"));
  auto lines = errors_.lines();
  // Where the held file could not be removed, one report names its path with the OS error; where
  // it was removed, nothing is reported.
  if (fs::exists(dir_ / "talo-updater.log.2026-01-01")) {
    ASSERT_EQ(lines.size(), 1u);
    std::string path = (dir_ / "talo-updater.log.2026-01-01").string();
    EXPECT_TRUE(lines[0].starts_with(fmt::format("Failed to remove old log file {}: ", path)))
        << lines[0];
    EXPECT_NE(lines[0].find("(os error "), std::string::npos) << lines[0];
  } else {
    EXPECT_TRUE(lines.empty());
  }
}

// Set-up at 10:00 on 2026-03-01 trims eight old files to the six newest by creation time. Today's
// file then joins them, unless it was already one of the six.
TEST_F(LoggingTest, StartWithEightOldFilesKeepsTheSixNewestByCreationTime) {
  struct Case {
    std::vector<std::string> oldest_first;
    std::set<std::string> after;
  } cases[] = {
      // Creation order differs from name order; today's file is new.
      {{"talo-updater.log.2026-01-03", "talo-updater.log.2026-01-01", "talo-updater.log.2026-01-02",
        "talo-updater.log.2026-01-05", "talo-updater.log.2026-01-04", "talo-updater.log.2026-01-07",
        "talo-updater.log.2026-01-06", "talo-updater.log.2026-01-08"},
       {"talo-updater.log.2026-01-02", "talo-updater.log.2026-01-05", "talo-updater.log.2026-01-04",
        "talo-updater.log.2026-01-07", "talo-updater.log.2026-01-06", "talo-updater.log.2026-01-08",
        "talo-updater.log.2026-03-01"}},
      // Today's file is among the eight and among the newest: six remain.
      {{"talo-updater.log.2026-01-01", "talo-updater.log.2026-01-02", "talo-updater.log.2026-01-03",
        "talo-updater.log.2026-01-04", "talo-updater.log.2026-01-05", "talo-updater.log.2026-01-06",
        "talo-updater.log.2026-03-01", "talo-updater.log.2026-01-07"},
       {"talo-updater.log.2026-01-03", "talo-updater.log.2026-01-04", "talo-updater.log.2026-01-05",
        "talo-updater.log.2026-01-06", "talo-updater.log.2026-03-01",
        "talo-updater.log.2026-01-07"}},
  };
  for (const auto& c : cases) {
    // Empties the directory between cases, collecting entries before removing them so no live
    // iterator sees changes.
    std::vector<fs::path> old{fs::directory_iterator(dir_), fs::directory_iterator()};
    for (const auto& p : old) fs::remove_all(p);
    create_in_order(c.oldest_first);
    TestClock clock(utc(2026, 3, 1, 10));
    auto guard = init_logging(dir_, settings(clock));
    ASSERT_TRUE(guard) << guard.error().message();
    EXPECT_EQ(names_in(dir_), c.after);
    // Uninstalls the logger so the next case can install again.
    guard->release();
  }
  EXPECT_TRUE(errors_.lines().empty());
}

// --- the writer ------------------------------------------------------------------------------

TEST_F(LoggingTest, WritesFilteredLinesToTheDayFileAndAppends) {
  TestClock clock(utc(2026, 3, 1, 8, 15, 2, 123456));
  fs::path file = dir_ / "talo-updater.log.2026-03-01";
  // This content must stay, since lines are appended to an existing day file.
  std::ofstream(file, std::ios::binary) << "earlier line\n";
  {
    // Only talo_updater::ipc_client is raised to DEBUG; the watchdog's DEBUG and hyper's WARN
    // events are not written.
    auto guard = init_logging(dir_, settings(clock, "talo_updater::ipc_client=debug"));
    ASSERT_TRUE(guard) << guard.error().message();
    talo::log::info("talo_updater", "Talo Updater starting in foreground mode",
                    {talo::log::plain("agent_id", "a1"), talo::log::quoted("config", "C:\\x")});
    talo::log::debug("talo_updater::watchdog", "not written");
    talo::log::debug("talo_updater::ipc_client", "Sending IPC request");
    talo::log::warn("hyper", "not written either");
  }
  // The guard's destruction at the end of the block left both lines on disk.
  EXPECT_EQ(read_file(file),
            "earlier line\n"
            "2026-03-01T08:15:02.123456Z  INFO Talo Updater starting in foreground mode "
            "agent_id=a1 config=\"C:\\\\x\"\n"
            "2026-03-01T08:15:02.123456Z DEBUG Sending IPC request\n");
  EXPECT_TRUE(errors_.lines().empty());
}

TEST_F(LoggingTest, ReportsBadDirectivesAtSetUp) {
  TestClock clock(utc(2026, 3, 1));
  // `loud` is reported and skipped, while the health directive after it takes effect.
  auto guard = init_logging(dir_, settings(clock, "loud,talo_updater::health=debug"));
  ASSERT_TRUE(guard);
  EXPECT_TRUE(talo::log::enabled(Level::Debug, "talo_updater::health"));
  guard->release();
  auto lines = errors_.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("ignoring `loud`: ")) << lines[0];
}

TEST_F(LoggingTest, CreatesTheDirectoryWithMissingParents) {
  TestClock clock(utc(2026, 3, 1));
  fs::path deep = dir_ / "a" / "b" / "logs";
  // Three missing directory levels must be created before the day file opens.
  auto guard = init_logging(deep, settings(clock));
  ASSERT_TRUE(guard) << guard.error().message();
  talo::log::info("talo_updater", "hello");
  guard->release();
  EXPECT_EQ(body_of(read_file(deep / "talo-updater.log.2026-03-01")), "hello\n");
}

TEST_F(LoggingTest, FailsWhenNoFileCanBeOpened) {
  // A regular file where the directory should be: neither it nor the log file can be made.
  fs::path blocked = dir_ / "blocked";
  // A regular file in place of the directory blocks every path below it.
  std::ofstream(blocked, std::ios::binary) << "x";
  TestClock clock(utc(2026, 3, 1));
  auto guard = init_logging(blocked / "logs", settings(clock));
  ASSERT_FALSE(guard);
  // The error quotes the day file's path and carries one cause with the OS error code.
  EXPECT_EQ(guard.error().message(),
            fmt::format("Failed to open log file {}",
                        talo::quoted((blocked / "logs" / "talo-updater.log.2026-03-01").string())));
  ASSERT_EQ(guard.error().causes().size(), 1u);
  EXPECT_NE(guard.error().causes()[0].find("(os error "), std::string::npos);
  // Nothing was installed.
  EXPECT_FALSE(talo::log::enabled(Level::Error, "talo_updater"));
}

TEST_F(LoggingTest, LeavesAnInstalledSinkInPlace) {
  struct Counting final : talo::log::Sink {
    bool enabled(Level, std::string_view) const override { return true; }
    void write(Level, std::string_view, std::string_view,
               std::span<const talo::log::Field>) override {
      ++count;
    }
    int count = 0;
  } other;
  // Installed first, this sink keeps its place while init_logging still succeeds.
  ASSERT_TRUE(talo::log::install_sink(&other));
  TestClock clock(utc(2026, 3, 1));
  {
    auto guard = init_logging(dir_, settings(clock));
    ASSERT_TRUE(guard);
    talo::log::info("talo_updater", "goes to the other sink");
  }
  talo::log::info("talo_updater", "still the other sink");
  talo::log::remove_sink(&other);
  EXPECT_EQ(other.count, 2);
  // The day file stays empty or absent; read_file returns an empty string for both.
  EXPECT_EQ(read_file(dir_ / "talo-updater.log.2026-03-01"), "");
}

TEST_F(LoggingTest, RollsOverAtUtcMidnightByTheTimeOfWriting) {
  TestClock stamps(utc(2026, 3, 1, 23, 59, 59, 1));
  // The stamps clock sets the time written in each line; the files clock picks the day file.
  TestClock files(utc(2026, 3, 1, 23, 59, 59, 500000));
  // Seven old files: at set-up one goes, at the rollover the next oldest.
  create_in_order({"talo-updater.log.2026-02-01", "talo-updater.log.2026-02-02",
                   "talo-updater.log.2026-02-03", "talo-updater.log.2026-02-04",
                   "talo-updater.log.2026-02-05", "talo-updater.log.2026-02-06",
                   "talo-updater.log.2026-02-07"});
  LogSettings s = settings(stamps);
  s.file_clock = files.fn();
  auto guard = init_logging(dir_, std::move(s));
  ASSERT_TRUE(guard);
  // Seven old files at set-up: the oldest goes before today's file is opened.
  EXPECT_FALSE(fs::exists(dir_ / "talo-updater.log.2026-02-01"));
  EXPECT_TRUE(fs::exists(dir_ / "talo-updater.log.2026-02-02"));

  fs::path first = dir_ / "talo-updater.log.2026-03-01";
  fs::path second = dir_ / "talo-updater.log.2026-03-02";
  talo::log::info("talo_updater", "before midnight");
  // Waiting for the first line keeps it from being written after the file clock moves past
  // midnight.
  ASSERT_TRUE(eventually([&] { return read_lines(first).size() == 1; }));
  // Formatted before midnight, written after it: the new day's file, the old day's stamp.
  stamps.set(utc(2026, 3, 1, 23, 59, 59, 999999));
  // One microsecond past midnight by the writer's clock selects 2026-03-02, while the stamp stays
  // on the day before.
  files.set(utc(2026, 3, 2, 0, 0, 0, 1));
  talo::log::info("talo_updater", "after midnight");
  guard->release();

  EXPECT_EQ(read_file(first), "2026-03-01T23:59:59.000001Z  INFO before midnight\n");
  EXPECT_EQ(read_file(second), "2026-03-01T23:59:59.999999Z  INFO after midnight\n");
  // The rollover ran retention again: 2026-02-02 went, and six old files plus 2026-03-02 make
  // seven.
  EXPECT_FALSE(fs::exists(dir_ / "talo-updater.log.2026-02-02"));
  EXPECT_EQ(names_in(dir_).size(), 7u);
  EXPECT_TRUE(errors_.lines().empty());
}

TEST_F(LoggingTest, KeepsThePreviousFileWhenTheNewOneCannotBeOpened) {
  TestClock clock(utc(2026, 3, 1, 23));
  auto guard = init_logging(dir_, settings(clock));
  ASSERT_TRUE(guard);
  fs::path first = dir_ / "talo-updater.log.2026-03-01";
  fs::create_directory(dir_ / "talo-updater.log.2026-03-02");  // blocks the next day's file

  talo::log::info("talo_updater", "one");
  ASSERT_TRUE(eventually([&] { return read_lines(first).size() == 1; }));
  // At 01:00 the writer fails to open the blocked name, reports once and stays on the 2026-03-01
  // file.
  clock.set(utc(2026, 3, 2, 1));
  talo::log::info("talo_updater", "two");
  ASSERT_TRUE(eventually([&] { return read_lines(first).size() == 2; }));
  clock.set(utc(2026, 3, 2, 23));
  talo::log::info("talo_updater", "three");  // no new attempt before the next midnight
  ASSERT_TRUE(eventually([&] { return read_lines(first).size() == 3; }));
  // Past the following midnight the 2026-03-03 file opens, so line four goes there.
  clock.set(utc(2026, 3, 3, 0, 0, 1));
  talo::log::info("talo_updater", "four");
  guard->release();

  auto lines = read_lines(first);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(body_of(lines[1]), "two");
  EXPECT_EQ(body_of(lines[2]), "three");
  EXPECT_EQ(body_of(read_file(dir_ / "talo-updater.log.2026-03-03")), "four\n");
  auto errors = errors_.lines();
  ASSERT_EQ(errors.size(), 1u);
  // One report for the single failed attempt, with the OS error code.
  EXPECT_TRUE(errors[0].starts_with("Couldn't create writer for logs: ")) << errors[0];
  EXPECT_NE(errors[0].find("(os error "), std::string::npos) << errors[0];
}

// A file clock that stalls the background writer on demand: once armed, the writer's next
// read of the time waits until the test opens the gate.
struct WriterGate {
  // Every flag and now are guarded by mutex; cv wakes both the stalled writer and the waiting
  // test.
  std::mutex mutex;
  std::condition_variable cv;
  bool armed = false;
  bool stalled = false;
  bool open = false;
  time_point now = utc(2026, 3, 1);

  // Holds a shared_ptr to the gate, so the gate lives as long as the logger keeps its file clock.
  WallClock clock(std::shared_ptr<WriterGate> self) {
    return [self] {
      std::unique_lock lock(self->mutex);
      if (self->armed) {
        self->stalled = true;
        self->cv.notify_all();
        // Once open is set, this and every later read pass at once even though armed stays set.
        self->cv.wait(lock, [&] { return self->open; });
      }
      return self->now;
    };
  }
  void arm() {
    std::lock_guard lock(mutex);
    armed = true;
  }
  void wait_until_stalled() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return stalled; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
};

TEST_F(LoggingTest, FullQueueDropsLinesWithoutBlocking) {
  auto gate = std::make_shared<WriterGate>();
  TestClock clock(utc(2026, 3, 1));
  LogSettings s = settings(clock);
  s.queue_capacity = 4;
  s.file_clock = gate->clock(gate);
  auto guard = init_logging(dir_, std::move(s));
  ASSERT_TRUE(guard);
  // Armed only after set-up, so no clock read during init_logging waits on the gate.
  gate->arm();
  talo::log::info("talo_updater", "line 0");  // taken by the writer, which then stalls
  gate->wait_until_stalled();

  auto emitter = std::async(std::launch::async, [] {
    for (int i = 1; i <= 20; ++i) talo::log::info("talo_updater", fmt::format("line {}", i));
  });
  // Emitting from another thread turns a blocking emit into a timeout instead of a hang.
  ASSERT_EQ(emitter.wait_for(60s), std::future_status::ready) << "emitting blocked";
  // Opened before release, so the writer can drain the queue and take the stop signal.
  gate->release();
  guard->release();

  std::vector<std::string> bodies;
  for (const auto& line : read_lines(dir_ / "talo-updater.log.2026-03-01")) {
    bodies.push_back(body_of(line));
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"line 0", "line 1", "line 2", "line 3", "line 4"}));
  EXPECT_TRUE(output_.lines().empty());
}

TEST_F(LoggingTest, ReleaseWritesEveryQueuedLineAndDiscardsLaterEvents) {
  TestClock clock(utc(2026, 3, 1));
  auto guard = init_logging(dir_, settings(clock));
  ASSERT_TRUE(guard);
  // All 5000 events must be on disk, in order, once release returns.
  for (int i = 0; i < 5000; ++i) {
    talo::log::info("talo_updater::watchdog", "line", {talo::log::plain("n", i)});
  }
  guard->release();
  // Discarded after release; enabled reports false even at ERROR.
  talo::log::error("talo_updater", "after the release");
  EXPECT_FALSE(talo::log::enabled(Level::Error, "talo_updater"));
  guard->release();  // a second release does nothing

  auto lines = read_lines(dir_ / "talo-updater.log.2026-03-01");
  ASSERT_EQ(lines.size(), 5000u);
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(body_of(lines[i]), fmt::format("line n={}", i));
  EXPECT_TRUE(output_.lines().empty());
}

TEST_F(LoggingTest, ReleaseGivesUpWhenTheStopCannotBeQueued) {
  auto gate = std::make_shared<WriterGate>();
  std::weak_ptr<WriterGate> gate_alive = gate;
  TestClock clock(utc(2026, 3, 1));
  LogSettings s = settings(clock);
  s.queue_capacity = 2;
  s.file_clock = gate->clock(gate);
  s.stop_queue_timeout = 50ms;
  auto guard = init_logging(dir_, std::move(s));
  ASSERT_TRUE(guard);
  gate->arm();
  talo::log::info("talo_updater", "line 0");
  gate->wait_until_stalled();
  talo::log::info("talo_updater", "line 1");
  talo::log::info("talo_updater", "line 2");  // the queue is full now

  // Waits up to 50 ms, reports to report_output and uninstalls the logger anyway.
  guard->release();
  EXPECT_EQ(output_.lines(),
            std::vector<std::string>{"Failed to send shutdown signal to logging worker. Error: "
                                     "\"no room in the log queue within 50 ms\""});
  EXPECT_FALSE(talo::log::enabled(Level::Error, "talo_updater"));

  // The writer still writes out what was queued and then ends; its clock goes with it.
  gate->release();
  // The gate can now expire only once the writer lets go of its file clock.
  gate.reset();
  ASSERT_TRUE(eventually([&] { return gate_alive.expired(); }));
  auto lines = read_lines(dir_ / "talo-updater.log.2026-03-01");
  // All three queued lines were written even though no stop signal was queued.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(body_of(lines[2]), "line 2");
}

TEST_F(LoggingTest, LinesFromManyThreadsStayWhole) {
  TestClock clock(utc(2026, 3, 1));
  auto guard = init_logging(dir_, settings(clock));
  ASSERT_TRUE(guard);
  // The 100-character pad, one letter per thread, would expose text of two threads mixed within
  // one line.
  constexpr int threads = 4, per_thread = 500;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([t] {
      for (int i = 0; i < per_thread; ++i) {
        talo::log::info("talo_updater", "event",
                        {talo::log::plain("thread", t), talo::log::plain("i", i),
                         talo::log::quoted("pad", std::string(100, static_cast<char>('a' + t)))});
      }
    });
  }
  for (auto& w : workers) w.join();
  guard->release();

  std::vector<int> next(threads, 0);
  auto lines = read_lines(dir_ / "talo-updater.log.2026-03-01");
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(threads * per_thread));
  for (const auto& line : lines) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(body_of(line).c_str(), "event thread=%d i=%d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < threads) << line;
    // next[t] is the index expected next from thread t, so each thread's order is kept.
    EXPECT_EQ(i, next[t]++) << "lines of one thread keep their order";
    EXPECT_EQ(body_of(line), fmt::format("event thread={} i={} pad=\"{}\"", t, i,
                                         std::string(100, static_cast<char>('a' + t))));
  }
}

TEST_F(LoggingTest, ReleaseWhileOtherThreadsEmit) {
  TestClock clock(utc(2026, 3, 1));
  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&] {
      // Counted, so the rounds start only once all four threads are emitting.
      started.fetch_add(1);
      while (!stop.load()) talo::log::info("talo_updater", "busy", {talo::log::plain("x", 1)});
    });
  }
  while (started.load() < 4) std::this_thread::yield();
  // Each release must leave no emit holding the destroyed sink.
  for (int round = 0; round < 20 && !HasFailure(); ++round) {
    // Twenty install and release rounds under constant emitting; HasFailure ends them after the
    // first failure.
    auto guard = init_logging(dir_, settings(clock));
    ASSERT_TRUE(guard);
    std::this_thread::sleep_for(2ms);
    guard->release();
  }
  stop = true;
  for (auto& w : workers) w.join();

  auto lines = read_lines(dir_ / "talo-updater.log.2026-03-01");
  EXPECT_FALSE(lines.empty());
  // Emits racing a release write either a whole line or nothing.
  for (const auto& line : lines) ASSERT_EQ(body_of(line), "busy x=1");
}

// file_creation_time fails on a missing path with an OS error code. On a file just made it returns
// a time within five minutes of now.
TEST_F(LoggingTest, CreationTimeOfFiles) {
  auto missing = talo::file_creation_time(dir_ / "missing");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("(os error "), std::string::npos);

  auto before = std::chrono::system_clock::now();
  std::ofstream(dir_ / "new", std::ios::binary).close();
  auto created = talo::file_creation_time(dir_ / "new");
  ASSERT_TRUE(created) << created.error().message();
  // File systems keep coarse times; allow for that but not for a wrong epoch or unit.
  EXPECT_LT(std::chrono::abs(*created - before), std::chrono::minutes(5));
}

}  // namespace
}  // namespace talo_updater
