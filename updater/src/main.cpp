// talo-updater: wires the process's command line, console and Service Control Manager to the
// entry and returns its exit code.
#include <windows.h>
// After <windows.h>, which it needs.
#include <shellapi.h>

#include <string>
#include <vector>

#include "common/console.hpp"
#include "common/platform/win32/text_win.hpp"
#include "common/process.hpp"
#include "common/service_manager.hpp"
#include "updater/src/entry.hpp"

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
      .executable_path = talo::current_executable_path(),
      .write_stdout = talo::write_stdout,
      .write_stderr = talo::write_stderr,
  };
  return talo_updater::run_process(command_line_arguments(), process);
}
