/*
 * Deletes a file, or renames one over an existing target with MoveFileExW. Without
 * MOVEFILE_COPY_ALLOWED, a rename to another volume fails instead of copying. Each failure carries
 * the system's last error.
 */
#include <windows.h>

#include "common/file_moves.hpp"
#include "common/platform/win32/text_win.hpp"

namespace talo {

Result<> remove_file(const std::filesystem::path& path) {
  if (!DeleteFileW(path.c_str())) return fail(win::last_os_error());
  return {};
}

Result<> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return fail(win::last_os_error());
  }
  return {};
}

}  // namespace talo
