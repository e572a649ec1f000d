#include <windows.h>

#include "common/system/environment.hpp"
#include "common/win/text_win.hpp"

namespace talo {

std::optional<std::string> environment_variable(std::string_view name) {
  // Read through the system, not the C runtime's copy made at start, so that changes made with
  // SetEnvironmentVariableW are seen.
  std::wstring wide = win::widen(name);
  std::wstring value(256, L'\0');
  while (true) {
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wide.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return win::narrow(value);
    }
    value.resize(n);
  }
}

}  // namespace talo
