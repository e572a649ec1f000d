/*
 * Supplies OutputFile's POSIX side. create opens the file with truncation and mode 0666, as
 * narrowed by the umask. write_through writes a whole span, retrying after EINTR and after partial
 * writes. close_handle closes the descriptor once and leaves -1.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "common/output_file.hpp"

namespace talo {
namespace {

Error errno_error(int code) { return Error::os(code, std::generic_category().message(code)); }

}  // namespace

Result<OutputFile> OutputFile::create(const std::filesystem::path& path, std::size_t buffer_size) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(errno_error(errno));
  // A requested size of zero becomes a one-byte buffer, so each one-byte write fills it and is
  // flushed at once.
  return OutputFile(fd, buffer_size == 0 ? 1 : buffer_size);
}

Result<void> OutputFile::write_through(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error(errno));
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

void OutputFile::close_handle() noexcept {
  if (handle_ >= 0) ::close(static_cast<int>(std::exchange(handle_, -1)));
}

}  // namespace talo
