// The daily log files: their names, the retention of the newest ones and the writer that moves
// to the next day's file at UTC midnight.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/files/append_file.hpp"
#include "updater/src/logging/logging_hooks.hpp"

namespace talo_updater {

// The start of every log file's name; a dot and the UTC date follow.
inline constexpr std::string_view kLogFilePrefix = "talo-updater.log";
// How many log files the retention keeps, counting the file opened right after it.
inline constexpr std::size_t kLogFilesKept = 7;

// Returns the name of the log file for the UTC day of `t`, e.g. "talo-updater.log.2026-03-01".
std::string log_file_name(std::chrono::system_clock::time_point t);

// Deletes the oldest log files in `log_dir`, by creation time, so that one less than
// kLogFilesKept remain; does nothing when there are fewer than kLogFilesKept. Log files are
// the regular files (not links or directories) whose names are valid text and begin with
// kLogFilePrefix. Failures go to `report` and never stop the caller.
void apply_log_retention(const std::filesystem::path& log_dir, const Report& report);

// Appends lines to the day's log file in one directory, moving to the next day's file when
// the time of writing reaches UTC midnight. Move-only; used by one thread at a time.
class DailyLogFile {
 public:
  // Opens, for appending, the file of the day that `clock` gives in `dir`, first applying the
  // retention when `retention` is set (and then again before each later day's file); when the
  // open fails, creates `dir` with its parents and opens once more. Fails with "Failed to open
  // log file <quoted path>" over the cause. Failures of a later day's file go to `report`.
  [[nodiscard]] static talo::Result<DailyLogFile> open(std::filesystem::path dir, bool retention,
                                                       WallClock clock, Report report);

  // Adds one line, first moving to the new day's file when the time of writing has reached
  // the next midnight; the previous file stays in use when the new one cannot be opened.
  void write(std::string_view line);
  // Writes the gathered lines; a failed write loses them without a report.
  void flush();

 private:
  DailyLogFile(std::filesystem::path dir, bool retention, WallClock clock, Report report,
               talo::AppendFile file, std::chrono::system_clock::time_point opened);
  void roll_over(std::chrono::system_clock::time_point now);

  std::filesystem::path dir_;
  bool retention_;
  WallClock clock_;
  Report report_;
  talo::AppendFile file_;
  std::chrono::system_clock::time_point next_rollover_;
  std::string buffer_;
};

}  // namespace talo_updater
