/*
 * Creates a directory and its missing parents through std::filesystem's error-code overload, and
 * turns a set error code into the program's error.
 */
#include "common/files/directories.hpp"

namespace talo {

Result<> create_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(os_error(ec));
  return {};
}

}  // namespace talo
