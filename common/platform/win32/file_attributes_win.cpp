/*
 * Tells whether a path is a reparse point, such as a symbolic link or a junction, by reading its
 * attributes. A path where nothing is gives an error, not false.
 */
#include <windows.h>

#include "common/file_attributes.hpp"
#include "common/platform/win32/text_win.hpp"

namespace talo {

Result<bool> is_link(const std::filesystem::path& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return fail(win::last_os_error());
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

}  // namespace talo
