#include "common/files/file_attributes_win.hpp"

#include "common/files/file_attributes.hpp"
#include "common/files/file_tree.hpp"
#include "common/win/handle_win.hpp"
#include "common/win/text_win.hpp"

namespace talo {
namespace win {
namespace {

// The attributes that a program may set; the others are the system's to keep.
constexpr DWORD kSettable = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN |
                            FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_OFFLINE |
                            FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM |
                            FILE_ATTRIBUTE_TEMPORARY;

// Returns the reparse tag of the reparse point at `path`, or 0 when it cannot be read.
DWORD reparse_tag(const std::filesystem::path& path) {
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW(path.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return 0;
  FindClose(search);
  return (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? found.dwReserved0 : 0;
}

}  // namespace

bool is_link_entry(const std::filesystem::path& path, DWORD attributes) {
  if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
  return detail::is_link_reparse_tag(reparse_tag(path));
}

void clear_attributes(const std::filesystem::path& path, DWORD attributes, DWORD clear) {
  if (!(attributes & clear)) return;
  // Through a handle of the entry itself: SetFileAttributesW would set a link's target's.
  unique_file entry(CreateFileW(
      path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!entry.valid()) return;
  FILE_BASIC_INFO info{};  // times of 0 stay as they are
  const DWORD kept = attributes & ~clear & kSettable;
  info.FileAttributes = kept == 0 ? FILE_ATTRIBUTE_NORMAL : kept;
  (void)SetFileInformationByHandle(entry.get(), FileBasicInfo, &info, sizeof info);
}

void clear_file_attributes(const std::filesystem::path& path, DWORD clear) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return;
  clear_attributes(path, attributes, clear);
}

}  // namespace win

Result<bool> is_link(const std::filesystem::path& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return fail(win::last_os_error());
  return win::is_link_entry(path, attributes);
}

}  // namespace talo
