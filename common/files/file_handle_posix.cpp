/*
 * Gives the POSIX descriptor behind unique_file_handle. open_file maps each FileMode to open
 * flags. write_all and read_at loop over write and pread until the whole span is handled, and
 * retry calls that a signal interrupted. Every descriptor is opened close-on-exec, and errno
 * becomes a generic-category error.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>

#include "common/files/file_handle.hpp"

namespace talo {
namespace {

Error errno_error(int code) { return os_error(std::error_code(code, std::generic_category())); }

int fd(const unique_file_handle& file) { return static_cast<int>(file.get()); }

int open_flags(FileMode mode) {
  switch (mode) {
    case FileMode::read:
      return O_RDONLY | O_CLOEXEC;
    case FileMode::create:
      return O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    case FileMode::append:
      return O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
  }
  // This is reached only for a value outside the three enumerators; such a value opens the file
  // for reading.
  return O_RDONLY | O_CLOEXEC;
}

}  // namespace

void file_handle_traits::close(pointer handle) noexcept { ::close(static_cast<int>(handle)); }

Result<unique_file_handle> open_file(const std::filesystem::path& path, FileMode mode) {
  // The process umask further reduces these bits. For example, a umask of 022 turns 0666 into
  // 0644, so append files are never group- or world-writable even under a looser umask.
  const mode_t permissions = mode == FileMode::append ? 0644 : 0666;
  int raw;
  // A signal can interrupt open with EINTR, and then the same call is simply made again.
  do {
    raw = ::open(path.c_str(), open_flags(mode), permissions);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return fail(errno_error(errno));
  // The descriptor is owned from here on, so the early returns below close it.
  unique_file_handle file(raw);
  if (mode == FileMode::read) {
    struct stat st {};
    if (::fstat(raw, &st) != 0) return fail(errno_error(errno));
    // Opening a directory read-only succeeds on POSIX, so FileMode::read refuses it here with
    // EISDIR.
    if (S_ISDIR(st.st_mode)) return fail(errno_error(EISDIR));
    ::posix_fadvise(raw, 0, 0, POSIX_FADV_SEQUENTIAL);
  }
  return file;
}

Result<void> write_all(const unique_file_handle& file, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd(file), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error(errno));
    }
    // A short write leaves the rest of the data in the span for the next call. For example, 10
    // bytes of which 4 are written leaves 6.
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::size_t> read_at(const unique_file_handle& file, std::uint64_t offset,
                            std::span<std::uint8_t> out) {
  // An offset that off_t cannot hold lies past any end of file, so it reads nothing, as the end of
  // the file would.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return 0;
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n =
        ::pread(fd(file), out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error(errno));
    }
    // A pread that returns 0 marks the end of the file, and the bytes gathered so far are the
    // result.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Result<std::uint64_t> file_size(const unique_file_handle& file) {
  struct stat st {};
  if (::fstat(fd(file), &st) != 0) return fail(errno_error(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace talo
