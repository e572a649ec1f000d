// talo-updater: wires the process's command line, console and Service Control Manager to the
// entry and returns its exit code.
#include "common/console.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "common/system.hpp"
#include "updater/src/entry.hpp"
#include "updater/src/watchdog.hpp"

int main() {
  talo_updater::ProcessContext process{
      .services = talo::system_service_manager(),
      .tools = talo::system_tool_runner(),
      .service_runtime = talo::system_service_runtime(),
      .console = talo::system_console_control(),
      .pipes = talo::system_pipe_connector(),
      .clock = talo::system_clock(),
      .watchdog_steps = talo_updater::idle_watchdog_steps(),
      .executable_path = talo::query_executable_path(),
      .write_stdout = talo::write_stdout,
      .write_stderr = talo::write_stderr,
      .exit_process =
          [](int code) {
            talo::log::finish();
            talo::exit_process(code);
          },
  };
  return talo_updater::run_process(talo::command_line_arguments(), process);
}
