// talo-updater: wires the process's command line, console and Service Control Manager to the
// entry and returns its exit code.
#include <windows.h>
// After <windows.h>, which it needs.
#include <shellapi.h>

#include <string>
#include <vector>

#include "common/agent_pipe.hpp"
#include "common/clock.hpp"
#include "common/console.hpp"
#include "common/console_control.hpp"
#include "common/log.hpp"
#include "common/platform/win32/text_win.hpp"
#include "common/process.hpp"
#include "common/service_manager.hpp"
#include "common/service_runtime.hpp"
#include "common/tool_runner.hpp"
#include "updater/src/entry.hpp"
#include "updater/src/watchdog.hpp"

namespace {

std::vector<std::string> command_line_arguments() {
  std::vector<std::string> args;
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  if (argv == nullptr) return args;
  for (int i = 0; i < count; ++i) args.push_back(talo::win::narrow(argv[i]));
  LocalFree(argv);
  return args;
}

}  // namespace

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
  return talo_updater::run_process(command_line_arguments(), process);
}
