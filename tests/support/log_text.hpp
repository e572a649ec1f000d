// The log files a program run wrote, read as one text or as its lines without their time
// stamps, and the order of the lines in it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/files/path_text.hpp"
#include "tests/support/temp_dir.hpp"

namespace talo_test {

// Returns the text of every file in `dir`, in name order; empty when there is none (yet).
inline std::string read_logs(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::string text;
  for (const auto& f : files) text += read_file_or_empty(f);
  return text;
}

// The length of the time stamp and the blank after it that begin each line of the updater's
// log ("2026-03-01T08:15:02.000000Z ").
inline constexpr std::size_t kLogStampSize = 28;

// Returns the lines of every file in `dir`, in name order, each without its time stamp (a
// line shorter than one gives an empty body); none when there is no file (yet).
inline std::vector<std::string> log_bodies(const std::filesystem::path& dir) {
  std::vector<std::string> bodies;
  std::istringstream text(read_logs(dir));
  for (std::string line; std::getline(text, line);) {
    bodies.push_back(line.substr(std::min(line.size(), kLogStampSize)));
  }
  return bodies;
}

// Returns the start of the quoted path of the day's log file in `dir`, as an error names it,
// up to the date (which is the system's today): the quote, `dir` and "talo-updater.log.".
inline std::string quoted_day_file_start(const std::filesystem::path& dir) {
  std::string quoted = talo::quoted_path(dir / "talo-updater.log.");
  quoted.pop_back();  // the closing quote
  return quoted;
}

// Succeeds when `text` holds `first` and, after its first place there, `second`.
inline testing::AssertionResult in_order(std::string_view text, std::string_view first,
                                         std::string_view second) {
  const std::size_t first_at = text.find(first);
  const std::size_t second_at = text.find(second);
  if (first_at == std::string_view::npos) {
    return testing::AssertionFailure() << "no \"" << first << "\"";
  }
  if (second_at == std::string_view::npos) {
    return testing::AssertionFailure() << "no \"" << second << "\"";
  }
  if (second_at < first_at) {
    return testing::AssertionFailure() << "\"" << second << "\" before \"" << first << "\"";
  }
  return testing::AssertionSuccess();
}

}  // namespace talo_test
