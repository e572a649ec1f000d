/*
 * Opens a file for appending on POSIX, creating it with mode 0644 if it is absent. O_APPEND makes
 * the system place every write at the end, and O_CLOEXEC keeps the descriptor out of child
 * processes.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "common/append_file.hpp"

namespace talo {
namespace {

Error errno_error(int code) { return Error::os(code, std::generic_category().message(code)); }

}  // namespace

Result<AppendFile> AppendFile::open(const std::filesystem::path& path) {
  int fd;
  // An open interrupted by a signal is retried rather than reported.
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(errno_error(errno));
  return AppendFile(fd);
}

void AppendFile::close() noexcept {
  if (handle_ >= 0) ::close(static_cast<int>(release()));
}

Result<void> AppendFile::write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error(errno));
    }
    // write may take only part of the data, so the loop goes on with the rest until all of it is
    // written.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace talo
