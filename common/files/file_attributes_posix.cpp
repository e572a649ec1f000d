/*
 * Tells whether a path is a symbolic link by calling lstat, which describes the link itself and
 * not its target.
 */
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "common/files/file_attributes.hpp"

namespace talo {

Result<bool> is_link(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return fail(os_error(std::error_code(errno, std::generic_category())));
  }
  return S_ISLNK(st.st_mode);
}

}  // namespace talo
