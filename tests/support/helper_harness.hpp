// The update helper's system for tests: scripted tools stamped with a virtual time, pauses
// that only move that time, the log's lines and standard error captured in memory.
#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/system/tool_runner.hpp"
#include "tests/support/fake_tool_runner.hpp"
#include "tests/support/virtual_scheduler.hpp"
#include "update-helper/src/helper_log.hpp"
#include "update-helper/src/helper_system.hpp"

namespace talo_test {

struct HelperHarness {
  VirtualScheduler clock;
  FakeToolRunner tools{&clock};
  HookedToolRunner hooked{tools};
  // Every pause, in order.
  std::vector<std::chrono::seconds> pauses;
  // What the run wrote to standard error outside the log.
  std::string standard_error;
  // The console half of every log line, without its time stamp and line end.
  std::vector<std::string> lines;

  talo_helper::HelperSystem system{
      .tools = hooked,
      .now = [this] { return clock.now(); },
      .sleep =
          [this](std::chrono::seconds d) {
            pauses.push_back(d);
            clock.advance(d);
          },
      .write_stderr = [this](std::string_view text) { standard_error += text; },
      .release = {},
  };
  talo_helper::HelperLog log{
      .file = std::nullopt,
      .console = [this](std::string_view line) { lines.push_back(console_message(line)); },
      .wall_clock = [] { return std::chrono::system_clock::time_point{}; },
  };

  // Returns the time of a run on the virtual clock, in seconds since the harness began.
  static double at_seconds(const FakeToolRunner::Run& run) {
    return std::chrono::duration<double>(run.at - VirtualScheduler::start).count();
  }

  // Returns the console line `line` without its "[00:00:00] " stamp and its line end.
  static std::string console_message(std::string_view line) {
    if (line.starts_with("[00:00:00] ")) line.remove_prefix(11);
    if (line.ends_with('\n')) line.remove_suffix(1);
    return std::string(line);
  }
};

// Returns the runs as "tool arg arg ..." texts.
inline std::vector<std::string> run_texts(const std::vector<FakeToolRunner::Run>& runs) {
  std::vector<std::string> out;
  for (const auto& r : runs) {
    std::string text = r.tool;
    for (const auto& a : r.args) text += " " + a;
    out.push_back(std::move(text));
  }
  return out;
}

}  // namespace talo_test
