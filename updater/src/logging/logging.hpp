// The log set-up of talo-updater: the event filter, the line format, the daily log files and
// the background writer behind the process's event sink.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "updater/src/logging/logging_files.hpp"
#include "updater/src/logging/logging_filter.hpp"
#include "updater/src/logging/logging_format.hpp"
#include "updater/src/logging/logging_hooks.hpp"
#include "updater/src/logging/logging_queue.hpp"

namespace talo_updater {

// What init_logging takes from its surroundings; the defaults are the program's own.
struct LogSettings {
  // The filter directives; none takes them from the environment variable kLogFilterEnv.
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

// Sets up the process's logging into daily files "talo-updater.log.YYYY-MM-DD" in `log_dir`
// (created with its parents when missing), keeping the newest kLogFilesKept, written by one
// background thread through a bounded queue that drops lines rather than block. When a sink
// is installed already, the new one is silently not installed. Fails only when no log file
// can be opened, also without the retention: then nothing is set up and the caller should
// end its mode with the error, which names the file.
[[nodiscard]] talo::Result<LogGuard> init_logging(const std::filesystem::path& log_dir);
[[nodiscard]] talo::Result<LogGuard> init_logging(const std::filesystem::path& log_dir,
                                                  LogSettings settings);

}  // namespace talo_updater
