// The helper's plain text log: lines "[HH:MM:SS] message" on standard error and appended to
// one file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/files/append_file.hpp"

namespace talo_helper {

// Returns the fixed path of the helper's log file.
std::filesystem::path helper_log_path();

// Where log lines go. The file is empty when it could not be opened; the console writer is
// empty when the process has no standard error.
struct HelperLog {
  std::optional<talo::AppendFile> file;
  std::function<void(std::string_view)> console;
  std::function<std::chrono::system_clock::time_point()> wall_clock = [] {
    return std::chrono::system_clock::now();
  };
};

// Creates the directory of `path` (a failure is ignored) and opens `path` for appending,
// shared for reading, writing and deleting. Leaves the file empty when it cannot be opened;
// reports nothing.
HelperLog open_helper_log(const std::filesystem::path& path,
                          std::function<void(std::string_view)> console,
                          std::function<std::chrono::system_clock::time_point()> wall_clock);

// Writes "[HH:MM:SS] message", the message cut at talo::kMaxShownValueBytes (talo::cut_text)
// and its control characters escaped (it may carry texts of a release server), so that it is
// one line of bounded length: to the console without the white space that
// surrounds it and with one line end; to the file as it stands, followed by a line end, in one
// write. Never fails: a failed write is ignored.
void log_line(HelperLog& log, std::string_view message);

// Returns the UTC time of day of `now` as "HH:MM:SS"; a time before 1970 reads "00:00:00".
std::string time_of_day_hms(std::chrono::system_clock::time_point now);

}  // namespace talo_helper
