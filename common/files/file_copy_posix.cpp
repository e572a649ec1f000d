/*
 * Copies a file over any existing one with std::filesystem's overwrite_existing option, and
 * reports the set error code as the program's error.
 */
#include <system_error>

#include "common/files/file_copy.hpp"

namespace talo {

Result<> copy_file_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return fail(os_error(ec));
  return {};
}

}  // namespace talo
