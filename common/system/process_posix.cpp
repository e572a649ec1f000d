/*
 * Implements the process queries through /proc/self. The executable path comes from the exe link
 * and the arguments from cmdline; exit_process ends the process with std::_Exit.
 */
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "common/system/process.hpp"

namespace talo {

Result<std::filesystem::path> query_executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  // The error keeps the error code's value and message.
  if (ec) return fail(Error::os(static_cast<std::uint32_t>(ec.value()), ec.message()));
  return p;
}

// Ends at once; atexit handlers do not run.
void exit_process(int code) { std::_Exit(code); }

std::optional<std::filesystem::path> current_executable_path() {
  auto path = query_executable_path();
  if (!path) return std::nullopt;
  return std::move(*path);
}

std::vector<NativeString> command_line_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<NativeString> args;
  std::size_t start = 0;
  while (start < all.size()) {
    // Arguments are separated by NUL, and the last one may lack its NUL, so npos takes the rest.
    // Example: "ls\0-l\0" gives "ls" and "-l", and an empty read gives no arguments.
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

}  // namespace talo
