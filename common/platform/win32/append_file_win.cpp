/*
 * Opens a file for appending on Windows, creating it if it is absent, and writes through
 * win::write_all. The share flags let other processes read, write or delete the file while it is
 * open. -1 marks a closed AppendFile; it has the same value as INVALID_HANDLE_VALUE, which
 * CreateFileW returns on failure.
 */
#include <windows.h>

#include <algorithm>
#include <utility>

#include "common/append_file.hpp"
#include "common/platform/win32/text_win.hpp"

namespace talo {
namespace {

HANDLE as_handle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

}  // namespace

Result<AppendFile> AppendFile::open(const std::filesystem::path& path) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA: the system places every write at the end.
  HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(win::last_os_error());
  return AppendFile(reinterpret_cast<std::intptr_t>(h));
}

void AppendFile::close() noexcept {
  if (handle_ != -1) CloseHandle(as_handle(release()));
}

Result<void> AppendFile::write(std::string_view data) {
  return win::write_all(as_handle(handle_), data.data(), data.size());
}

}  // namespace talo
