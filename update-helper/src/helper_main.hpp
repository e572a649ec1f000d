// The process entry of talo-update-helper: command line, log, banner, purge of stale files,
// the update run and its exit code.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "common/files/path_text.hpp"
#include "update-helper/src/helper_log.hpp"
#include "update-helper/src/helper_system.hpp"

namespace talo_helper {

// What the entry needs of the process beside the run's system; `main` builds the real ones.
struct HelperProcess {
  HelperSystem& system;
  std::filesystem::path log_path = helper_log_path();
  std::function<void(std::string_view)> write_stdout;
  // Writes log lines to standard error; does nothing when the process has none.
  std::function<void(std::string_view)> write_stderr;
  std::function<std::chrono::system_clock::time_point()> wall_clock;
};

// Removes the files of `install_dir` whose extension is exactly "old", logging each removal
// and each failure; skips the step silently when the directory cannot be listed. helper_main
// skips it while the backup is kept (talo::backup_is_kept): the files may hold the originals.
void purge_stale_files(const std::filesystem::path& install_dir, HelperLog& log);

// Parses `args` (as the system gives them, program path first) and runs one update. Returns
// the exit code: 0 after success or help, 2 for a rejected command line (nothing created), 1
// after logging "FATAL ERROR: {:#}".
int helper_main(std::span<const talo::NativeString> args, HelperProcess& process);

}  // namespace talo_helper
