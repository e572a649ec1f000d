// The running process as the operating system reports it.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "common/error.hpp"
#include "common/files/path_text.hpp"

namespace talo {

// Returns the full path of the running executable, or nothing when the system gives none.
std::optional<std::filesystem::path> current_executable_path();

// Returns the full path of the running executable, or the operating-system error.
[[nodiscard]] Result<std::filesystem::path> query_executable_path();

// Ends the process at once with `code`, without unwinding or running destructors.
[[noreturn]] void exit_process(int code);

// Returns the process's arguments as the system gives them, the program's path first: on
// Windows the command line split by the CommandLineToArgvW rules, as UTF-16 that may hold
// unpaired surrogates; elsewhere the bytes of /proc/self/cmdline. Empty when the system gives
// none.
std::vector<NativeString> command_line_arguments();

}  // namespace talo
