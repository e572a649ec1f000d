/*
 * Gives the Win32 HANDLE behind unique_file_handle. open_file turns each FileMode into CreateFileW
 * access, disposition and flags, and shares the file for read, write and delete. write_all and
 * read_at split their spans into pieces of at most 1 GiB, because one ReadFile or WriteFile takes
 * a 32-bit DWORD count. read_at sets the position through an OVERLAPPED structure on every call,
 * so it never relies on the handle's current position.
 */
#include <windows.h>

#include <algorithm>

#include "common/files/file_handle.hpp"
#include "common/win/text_win.hpp"

namespace talo {
namespace {

// The most one ReadFile or WriteFile call is asked to move.
constexpr std::size_t kMaxChunk = std::size_t{1} << 30;

// The handle is stored as an integer in unique_file_handle, so it is cast back to a HANDLE for
// each Win32 call.
HANDLE as_handle(const unique_file_handle& file) { return reinterpret_cast<HANDLE>(file.get()); }

struct OpenArguments {
  DWORD access;
  DWORD disposition;
  DWORD flags;
};

// FILE_FLAG_SEQUENTIAL_SCAN on reads tells the cache that the file will be read from front to
// back. CREATE_ALWAYS empties an existing file, and OPEN_ALWAYS creates a missing one without
// emptying an existing one.
OpenArguments open_arguments(FileMode mode) {
  switch (mode) {
    case FileMode::read:
      return {GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN};
    case FileMode::create:
      return {GENERIC_WRITE, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL};
    case FileMode::append:
      // FILE_APPEND_DATA without FILE_WRITE_DATA: the system places every write at the end.
      return {FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL};
  }
  // This is reached only for a value outside the three enumerators, which opens the file for
  // reading.
  return {GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL};
}

}  // namespace

void file_handle_traits::close(pointer handle) noexcept {
  ::CloseHandle(reinterpret_cast<HANDLE>(handle));
}

Result<unique_file_handle> open_file(const std::filesystem::path& path, FileMode mode) {
  const OpenArguments a = open_arguments(mode);
  // The share flags let other processes read, write, rename and delete the file while this handle
  // is open, as FileMode promises for every mode.
  HANDLE h =
      CreateFileW(path.c_str(), a.access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, a.disposition, a.flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(win::last_os_error());
  return unique_file_handle(reinterpret_cast<std::intptr_t>(h));
}

Result<void> write_all(const unique_file_handle& file, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    // kMaxChunk is 2^30, so the cast to DWORD cannot lose bits. For example, 3 GiB of data goes
    // out in three calls.
    DWORD chunk = static_cast<DWORD>(std::min(data.size(), kMaxChunk));
    DWORD written = 0;
    if (!WriteFile(as_handle(file), data.data(), chunk, &written, nullptr)) {
      return fail(win::last_os_error());
    }
    // A successful call that wrote nothing would otherwise make the loop spin forever.
    if (written == 0) return fail(Error("the file accepted no data"));
    // Only the bytes the system took are dropped from the span, so the rest goes out on the next
    // pass.
    data = data.subspan(written);
  }
  return {};
}

Result<std::size_t> read_at(const unique_file_handle& file, std::uint64_t offset,
                            std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // The same 1 GiB cap keeps the DWORD count in range for each read.
    DWORD chunk = static_cast<DWORD>(std::min(out.size() - done, kMaxChunk));
    OVERLAPPED at{};
    // The 64-bit position is split into two 32-bit halves. For example, position 0x100000010 gives
    // OffsetHigh 1 and Offset 0x10.
    std::uint64_t pos = offset + done;
    at.Offset = static_cast<DWORD>(pos);
    at.OffsetHigh = static_cast<DWORD>(pos >> 32);
    DWORD got = 0;
    if (!ReadFile(as_handle(file), out.data() + done, chunk, &got, &at)) {
      DWORD code = GetLastError();
      // ReadFile reports ERROR_HANDLE_EOF when the offset is at or past the end. The read then
      // ends with the bytes it has, which is 0 when nothing was read before.
      if (code == ERROR_HANDLE_EOF) break;
      return fail(win::os_error(code));
    }
    // A read that returns 0 bytes also means the end of the file was reached.
    if (got == 0) break;
    done += got;
  }
  return done;
}

Result<std::uint64_t> file_size(const unique_file_handle& file) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(as_handle(file), &size)) return fail(win::last_os_error());
  return static_cast<std::uint64_t>(size.QuadPart);
}

}  // namespace talo
