/*
 * Copies a file with CopyFileExW. With no flags an existing target is overwritten, and the call
 * fails only when the system refuses the copy.
 */
#include <windows.h>

#include "common/file_copy.hpp"
#include "common/platform/win32/text_win.hpp"

namespace talo {

Result<> copy_file_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!CopyFileExW(from.c_str(), to.c_str(), nullptr, nullptr, nullptr, 0)) {
    return fail(win::last_os_error());
  }
  return {};
}

}  // namespace talo
