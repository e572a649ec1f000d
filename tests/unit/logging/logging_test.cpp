/*
 * Exercises the file logger that init_logging installs process-wide: talo::log calls pass through
 * a filter to a background writer, which appends lines to a file named for the UTC day and applies
 * retention whenever it opens a file. Each test builds LogSettings through the fixture, logs, and
 * reads the files back. The fixture hands the logger TestClock functions for stamps and for file
 * choice, and collects error and output reports. Contents are only checked after guard->release()
 * or the guard's destruction, or while polling with eventually. WriterGate stalls the writer
 * through its file clock so the bounded queue can be filled on purpose.
 */
#include "updater/src/logging/logging.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/failed_log_write.hpp"
#include "tests/support/log_dir.hpp"

namespace talo_updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using talo::log::Level;
using talo_test::names_in;
using talo_test::read_file;
using talo_test::read_lines;
using talo_test::utc;
using time_point = std::chrono::system_clock::time_point;

// Returns the text after the time stamp and level: the message and the fields.
std::string body_of(const std::string& line) { return line.size() > 34 ? line.substr(34) : ""; }

// Waits until `done` holds; fails the test after a generous bound instead of hanging.
template <class F>
bool eventually(F done) {
  // Polls up to 20000 times with 1 ms sleeps, so for at least about 20 s, then checks once more. A
  // false result lets the caller's ASSERT_TRUE fail instead of the test hanging.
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
    // Stores whole microseconds, floored, as one atomic count, so the test can move the time while
    // the writer thread reads it. For example, 999 ns past a second reads back as exactly that
    // second.
    micros_ = std::chrono::floor<std::chrono::microseconds>(t).time_since_epoch().count();
  }
  time_point now() const { return time_point(std::chrono::microseconds(micros_.load())); }
  WallClock fn() {
    // The callable holds a raw this, so this clock must outlive every logger that is given it.
    return [this] { return now(); };
  }

 private:
  std::atomic<long long> micros_{0};
};

// Builds on talo_test::LogDirTest, which supplies the per-test directory dir_, the errors_
// collector and create_in_order used below.
class LoggingTest : public talo_test::LogDirTest {
 protected:
  // Settings with the given clock for both time stamps and file choice, the default
  // directives and the diagnostics collected.
  LogSettings settings(TestClock& clock, std::string directives = "") {
    LogSettings s;
    s.filter_directives = std::move(directives);
    // Both clocks read the same TestClock here. A test that needs the file day to differ from the
    // stamp replaces file_clock afterwards.
    s.stamp_clock = clock.fn();
    s.file_clock = clock.fn();
    s.report_error = errors_.fn();
    s.report_output = output_.fn();
    return s;
  }

  // Collects report_output lines. A release that cannot queue its stop signal writes one here.
  talo_test::Reports output_;
};

// --- retention at set-up ---------------------------------------------------------------------

TEST_F(LoggingTest, StartWithEightOldFilesKeepsTheSixNewestByCreationTime) {
  // Each case lists the files to create, oldest first by creation time, and the names expected
  // after set-up at 10:00 on 2026-03-01. In the first case the two oldest by creation, 2026-01-03
  // and 2026-01-01, go; six remain and today's file is added, seven in all.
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
    // Collects the entries before removing any, so the directory is not changed under a live
    // iterator. This also clears the previous case's files, its day file included.
    std::vector<fs::path> old{fs::directory_iterator(dir_), fs::directory_iterator()};
    for (const auto& p : old) fs::remove_all(p);
    // Creation order, not name order, decides which files retention drops.
    create_in_order(c.oldest_first);
    TestClock clock(utc(2026, 3, 1, 10));
    auto guard = init_logging(dir_, settings(clock));
    ASSERT_TRUE(guard) << guard.error().message();
    EXPECT_EQ(names_in(dir_), c.after);
    // Releasing uninstalls the logger so the next case's init_logging can install its own.
    guard->release();
  }
  // Retention at set-up removed files without any report.
  EXPECT_TRUE(errors_.lines().empty());
}

// --- the writer ------------------------------------------------------------------------------

