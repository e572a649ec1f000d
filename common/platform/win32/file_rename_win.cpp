/*
 * Renames a file on Windows with MoveFileExW, replacing an existing target. A failure reports the
 * system's last error as an OS error.
 */
#include <windows.h>

#include "common/file_rename.hpp"
#include "common/platform/win32/text_win.hpp"

namespace talo {

Result<> rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return fail(win::last_os_error());
  }
  return {};
}

}  // namespace talo
