/*
 * Reads a file's creation time with GetFileAttributesExW. It joins the two 32-bit halves of the
 * FILETIME and moves the count from the 1601 epoch to the Unix epoch of system_clock.
 */
#include <windows.h>

#include "common/files/file_times.hpp"
#include "common/win/text_win.hpp"

namespace talo {

Result<std::chrono::system_clock::time_point> file_creation_time(
    const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
    return fail(win::last_os_error());
  }
  // FILETIME counts 100-nanosecond intervals since 1601-01-01 UTC.
  constexpr long long kUnixEpochTicks = 116444736000000000LL;
  // The high half is shifted above the low half, giving the full 64-bit count of 100-nanosecond
  // ticks.
  long long ticks = (static_cast<long long>(data.ftCreationTime.dwHighDateTime) << 32) |
                    data.ftCreationTime.dwLowDateTime;
  using ticks_duration = std::chrono::duration<long long, std::ratio<1, 10'000'000>>;
  // Subtracting the epoch offset gives ticks since 1970. A creation time equal to the offset
  // becomes the Unix epoch, and an earlier one becomes a negative duration.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          ticks_duration(ticks - kUnixEpochTicks)));
}

}  // namespace talo