TEST_F(LoggingTest, WritesFilteredLinesToTheDayFileAndAppends) {
  TestClock clock(utc(2026, 3, 1, 8, 15, 2, 123456));
  fs::path file = dir_ / "talo-updater.log.2026-03-01";
  // This content must survive, which shows the logger appends to the day file instead of
  // truncating it.
  std::ofstream(file, std::ios::binary) << "earlier line\n";
  {
    // Only ipc_client is raised to DEBUG. The watchdog's DEBUG event stays below the INFO level of
    // the program's own targets, and hyper's WARN event is not written at all.
    auto guard = init_logging(dir_, settings(clock, "talo_updater::ipc_client=debug"));
    ASSERT_TRUE(guard) << guard.error().message();
    talo::log::info("talo_updater", "Talo Updater starting in foreground mode",
                    {talo::log::plain("agent_id", "a1"), talo::log::quoted("config", "C:\\x")});
    talo::log::debug("talo_updater::watchdog", "not written");
    talo::log::debug("talo_updater::ipc_client", "Sending IPC request");
    talo::log::warn("hyper", "not written either");
  }
  // The guard was destroyed at the end of the block, and this check needs both queued lines on
  // disk by then.
  EXPECT_EQ(read_file(file),
            "earlier line\n"
            "2026-03-01T08:15:02.123456Z  INFO Talo Updater starting in foreground mode "
            "agent_id=a1 config=\"C:\\\\x\"\n"
            "2026-03-01T08:15:02.123456Z DEBUG Sending IPC request\n");
  EXPECT_TRUE(errors_.lines().empty());
}

TEST_F(LoggingTest, ReportsBadDirectivesAtSetUp) {
  TestClock clock(utc(2026, 3, 1));
  // `loud` is neither a level nor target=level. It is reported once and skipped, while the
  // directive after it still applies.
  auto guard = init_logging(dir_, settings(clock, "loud,talo_updater::health=debug"));
  ASSERT_TRUE(guard);
  // enabled asks the installed logger's filter, so this shows the health directive took effect.
  EXPECT_TRUE(talo::log::enabled(Level::Debug, "talo_updater::health"));
  guard->release();
  auto lines = errors_.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("ignoring `loud`: ")) << lines[0];
}

TEST_F(LoggingTest, CreatesTheDirectoryWithMissingParents) {
  TestClock clock(utc(2026, 3, 1));
  fs::path deep = dir_ / "a" / "b" / "logs";
  // Three missing directory levels below dir_ must be created before the day file can be opened.
  auto guard = init_logging(deep, settings(clock));
  ASSERT_TRUE(guard) << guard.error().message();
  talo::log::info("talo_updater", "hello");
  guard->release();
  EXPECT_EQ(body_of(read_file(deep / "talo-updater.log.2026-03-01")), "hello\n");
}

TEST_F(LoggingTest, FailsWhenNoFileCanBeOpened) {
  // A regular file where the directory should be: neither it nor the log file can be made.
  fs::path blocked = dir_ / "blocked";
  // A regular file named blocked makes every path below it impossible to create.
  std::ofstream(blocked, std::ios::binary) << "x";
  TestClock clock(utc(2026, 3, 1));
  auto guard = init_logging(blocked / "logs", settings(clock));
  ASSERT_FALSE(guard);
  // The error names the quoted path of the day file it tried to open and carries one cause holding
  // the OS error code.
  EXPECT_EQ(guard.error().message(),
            fmt::format("Failed to open log file {}",
                        talo::quoted((blocked / "logs" / "talo-updater.log.2026-03-01").string())));
  ASSERT_EQ(guard.error().causes().size(), 1u);
  EXPECT_NE(guard.error().causes()[0].find("(os error "), std::string::npos);
  // Nothing was installed.
  EXPECT_FALSE(talo::log::enabled(Level::Error, "talo_updater"));
}

TEST_F(LoggingTest, LeavesAnInstalledSinkInPlace) {
  // A sink that accepts every event and only counts its writes.
  struct Counting final : talo::log::Sink {
    bool enabled(Level, std::string_view) const override { return true; }
    void write(Level, std::string_view, std::string_view,
               std::span<const talo::log::Field>) override {
      ++count;
    }
    int count = 0;
  } other;
  // Installed first, this sink keeps its place. init_logging still succeeds, but both events reach
  // Counting, and the day file stays empty or absent, which read_file_or_empty allows.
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
  EXPECT_EQ(talo_test::read_file_or_empty(dir_ / "talo-updater.log.2026-03-01"), "");
}

