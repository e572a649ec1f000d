/*
 * Windows half of OutputFile. create opens the path for writing with CreateFileW, replacing any
 * existing file and letting other handles read, write or delete it, and keeps the handle as an
 * integer. write_through hands the bytes to win::write_all, and close_handle releases the handle
 * once.
 */
#include <windows.h>

#include <algorithm>
#include <utility>

#include "common/output_file.hpp"
#include "common/platform/win32/text_win.hpp"

namespace talo {
namespace {

HANDLE as_handle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

}  // namespace

Result<OutputFile> OutputFile::create(const std::filesystem::path& path, std::size_t buffer_size) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(win::last_os_error());
  // A requested buffer size of 0 is passed on as 1.
  return OutputFile(reinterpret_cast<std::intptr_t>(h), buffer_size == 0 ? 1 : buffer_size);
}

Result<void> OutputFile::write_through(std::span<const std::uint8_t> data) {
  return win::write_all(as_handle(handle_), data.data(), data.size());
}

void OutputFile::close_handle() noexcept {
  // -1 marks a closed handle, and exchange stores it before CloseHandle runs, so a second call
  // does nothing.
  if (handle_ != -1) CloseHandle(as_handle(std::exchange(handle_, -1)));
}

}  // namespace talo
