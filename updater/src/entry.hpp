// The process entry of talo-updater: parse the command line, dispatch the command word, and
// map the outcome to the exit code and the error report.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/agent_pipe.hpp"
#include "common/clock.hpp"
#include "common/console_control.hpp"
#include "common/error.hpp"
#include "common/path_text.hpp"
#include "common/service_manager.hpp"
#include "common/service_runtime.hpp"
#include "common/tool_runner.hpp"
#include "updater/src/cli.hpp"
#include "updater/src/update_check.hpp"
#include "updater/src/watchdog.hpp"

namespace talo_updater {

class Runtime;

// Builds the watchdog loop's update and self-update steps once the runtime of the mode that
// runs the loop exists; they may use its blocking pool and must not outlive it.
using WatchdogStepsFactory = std::function<std::unique_ptr<WatchdogSteps>(Runtime& runtime)>;

// What the entry needs of the process and the system; `main` builds the real ones.
struct ProcessContext {
  talo::ServiceManager& services;
  talo::ToolRunner& tools;
  talo::ServiceRuntime& service_runtime;
  talo::ConsoleControl& console;
  talo::PipeConnector& pipes;
  talo::Clock& clock;
  WatchdogStepsFactory watchdog_steps;
  // Builds the release sources of the check command on its runtime (as watchdog_steps).
  std::function<ReleaseSources(Runtime& runtime)> release_sources;
  // The full path of the running executable, or the operating-system error.
  talo::Result<std::filesystem::path> executable_path;
  std::function<void(std::string_view)> write_stdout;
  std::function<void(std::string_view)> write_stderr;
  // Ends the process with a code after a self-update swap, once the log is written out.
  std::function<void(int)> exit_process;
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