TEST_F(LoggingTest, RollsOverAtUtcMidnightByTheTimeOfWriting) {
  // Two clocks: stamps feeds the time written in each line, and files decides which day's file the
  // writer uses.
  TestClock stamps(utc(2026, 3, 1, 23, 59, 59, 1));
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
  // Seven old files at set-up: the oldest goes, leaving six before today's file is opened.
  EXPECT_FALSE(fs::exists(dir_ / "talo-updater.log.2026-02-01"));
  EXPECT_TRUE(fs::exists(dir_ / "talo-updater.log.2026-02-02"));

  fs::path first = dir_ / "talo-updater.log.2026-03-01";
  fs::path second = dir_ / "talo-updater.log.2026-03-02";
  talo::log::info("talo_updater", "before midnight");
  // Waiting for the first line to land keeps it from being written after the file clock moves on.
  ASSERT_TRUE(eventually([&] { return read_lines(first).size() == 1; }));
  // Formatted before midnight, written after it: the new day's file, the old day's stamp.
  stamps.set(utc(2026, 3, 1, 23, 59, 59, 999999));
  // One microsecond past midnight by the writer's clock selects the 2026-03-02 file, while the
  // stamp stays 23:59:59.999999 of the day before.
  files.set(utc(2026, 3, 2, 0, 0, 0, 1));
  talo::log::info("talo_updater", "after midnight");
  guard->release();

  EXPECT_EQ(read_file(first), "2026-03-01T23:59:59.000001Z  INFO before midnight\n");
  EXPECT_EQ(read_file(second), "2026-03-01T23:59:59.999999Z  INFO after midnight\n");
  // Opening the new day's file ran retention again. 2026-02-02, now the oldest, went, so six old
  // files plus 2026-03-02 make seven.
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
  // At 01:00 on the next day the writer tries the blocked name, fails with a report and keeps
  // writing to the 2026-03-01 file.
  clock.set(utc(2026, 3, 2, 1));
  talo::log::info("talo_updater", "two");
  ASSERT_TRUE(eventually([&] { return read_lines(first).size() == 2; }));
  clock.set(utc(2026, 3, 2, 23));
  talo::log::info("talo_updater", "three");  // no new attempt before the next midnight
  ASSERT_TRUE(eventually([&] { return read_lines(first).size() == 3; }));
  // One second past the following midnight the 2026-03-03 file can be opened, so line four goes
  // there.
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
  // Exactly one report, from the single failed attempt, carrying the OS error code.
  EXPECT_TRUE(errors[0].starts_with("Couldn't create writer for logs: ")) << errors[0];
  EXPECT_NE(errors[0].find("(os error "), std::string::npos) << errors[0];
}

// A line that cannot be written, since its file is a link to the full device, is dropped
// without a report, and the writer goes on with the lines after it in the next day's file.
TEST_F(LoggingTest, ALineThatCannotBeWrittenIsDroppedAndLoggingGoesOn) {
  const fs::path link = dir_ / talo_test::kUnwritableDayFile;
  std::error_code ec;
  // Writes to /dev/full fail with no space left on the device, so the day file behind this link
  // cannot take a line.
  fs::create_symlink("/dev/full", link, ec);
  // Skips where links cannot be made or the device is absent.
  if (ec || !fs::is_symlink(link) || !fs::exists(link)) GTEST_SKIP() << "no full device here";
  // A single surviving line stamped 12:00 on 2026-03-01 is expected, and the dropped line must
  // leave no error report.
  EXPECT_EQ(talo_test::log_a_line_on_each_day(dir_, errors_.fn()),
            std::vector<std::string>{"2026-03-01T12:00:00.000000Z  INFO kept"});
  EXPECT_TRUE(errors_.lines().empty());
}

// A file clock that stalls the background writer on demand: once armed, the writer's next
// read of the time waits until the test opens the gate.
struct WriterGate {
  // Every flag and now are read and written under mutex. cv wakes both the stalled writer and the
  // waiting test.
  std::mutex mutex;
  std::condition_variable cv;
  bool armed = false;
  bool stalled = false;
  // armed makes clock reads stop, stalled tells the test a read is waiting, and open lets every
  // waiting and later read through.
  bool open = false;
  // A fixed time, so every line goes to the 2026-03-01 file.
  time_point now = utc(2026, 3, 1);

