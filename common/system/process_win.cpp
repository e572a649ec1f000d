/*
 * Implements the process queries on Windows. The executable path comes from GetModuleFileNameW
 * with a growing buffer, exit goes through ExitProcess, and the arguments come from the command
 * line split by CommandLineToArgvW.
 */
#include <windows.h>
// After <windows.h>, which it needs.
#include <shellapi.h>

#include <string>

#include "common/system/process.hpp"
#include "common/win/text_win.hpp"

namespace talo {

Result<std::filesystem::path> query_executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return fail(win::last_os_error());
    // A result equal to the buffer size means the path was cut off; only a shorter result is the
    // whole path.
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    // Doubling from MAX_PATH gives 260, 520, ..., 16640, 33280. A path that is still cut off at
    // 33280 characters is reported as an insufficient buffer.
    if (buffer.size() >= 32768) return fail(win::os_error(ERROR_INSUFFICIENT_BUFFER));
    buffer.resize(buffer.size() * 2);
  }
}

void exit_process(int code) { ::ExitProcess(static_cast<UINT>(code)); }

std::optional<std::filesystem::path> current_executable_path() {
  auto path = query_executable_path();
  if (!path) return std::nullopt;
  return std::move(*path);
}

std::vector<NativeString> command_line_arguments() {
  std::vector<NativeString> args;
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  if (argv == nullptr) return args;
  for (int i = 0; i < count; ++i) args.emplace_back(argv[i]);
  // The array is one block from CommandLineToArgvW, freed once its strings are copied.
  LocalFree(argv);
  return args;
}

}  // namespace talo
