// Windows test support: the log files a program run wrote, read as one text, and the order of
// the lines in it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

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
