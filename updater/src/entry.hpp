// The process entry of talo-updater: parse the command line, dispatch the command word, and
// map the outcome to the exit code and the error report.
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "common/error.hpp"
#include "common/files/path_text.hpp"
#include "common/system/console_control.hpp"
#include "common/system/service_runtime.hpp"
#include "updater/src/cli.hpp"
#include "updater/src/updater_platform.hpp"

namespace talo_updater {

// What the entry needs of the process and the system; `main` builds the real ones.
struct ProcessContext {
  // What the commands and the watchdog loop use of the system.
  UpdaterPlatform platform;
  talo::ServiceRuntime& service_runtime;
  talo::ConsoleControl& console;
  std::function<void(std::string_view)> write_stdout;
  std::function<void(std::string_view)> write_stderr;
};

// Runs the command that `cli` names; returns success or the error that `run_process`
// reports.
[[nodiscard]] talo::Result<> updater_main(const Cli& cli, ProcessContext& process);

// Parses `args` (as the system gives them, program path first), runs the command and returns
// the exit code:
// 0 on success or after help, 2 for a rejected command line, 1 after writing
// "Error: ..." with its causes to standard error.
int run_process(std::span<const talo::NativeString> args, ProcessContext& process);

}  // namespace talo_updater
