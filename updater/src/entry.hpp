// The process entry of talo-updater: parse the command line, dispatch the command word, and
// map the outcome to the exit code and the error report.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/service_manager.hpp"
#include "updater/src/cli.hpp"

namespace talo_updater {

// What the entry needs of the process and the system; `main` builds the real ones.
struct ProcessContext {
  talo::ServiceManager& services;
  std::optional<std::filesystem::path> executable_path;
  std::function<void(std::string_view)> write_stdout;
  std::function<void(std::string_view)> write_stderr;
};

// Runs the command that `cli` names; returns success or the error that `run_process`
// reports.
[[nodiscard]] talo::Result<> updater_main(const Cli& cli, ProcessContext& process);

// Parses `args` (UTF-8, program path first), runs the command and returns the exit code:
// 0 on success or after help, 2 for a rejected command line, 1 after writing
// "Error: ..." with its causes to standard error.
int run_process(std::span<const std::string> args, ProcessContext& process);

}  // namespace talo_updater
