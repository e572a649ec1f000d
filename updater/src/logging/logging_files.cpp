/*
 * Handles the daily log files: names them by UTC date, prunes the oldest, and writes lines through
 * DailyLogFile. open reads the clock once, optionally prunes, then opens that day's file. write
 * checks the clock before each line, rolls over at the next UTC midnight, and gathers lines until
 * kWriteChunk bytes are buffered. A rollover flushes first, so earlier lines stay in the earlier
 * file. Then it prunes and opens the new day's file, keeping the old file when that fails.
 */
#include "updater/src/logging/logging_files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <utility>
#include <vector>

#include "common/files/directories.hpp"
#include "common/files/file_attributes.hpp"
#include "common/files/file_times.hpp"
#include "common/files/path_text.hpp"
#include "updater/src/logging/logging_format.hpp"

namespace talo_updater {
namespace {

namespace fs = std::filesystem;
using time_point = std::chrono::system_clock::time_point;

// Lines the writer gathers before it writes them to the file in one call.
constexpr std::size_t kWriteChunk = 64 * 1024;

// Each prefix byte is widened to the path's character type, so this also works for wide names,
// provided the prefix is ASCII.
template <class Char>
bool has_prefix(std::basic_string_view<Char> name, std::string_view prefix) {
  if (name.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (name[i] != static_cast<Char>(prefix[i])) return false;
  }
  return true;
}

fs::path day_file(const fs::path& dir, time_point t) { return dir / log_file_name(t); }

// Flooring to days gives the UTC midnight that starts t's day; e.g. 23:59 on one day yields 00:00
// on the next.
time_point next_midnight(time_point t) {
  return std::chrono::floor<std::chrono::days>(t) + std::chrono::days(1);
}

// Opens the day's file for appending; when that fails, creates the directory and tries again.
talo::Result<talo::AppendFile> open_day_file(const fs::path& dir, time_point now) {
  // The directory is created only after a first failed open, not on every open.
  auto file = talo::AppendFile::open(day_file(dir, now));
  if (file) return file;
  (void)talo::create_dirs(dir);
  return talo::AppendFile::open(day_file(dir, now));
}

}  // namespace

std::string log_file_name(time_point t) {
  std::string name(kLogFilePrefix);
  name += '.';
  append_utc_date(name, t);
  return name;
}

void apply_log_retention(const fs::path& log_dir, const Report& report) {
  // An empty report makes every diagnostic silent instead of throwing.
  auto say = [&](std::string line) {
    if (report) report(line);
  };
  auto read_failed = [&](const talo::Error& error) {
    say(fmt::format("Error reading the log directory/files: {}", error));
  };
  struct LogFile {
    fs::path path;
    time_point created;
  };
  std::vector<LogFile> files;
  auto listed =
      talo::for_each_entry(log_dir, [&](const fs::directory_entry& entry) -> talo::Result<> {
        const fs::path& path = entry.path();
        auto name = path.filename().native();
        using Char = fs::path::value_type;
        if (!talo::is_unicode(name) ||
            !has_prefix(std::basic_string_view<Char>(name), kLogFilePrefix)) {
          return {};
        }
        std::error_code status_ec;
        auto status = entry.symlink_status(status_ec);
        // Entries whose status cannot be read, or that are not regular files, are skipped without
        // a report.
        if (status_ec || !fs::is_regular_file(status)) return {};
        // MinGW's symlink_status follows Windows links: ask about the entry itself.
        auto link = talo::is_link(path);
        // A failed link check also skips the entry, so nothing is deleted that might be a link.
        if (!link || *link) return {};
        auto created = talo::file_creation_time(path);
        // A file whose creation time cannot be read is reported and left out, and the listing goes
        // on.
        if (!created) {
          read_failed(created.error());
          return {};
        }
        files.push_back({path, *created});
        return {};
      });
  // When the listing itself fails, nothing is deleted.
  if (!listed) return read_failed(listed.error());
  if (files.size() < kLogFilesKept) return;
  // The oldest come first; ties in creation time fall back to path order, so the result is
  // deterministic.
  std::ranges::sort(files, [](const LogFile& a, const LogFile& b) {
    return a.created != b.created ? a.created < b.created : a.path < b.path;
  });
  // E.g. with 9 files and 7 kept, 9 - 6 = 3 are removed, leaving 6 plus room for the file opened
  // next.
  std::size_t excess = files.size() - (kLogFilesKept - 1);
  for (std::size_t i = 0; i < excess; ++i) {
    std::error_code remove_ec;
    // A failed removal is reported and the rest are still tried.
    fs::remove(files[i].path, remove_ec);
    if (remove_ec) {
      say(fmt::format("Failed to remove old log file {}: {}", talo::path_to_utf8(files[i].path),
                      talo::os_error(remove_ec)));
    }
  }
}

talo::Result<DailyLogFile> DailyLogFile::open(fs::path dir, bool retention, WallClock clock,
                                              Report report) {
  // The clock is read once, so the retention, the file chosen and the first rollover all use the
  // same instant.
  time_point opened = clock();
  if (retention) apply_log_retention(dir, report);
  auto file = open_day_file(dir, opened);
  if (!file) {
    return talo::fail(std::move(file.error())
                          .context(fmt::format("Failed to open log file {}",
                                               talo::quoted_path(day_file(dir, opened)))));
  }
  return DailyLogFile(std::move(dir), retention, std::move(clock), std::move(report),
                      std::move(*file), opened);
}

DailyLogFile::DailyLogFile(fs::path dir, bool retention, WallClock clock, Report report,
                           talo::AppendFile file, time_point opened)
    : dir_(std::move(dir)),
      retention_(retention),
      clock_(std::move(clock)),
      report_(std::move(report)),
      file_(std::move(file)),
      next_rollover_(next_midnight(opened)) {}

void DailyLogFile::write(std::string_view line) {
  time_point now = clock_();
  // The rollover happens before the append, so a line written after midnight goes to the new day's
  // file.
  if (now >= next_rollover_) roll_over(now);
  buffer_ += line;
  if (buffer_.size() >= kWriteChunk) flush();
}

void DailyLogFile::flush() {
  if (buffer_.empty()) return;
  (void)file_.write(buffer_);
  buffer_.clear();
}

void DailyLogFile::roll_over(time_point now) {
  flush();
  // The next rollover moves forward even if the open below fails, so a failed open is retried only
  // at the next midnight.
  next_rollover_ = next_midnight(now);
  if (retention_) apply_log_retention(dir_, report_);
  auto file = open_day_file(dir_, now);
  if (!file) {
    report_(fmt::format("Couldn't create writer for logs: {}", file.error()));
    return;
  }
  // On failure the return above keeps writing to the previous day's file.
  file_ = std::move(*file);
}

}  // namespace talo_updater