  // The callable keeps a shared_ptr to the gate, so the gate lives as long as the logger holds its
  // file clock. A test can watch that through a weak_ptr.
  WallClock clock(std::shared_ptr<WriterGate> self) {
    return [self] {
      std::unique_lock lock(self->mutex);
      if (self->armed) {
        self->stalled = true;
        self->cv.notify_all();
        // Once open is set the predicate holds at once, so later reads pass straight through even
        // though armed stays set.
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
  // Armed only after init_logging, so no clock read made during set-up waits on the gate.
  gate->arm();
  talo::log::info("talo_updater", "line 0");  // taken by the writer, which then stalls
  gate->wait_until_stalled();

  // Emits on another thread, so a blocking emit shows up as a timeout instead of hanging the test.
  auto emitter = std::async(std::launch::async, [] {
    for (int i = 1; i <= 20; ++i) talo::log::info("talo_updater", fmt::format("line {}", i));
  });
  ASSERT_EQ(emitter.wait_for(60s), std::future_status::ready) << "emitting blocked";
  // The gate opens before release, so the writer can drain the queue and take the stop signal.
  gate->release();
  guard->release();

  std::vector<std::string> bodies;
  for (const auto& line : read_lines(dir_ / "talo-updater.log.2026-03-01")) {
    bodies.push_back(body_of(line));
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"line 0", "line 1", "line 2", "line 3", "line 4"}));
  // The stop signal found room, so release reported nothing.
  EXPECT_TRUE(output_.lines().empty());
}

TEST_F(LoggingTest, ReleaseWritesEveryQueuedLineAndDiscardsLaterEvents) {
  TestClock clock(utc(2026, 3, 1));
  auto guard = init_logging(dir_, settings(clock));
  ASSERT_TRUE(guard);
  // Release must leave all 5000 lines in the file, in the order they were emitted.
  for (int i = 0; i < 5000; ++i) {
    talo::log::info("talo_updater::watchdog", "line", {talo::log::plain("n", i)});
  }
  guard->release();
  // After release this event is discarded, and enabled reports false even at ERROR.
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
  // Watches whether the writer still holds the gate through its file clock.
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

  // Release waits up to 50 ms, reports the failure to report_output and uninstalls the logger
  // anyway.
  guard->release();
  EXPECT_EQ(output_.lines(),
            std::vector<std::string>{"Failed to send shutdown signal to logging worker. Error: "
                                     "\"no room in the log queue within 50 ms\""});
  EXPECT_FALSE(talo::log::enabled(Level::Error, "talo_updater"));

  // The writer still writes out what was queued and then ends; its clock goes with it.
  gate->release();
  // Drops the test's own reference, so the gate can expire only once the writer has let go of its
  // clock.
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
  // Four threads of 500 events each. The 100-character quoted pad, one letter per thread, would
  // expose text of two threads mixed within one line.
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
    // sscanf reads the thread and index from the start of the body; any other shape fails the
    // count of 2.
    ASSERT_EQ(std::sscanf(body_of(line).c_str(), "event thread=%d i=%d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < threads) << line;
    // next[t] holds the index expected next from thread t, so each thread's lines must appear as
    // 0, 1, 2 and so on.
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
      // Counted, so the rounds begin only when all four threads are emitting.
      started.fetch_add(1);
      while (!stop.load()) talo::log::info("talo_updater", "busy", {talo::log::plain("x", 1)});
    });
  }
  while (started.load() < 4) std::this_thread::yield();
  // Each release must leave no emit holding the destroyed sink.
  for (int round = 0; round < 20 && !HasFailure(); ++round) {
    // Twenty rounds of install and release while four threads keep emitting. HasFailure ends the
    // rounds after the first failure.
    auto guard = init_logging(dir_, settings(clock));
    ASSERT_TRUE(guard);
    // Two milliseconds give the emitters time to get lines in before each release.
    std::this_thread::sleep_for(2ms);
    guard->release();
  }
  stop = true;
  for (auto& w : workers) w.join();

  auto lines = read_lines(dir_ / "talo-updater.log.2026-03-01");
  EXPECT_FALSE(lines.empty());
  // Every line is whole: emits racing a release write either a full line or none.
  for (const auto& line : lines) ASSERT_EQ(body_of(line), "busy x=1");
}

}  // namespace
}  // namespace talo_updater
