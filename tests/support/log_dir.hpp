// A fresh log directory for tests of the log files, with helpers to fill and read it.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/files/file_attributes.hpp"
#include "common/files/file_times.hpp"
#include "tests/support/temp_dir.hpp"
#include "updater/src/logging/logging_hooks.hpp"

namespace talo_test {

// Returns the UTC time of the given civil date and time.
inline std::chrono::system_clock::time_point utc(int y, unsigned mo, unsigned d, int h = 0,
                                                 int mi = 0, int s = 0, long us = 0) {
  using namespace std::chrono;
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) +
         microseconds(us);
}

// Returns "link", "no link" or the error of talo::is_link.
inline std::string link_state(const std::filesystem::path& path) {
  auto link = talo::is_link(path);
  if (!link) return link.error().message();
  return *link ? "link" : "no link";
}

// Returns the lines of the file, none when it does not exist (yet).
inline std::vector<std::string> read_lines(const std::filesystem::path& p) {
  std::vector<std::string> lines;
  std::istringstream in(read_file_or_empty(p));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.insert(e.path().filename().string());
  }
  return names;
}

// Collects diagnostic lines from any thread.
class Reports {
 public:
  talo_updater::Report fn() {
    return [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Gives each test an empty directory below the system's temporary directory, removed after
// it, and collects the diagnostics passed to errors_.fn().
class LogDirTest : public ::testing::Test {
 protected:
  // Creates empty files in the order given, each with a creation time later than the one
  // before it, as file_creation_time reads it.
  void create_in_order(const std::vector<std::string>& names) {
    using namespace std::chrono_literals;
    std::optional<std::chrono::system_clock::time_point> previous;
    for (const auto& name : names) {
      std::filesystem::path p = dir_ / name;
      for (int attempt = 0;; ++attempt) {
        std::ofstream(p, std::ios::binary).close();
        auto created = talo::file_creation_time(p);
        ASSERT_TRUE(created) << created.error().message();
        if (!previous || *created > *previous) {
          previous = *created;
          break;
        }
        ASSERT_LT(attempt, 1000) << "creation times do not advance";
        std::filesystem::remove(p);
        std::this_thread::sleep_for(2ms);
      }
    }
  }

  TempDir tmp_;
  const std::filesystem::path dir_ = tmp_.path();
  Reports errors_;
};

}  // namespace talo_test
