// The scenario of a log line that cannot be written: the suites make the first day's file
// unwritable each in their own way, and this runs the log set-up over two days.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "tests/support/log_dir.hpp"
#include "updater/src/logging/logging.hpp"

namespace talo_test {

// The name of the file of the first day, which the caller makes unwritable beforehand.
inline constexpr const char* kUnwritableDayFile = "talo-updater.log.2026-03-01";

// Sets up logging in `dir` with a file clock that gives 1 March 2026 to the set-up and to the
// first line and 2 March to every later line, logs "lost" and then "kept", and releases the
// guard; diagnostics go to `report`. Returns the lines of the 2 March file.
inline std::vector<std::string> log_a_line_on_each_day(const std::filesystem::path& dir,
                                                       const talo_updater::Report& report) {
  auto reads = std::make_shared<std::atomic<int>>(0);
  talo_updater::LogSettings settings;
  settings.filter_directives = "";
  settings.stamp_clock = [] { return utc(2026, 3, 1, 12); };
  settings.file_clock = [reads] {
    return reads->fetch_add(1) < 2 ? utc(2026, 3, 1, 12) : utc(2026, 3, 2, 12);
  };
  settings.report_error = report;
  settings.report_output = report;
  auto guard = talo_updater::init_logging(dir, std::move(settings));
  if (!guard) {
    ADD_FAILURE() << guard.error().message();
    return {};
  }
  talo::log::info("talo_updater", "lost");
  talo::log::info("talo_updater", "kept");
  guard->release();
  return read_lines(dir / "talo-updater.log.2026-03-02");
}

}  // namespace talo_test
