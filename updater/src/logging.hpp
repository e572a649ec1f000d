// The log set-up of talo-updater: the event filter, the line format, the daily log files and
// the background writer behind the process's event sink.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/log.hpp"

namespace talo_updater {

// The environment variable that holds the filter directives.
inline constexpr std::string_view LOG_FILTER_ENV = "TALO_LOG";
// The start of every log file's name; a dot and the UTC date follow.
inline constexpr std::string_view LOG_FILE_PREFIX = "talo-updater.log";
// How many log files the retention keeps, counting the file opened right after it.
inline constexpr std::size_t LOG_FILES_KEPT = 7;

// Returns the wall-clock time (UTC); must be callable from any thread.
using WallClock = std::function<std::chrono::system_clock::time_point()>;
// Receives one diagnostic line, without its line end.
using Report = std::function<void(std::string_view line)>;

// Which events are written. A directive matches an event whose target begins with the
// directive's target (an empty target matches every event); the matching directive with the
// longest target decides; an event that no directive matches is not written.
class LogFilter {
 public:
  struct Directive {
    std::string target;
    // The lowest level written; none means off.
    std::optional<talo::log::Level> level;
  };

  explicit LogFilter(std::vector<Directive> directives);

  bool enabled(talo::log::Level level, std::string_view target) const;
  // Returns the directives, the most specific first.
  std::span<const Directive> directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
};

// Returns the filter of `directives`, a comma-separated list of `target=level` and bare levels
// (trace, debug, info, warn, error or off, in any case; empty parts are skipped; a later
// directive for the same target replaces an earlier one), with `talo_updater=info` added in
// place of any directive for exactly `talo_updater`. Each directive that cannot be parsed is
// skipped and passed to `report` as "ignoring `<directive>`: <reason>".
LogFilter make_log_filter(std::string_view directives, const Report& report);

// Returns the log line of one event: the UTC time stamp of `stamp` with microseconds, the
// level right-aligned in five characters, the message, " name=value" per field and "\n".
std::string format_log_line(std::chrono::system_clock::time_point stamp, talo::log::Level level,
                            std::string_view message, std::span<const talo::log::Field> fields);

// Returns the name of the log file for the UTC day of `t`, e.g. "talo-updater.log.2026-03-01".
std::string log_file_name(std::chrono::system_clock::time_point t);

// Deletes the oldest log files in `log_dir`, by creation time, so that one less than
// LOG_FILES_KEPT remain; does nothing when there are fewer than LOG_FILES_KEPT. Log files are
// the regular files (not links or directories) whose names are valid text and begin with
// LOG_FILE_PREFIX. Failures go to `report` and never stop the caller.
void apply_log_retention(const std::filesystem::path& log_dir, const Report& report);

// What init_logging takes from its surroundings; the defaults are the program's own.
struct LogSettings {
  // The filter directives; none takes them from the environment variable LOG_FILTER_ENV.
  std::optional<std::string> filter_directives;
  // Lines the queue holds before new lines are dropped (at least 1).
  std::size_t queue_capacity = 16384;
  // Gives the time stamps, read on the emitting thread while the line is formatted.
  WallClock stamp_clock = std::chrono::system_clock::now;
  // Chooses the day's file, read at set-up and by the background writer before each line.
  WallClock file_clock = std::chrono::system_clock::now;
  // Where diagnostics of the set-up and of the writer go; empty means standard error.
  Report report_error;
  // Where the guard's release reports; empty means standard output.
  Report report_output;
  // How long the release waits for room for its stop request in a full queue.
  std::chrono::milliseconds stop_queue_timeout{1000};
  // How long the release then waits for the writer to write out the queue and end.
  std::chrono::milliseconds stop_wait_timeout{5000};
};

// Owns the background writer and the installed event sink. Move-only. Releasing it (or
// destroying it) removes the sink, so later events are discarded, and lets the writer write
// every line queued before it ends, waiting a bounded time for that.
class LogGuard {
 public:
  struct State;

  explicit LogGuard(std::unique_ptr<State> state);
  LogGuard(LogGuard&&) noexcept;
  LogGuard& operator=(LogGuard&&) noexcept;
  LogGuard(const LogGuard&) = delete;
  LogGuard& operator=(const LogGuard&) = delete;
  ~LogGuard();

  // Ends logging as described above; does nothing the second time.
  void release();

 private:
  std::unique_ptr<State> state_;
};

// Sets up the process's logging into daily files "talo-updater.log.YYYY-MM-DD" in `log_dir`
// (created with its parents when missing), keeping the newest LOG_FILES_KEPT, written by one
// background thread through a bounded queue that drops lines rather than block. When a sink
// is installed already, the new one is silently not installed. Fails only when no log file
// can be opened, also without the retention: then nothing is set up and the caller should
// end its mode with the error, which names the file.
[[nodiscard]] talo::Result<LogGuard> init_logging(const std::filesystem::path& log_dir);
[[nodiscard]] talo::Result<LogGuard> init_logging(const std::filesystem::path& log_dir,
                                                  LogSettings settings);

}  // namespace talo_updater
