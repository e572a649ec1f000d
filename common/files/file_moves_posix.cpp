/*
 * Removes and renames single files with unlink and std::rename, and turns errno into a
 * generic-category error. unlink removes a link itself and refuses a directory.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "common/files/file_moves.hpp"

namespace talo {
namespace {

Error errno_error(int code) { return os_error(std::error_code(code, std::generic_category())); }

}  // namespace

Result<> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return fail(errno_error(errno));
  return {};
}

Result<> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // On POSIX, rename replaces a file that already sits at `to`.
  if (std::rename(from.c_str(), to.c_str()) != 0) return fail(errno_error(errno));
  return {};
}

}  // namespace talo
