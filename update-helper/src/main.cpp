// talo-update-helper: wires the process's command line, console, clocks and the system's tools
// to the entry and returns its exit code.
#include <algorithm>
#include <chrono>
#include <thread>

#include "common/net/http_client.hpp"
#include "common/system/console.hpp"
#include "common/system/environment.hpp"
#include "common/system/process.hpp"
#include "common/system/system.hpp"
#include "update-helper/src/helper_main.hpp"

int main() {
  talo_helper::HelperSystem system{
      .tools = talo::system_tool_runner(),
      .now = [] { return std::chrono::steady_clock::now(); },
      .sleep =
          [](std::chrono::seconds d) {
            // In steps of a day, so that the longest delay does not overflow the clock.
            constexpr std::chrono::seconds kDay(24 * 3600);
            while (d > std::chrono::seconds(0)) {
              const auto step = std::min(d, kDay);
              std::this_thread::sleep_for(step);
              d -= step;
            }
          },
      .write_stderr = talo::write_stderr,
      .release = {.http = talo::system_blocking_http_client,
                  .api_base = talo::releases_api_base(talo::environment_variable)},
      .own_executable = talo::current_executable_path(),
  };
  talo_helper::HelperProcess process{
      .system = system,
      .write_stdout = talo::write_stdout,
      .write_stderr = talo::write_stderr,
      .wall_clock = [] { return std::chrono::system_clock::now(); },
  };
  return talo_helper::helper_main(talo::command_line_arguments(), process);
}
