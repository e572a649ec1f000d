// The running process as the operating system reports it.
#pragma once

#include <filesystem>
#include <optional>

#include "common/error.hpp"

namespace talo {

// Returns the full path of the running executable, or nothing when the system gives none.
std::optional<std::filesystem::path> current_executable_path();

// Returns the full path of the running executable, or the operating-system error.
[[nodiscard]] Result<std::filesystem::path> query_executable_path();

// Ends the process at once with `code`, without unwinding or running destructors.
[[noreturn]] void exit_process(int code);

}  // namespace talo
