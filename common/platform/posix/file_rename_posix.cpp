/*
 * Renames a file over any existing file at the target through std::filesystem, reporting its error
 * code as an OS error.
 */
#include <system_error>

#include "common/file_rename.hpp"

namespace talo {

Result<> rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  if (ec) return fail(os_error(ec));
  return {};
}

}  // namespace talo
