// Runs a Windows command-line tool (sc, net, taskkill, tasklist, schtasks) as a child process:
// arguments passed one by one, standard input empty, both output streams captured, waited for
// without a time-out.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace talo {

struct ToolOutput {
  std::uint32_t exit_code = 0;
  std::string standard_output;  // bytes as the tool wrote them
  std::string standard_error;
};

class ToolRunner {
 public:
  virtual ~ToolRunner() = default;
  // Runs `tool` (a bare name such as "sc") with `args` and waits for it to end. Fails only when
  // the tool cannot be started; a non-zero exit code is a result, not a failure.
  [[nodiscard]] virtual Result<ToolOutput> run(std::string_view tool,
                                               std::span<const std::string> args) = 0;
};

}  // namespace talo
