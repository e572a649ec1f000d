// A scripted fake of the tool runner for tests: records every run and answers with a
// scripted output or failure.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/tool_runner.hpp"

namespace talo_test {

class FakeToolRunner final : public talo::ToolRunner {
 public:
  struct Run {
    std::string tool;
    std::vector<std::string> args;
    friend bool operator==(const Run&, const Run&) = default;
  };

  // What every run returns: the output, or the failure to start when set.
  talo::ToolOutput output;
  std::optional<talo::Error> start_error;
  // Every run so far, in order.
  std::vector<Run> runs;

  talo::Result<talo::ToolOutput> run(std::string_view tool,
                                     std::span<const std::string> args) override {
    runs.push_back({std::string(tool), {args.begin(), args.end()}});
    if (start_error) return talo::fail(*start_error);
    return output;
  }
};

}  // namespace talo_test
