#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/files/file_tree.hpp"

namespace talo::detail {
namespace {

Error errno_error(int code) { return os_error(std::error_code(code, std::generic_category())); }

}  // namespace

// Classifies an entry by lstat, so a symbolic link is reported as a link even when it points to a
// directory.
Result<EntryKind> entry_kind(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // ENOTDIR arises when a part of the path is a file. Like ENOENT, it means nothing is at the
    // path.
    if (errno == ENOENT || errno == ENOTDIR) return EntryKind::missing;
    return fail(errno_error(errno));
  }
  if (S_ISLNK(st.st_mode)) return EntryKind::link;
  if (S_ISDIR(st.st_mode)) return EntryKind::directory;
  return EntryKind::file;
}

Result<> remove_entry(const std::filesystem::path& path) {
  struct stat st {};
  // lstat is called again here instead of trusting an earlier entry_kind, so the choice between
  // rmdir and unlink uses what is there now.
  if (::lstat(path.c_str(), &st) != 0) return fail(errno_error(errno));
  // A link to a directory is not a directory here: unlink removes the link itself.
  const int removed = S_ISDIR(st.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
  if (removed != 0) return fail(errno_error(errno));
  return {};
}

}  // namespace talo::detail
