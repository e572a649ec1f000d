#include <windows.h>

#include <system_error>

#include "common/files/file_attributes_win.hpp"
#include "common/files/file_tree.hpp"

namespace talo::detail {
namespace {

// The error of the failed call, rendered as std::filesystem renders its own (the removals used
// to go through it, and their errors keep their text).
Error last_error() {
  return os_error(std::error_code(static_cast<int>(GetLastError()), std::system_category()));
}

}  // namespace

Result<EntryKind> entry_kind(const std::filesystem::path& path) {
  // GetFileAttributesW reports a reparse point's own attributes; it is never followed.
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return EntryKind::missing;
    return fail(os_error(std::error_code(static_cast<int>(code), std::system_category())));
  }
  if (win::is_link_entry(path, attributes)) return EntryKind::link;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::directory;
  return EntryKind::file;
}

Result<> remove_entry(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return fail(last_error());
  // RemoveDirectoryW removes a directory link (symbolic link or junction) itself, DeleteFileW
  // a file link itself; neither touches the target. Both refuse a read-only entry.
  win::clear_attributes(path, attributes, FILE_ATTRIBUTE_READONLY);
  const BOOL removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(path.c_str())
                                                               : DeleteFileW(path.c_str());
  if (!removed) return fail(last_error());
  return {};
}

}  // namespace talo::detail
