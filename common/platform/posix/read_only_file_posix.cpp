/*
 * Opens a file for reading on POSIX and records its size from fstat at open time. read_at reads
 * from a given offset with pread, which leaves the descriptor's own position alone. Directories
 * are refused with EISDIR, since opening one for reading succeeds. The result of the
 * sequential-access hint is ignored.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>
#include <utility>

#include "common/read_only_file.hpp"

namespace talo {
namespace {

Error errno_error(int code) { return Error::os(code, std::generic_category().message(code)); }

}  // namespace

Result<ReadOnlyFile> ReadOnlyFile::open(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(errno_error(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // errno is saved before close, which may change it.
    int code = errno;
    ::close(fd);
    return fail(errno_error(code));
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return fail(errno_error(EISDIR));
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return ReadOnlyFile(fd, static_cast<std::uint64_t>(st.st_size));
}

void ReadOnlyFile::close() noexcept {
  if (handle_ >= 0) ::close(static_cast<int>(std::exchange(handle_, -1)));
}

Result<std::size_t> ReadOnlyFile::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
  // An offset beyond off_t's range reads nothing instead of turning into a negative position.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return 0;
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(static_cast<int>(handle_), out.data() + done, out.size() - done,
                        static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error(errno));
    }
    // Zero bytes means end of file, so fewer bytes than asked come back: reading 100 bytes at
    // offset 950 of a 1000-byte file gives 50.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace talo
