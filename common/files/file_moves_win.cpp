#include <windows.h>

#include "common/files/file_attributes_win.hpp"
#include "common/files/file_moves.hpp"
#include "common/win/text_win.hpp"

namespace talo {

Result<> remove_file(const std::filesystem::path& path) {
  // DeleteFileW refuses a read-only file.
  win::clear_file_attributes(path, FILE_ATTRIBUTE_READONLY);
  if (!DeleteFileW(path.c_str())) return fail(win::last_os_error());
  return {};
}

Result<> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // MoveFileExW refuses to replace a read-only file.
  win::clear_file_attributes(to, FILE_ATTRIBUTE_READONLY);
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return fail(win::last_os_error());
  }
  return {};
}

}  // namespace talo
