// A scripted fake of the tool runner for tests: records every run (with the time on a test
// clock when one is given) and answers with a scripted output or failure, per tool or for all.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/system/tool_runner.hpp"

namespace talo_test {

// Returns what a tool that ran and ended with `exit_code` wrote.
inline talo::ToolOutput tool_output(std::uint32_t exit_code, std::string standard_output = "",
                                    std::string standard_error = "") {
  return talo::ToolOutput{exit_code, std::move(standard_output), std::move(standard_error)};
}

// Returns the error of a tool that cannot be started.
inline talo::Error tool_not_found() {
  return talo::Error::os(2, "The system cannot find the file specified.");
}

class FakeToolRunner final : public talo::ToolRunner {
 public:
  struct Run {
    std::string tool;
    std::vector<std::string> args;
    // The time on the runner's clock when it ran; the clock's epoch without a clock.
    talo::Clock::time_point at{};
    friend bool operator==(const Run&, const Run&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Run& r) {
      os << r.tool;
      for (const auto& a : r.args) os << " [" << a << "]";
      return os << " at "
                << std::chrono::duration_cast<std::chrono::milliseconds>(r.at.time_since_epoch())
                       .count()
                << "ms";
    }
  };

  // Stamps each run with the time on `clock`, when given (read only when a tool runs).
  explicit FakeToolRunner(const talo::Clock* clock = nullptr) : clock_(clock) {}

  // What every run of a tool without answers of its own returns: the output, or the failure
  // to start when set.
  talo::ToolOutput output;
  std::optional<talo::Error> start_error;
  // Every run so far, in order.
  std::vector<Run> runs;

  // Sets the answers of `tool`, one per run in turn; the last one repeats.
  void answer(const std::string& tool, std::vector<talo::Result<talo::ToolOutput>> answers) {
    answers_[tool] = std::deque(answers.begin(), answers.end());
  }

  talo::Result<talo::ToolOutput> run(std::string_view tool,
                                     std::span<const std::string> args) override {
    runs.push_back({std::string(tool),
                    {args.begin(), args.end()},
                    clock_ ? clock_->now() : talo::Clock::time_point{}});
    auto it = answers_.find(std::string(tool));
    if (it == answers_.end() || it->second.empty()) {
      if (start_error) return talo::fail(*start_error);
      return output;
    }
    talo::Result<talo::ToolOutput> answer = it->second.front();
    if (it->second.size() > 1) it->second.pop_front();
    return answer;
  }

 private:
  const talo::Clock* clock_;
  std::map<std::string, std::deque<talo::Result<talo::ToolOutput>>> answers_;
};

// A tool runner that calls `before` ahead of each run of the fake it wraps, so that a test can
// change the files or the services at the moment a given tool runs.
class HookedToolRunner final : public talo::ToolRunner {
 public:
  explicit HookedToolRunner(FakeToolRunner& inner) : inner_(inner) {}
  std::function<void(std::string_view tool, std::span<const std::string> args)> before;

  talo::Result<talo::ToolOutput> run(std::string_view tool,
                                     std::span<const std::string> args) override {
    if (before) before(tool, args);
    return inner_.run(tool, args);
  }

 private:
  FakeToolRunner& inner_;
};

}  // namespace talo_test
