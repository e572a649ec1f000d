/*
 * Windows half of ReadOnlyFile. open gets a shared read handle hinted for sequential scanning and
 * records the file's size at that moment. read_at fills a caller's buffer through positioned reads
 * from an absolute offset. close releases the handle once and leaves -1 behind.
 */
#include <windows.h>

#include <algorithm>
#include <utility>

#include "common/platform/win32/text_win.hpp"
#include "common/read_only_file.hpp"

namespace talo {
namespace {

HANDLE as_handle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

}  // namespace

Result<ReadOnlyFile> ReadOnlyFile::open(const std::filesystem::path& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(win::last_os_error());
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h, &size)) {
    // The error is taken before CloseHandle, which could overwrite the thread's last error.
    Error e = win::last_os_error();
    CloseHandle(h);
    return fail(std::move(e));
  }
  return ReadOnlyFile(reinterpret_cast<std::intptr_t>(h),
                      static_cast<std::uint64_t>(size.QuadPart));
}

void ReadOnlyFile::close() noexcept {
  if (handle_ != -1) CloseHandle(as_handle(std::exchange(handle_, -1)));
}

Result<std::size_t> ReadOnlyFile::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // ReadFile takes a DWORD count, so each call asks for at most 2^30 bytes; a 3 GiB span takes
    // three calls.
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(out.size() - done, 1u << 30));
    // The offset in OVERLAPPED makes each read start at offset + done, whatever the handle's file
    // pointer is.
    OVERLAPPED at{};
    std::uint64_t pos = offset + done;
    at.Offset = static_cast<DWORD>(pos);
    at.OffsetHigh = static_cast<DWORD>(pos >> 32);
    DWORD got = 0;
    if (!ReadFile(as_handle(handle_), out.data() + done, chunk, &got, &at)) {
      DWORD code = GetLastError();
      // Reading past the end stops the loop and returns the bytes read so far instead of failing.
      if (code == ERROR_HANDLE_EOF) break;
      return fail(win::os_error(code));
    }
    // A zero-byte read also means end of file, so the result can be shorter than out.
    if (got == 0) break;
    done += got;
  }
  return done;
}

}  // namespace talo
