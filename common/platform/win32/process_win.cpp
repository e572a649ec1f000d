/*
 * Asks Windows for the running executable's path, doubling a wide buffer from MAX_PATH while the
 * result fills it, and gives up once the buffer reaches 32768 characters.
 */
#include <windows.h>

#include <string>

#include "common/process.hpp"

namespace talo {

std::optional<std::filesystem::path> current_executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::nullopt;
    // A result equal to the buffer size means the path was cut short.
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    if (buffer.size() >= 32768) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace talo
