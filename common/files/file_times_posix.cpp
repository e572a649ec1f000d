/*
 * Reads a file's birth time with Linux's statx, without following a final link. When the file
 * system leaves the birth time out, it falls back to the modification time, and it converts either
 * one into a system_clock time point.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "common/files/file_times.hpp"

namespace talo {
namespace {

// Seconds and nanoseconds are added, then cast to the clock's own tick, which can cut off
// precision finer than that tick.
std::chrono::system_clock::time_point to_time_point(const struct statx_timestamp& t) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
}

}  // namespace

Result<std::chrono::system_clock::time_point> file_creation_time(
    const std::filesystem::path& path) {
  struct statx st {};
  // Both times are requested at once, so a single call serves both the answer and the fallback.
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &st) != 0) {
    return fail(os_error(std::error_code(errno, std::generic_category())));
  }
  // stx_mask tells which requested fields the file system actually filled in. A file system
  // without birth times leaves STATX_BTIME unset.
  if (st.stx_mask & STATX_BTIME) return to_time_point(st.stx_btime);
  return to_time_point(st.stx_mtime);
}

}  // namespace talo
