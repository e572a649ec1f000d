/*
 * Finds the running program's path by reading the Linux /proc/self/exe link. Ends the process with
 * std::_Exit, which runs no atexit handlers or static destructors and flushes no streams.
 */
#include <cstdlib>
#include <system_error>

#include "common/process.hpp"

namespace talo {

Result<std::filesystem::path> query_executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(Error::os(static_cast<std::uint32_t>(ec.value()), ec.message()));
  return p;
}

void exit_process(int code) { std::_Exit(code); }

// Drops the query's error, for callers that only need to know whether the path is known.
std::optional<std::filesystem::path> current_executable_path() {
  auto path = query_executable_path();
  if (!path) return std::nullopt;
  return std::move(*path);
}

}  // namespace talo
