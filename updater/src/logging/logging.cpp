/*
 * Sets up the process's logging from its parts. init_logging fills in default reporters and
 * clocks, opens the day's log file (trying again without retention), starts the queue's background
 * writer over that file, builds the filter from the settings or the environment, and installs a
 * LogSink. The sink formats each line on the emitting thread and pushes it to the shared queue.
 * The returned guard owns the sink and the queue. The sink's own finish stops that same queue with
 * fixed timeouts.
 */
#include "updater/src/logging/logging.hpp"

#include <cstdlib>
#include <memory>
#include <system_error>
#include <utility>

#include "common/files/directories.hpp"
#include "common/system/console.hpp"

namespace talo_updater {
namespace {

namespace fs = std::filesystem;
using talo::log::Level;

// Returns a report that writes each line, with its line end, through `write`.
Report report_to(void (*write)(std::string_view utf8)) {
  // The line arrives without its line end, so it is copied into a string that gets one, and
  // `write` receives the whole text in one call.
  return [write](std::string_view line) {
    std::string text(line);
    text += '\n';
    write(text);
  };
}

// These bound a stop that comes through the sink's finish; they do not follow the stop timeouts in
// LogSettings.
constexpr std::chrono::milliseconds kFinishQueueTimeout{1000};
constexpr std::chrono::milliseconds kFinishWaitTimeout{5000};

// Formats each event that the filter lets through on the emitting thread and queues its line.
class LogSink final : public talo::log::Sink {
 public:
  LogSink(LogFilter filter, WallClock clock, std::shared_ptr<LogQueue> queue)
      : filter_(std::move(filter)), clock_(std::move(clock)), queue_(std::move(queue)) {}

  bool enabled(Level level, std::string_view target) const override {
    return filter_.enabled(level, target);
  }

  void write(Level level, std::string_view, std::string_view message,
             std::span<const talo::log::Field> fields) override {
    // The line is built here, on the emitting thread, with the stamp clock read now; the writer
    // thread only gets finished text.
    fmt::memory_buffer line;
    append_log_line(line, clock_(), level, message, fields);
    queue_->push(std::string_view(line.data(), line.size()));
  }

  // The stop result is discarded: finish has no way to report it.
  void finish() override { (void)queue_->stop(kFinishQueueTimeout, kFinishWaitTimeout); }

 private:
  const LogFilter filter_;
  const WallClock clock_;
  const std::shared_ptr<LogQueue> queue_;
};

}  // namespace

talo::Result<LogGuard> init_logging(const fs::path& log_dir) {
  return init_logging(log_dir, LogSettings{});
}

talo::Result<LogGuard> init_logging(const fs::path& log_dir, LogSettings settings) {
  // An empty reporter in the settings falls back to standard error and standard output, with a
  // line end added to each line.
  Report report_error =
      settings.report_error ? std::move(settings.report_error) : report_to(talo::write_stderr);
  Report report_output =
      settings.report_output ? std::move(settings.report_output) : report_to(talo::write_stdout);

  // An empty std::function would throw when called, so empty clocks are replaced with the system
  // clock.
  if (!settings.stamp_clock) settings.stamp_clock = std::chrono::system_clock::now;
  if (!settings.file_clock) settings.file_clock = std::chrono::system_clock::now;

  (void)talo::create_dirs(log_dir);

  // Build the daily file with retention, else once more without it.
  auto file = DailyLogFile::open(log_dir, true, settings.file_clock, report_error);
  // The second attempt skips retention; only if both attempts fail does set-up fail, with the
  // second attempt's error.
  if (!file) file = DailyLogFile::open(log_dir, false, settings.file_clock, report_error);
  if (!file) return talo::fail(std::move(file.error()));

  // The queue takes the file; if it cannot start, its error is returned before any sink is
  // installed.
  auto queue = LogQueue::start(settings.queue_capacity, std::move(*file));
  if (!queue) return talo::fail(std::move(queue.error()));

  std::string directives;
  if (settings.filter_directives) {
    directives = *settings.filter_directives;
  } else if (const char* env = std::getenv(std::string(kLogFilterEnv).c_str())) {
    directives = env;
  }
  auto sink = std::make_unique<LogSink>(make_log_filter(directives, report_error),
                                        std::move(settings.stamp_clock), *queue);
  // Only a raw pointer is installed, so the sink must stay alive in the guard until the guard
  // removes it.
  talo::log::install_sink(sink.get());
  return LogGuard(std::move(sink), std::move(*queue), std::move(report_output),
                  settings.stop_queue_timeout, settings.stop_wait_timeout);
}

}  // namespace talo_updater
