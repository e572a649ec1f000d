/*
 * Buffers writes to an open file handle in memory and hands them to write_through, which the
 * platform file supplies along with create and close_handle. Small writes collect in the buffer
 * until it fills, a flush is asked for, or close runs. A write too large to fit first empties the
 * buffer, so bytes keep their order. Moving hands over the handle and buffer and leaves the source
 * with handle -1, so its destructor closes nothing.
 */
#include "common/output_file.hpp"

#include <cstring>
#include <utility>

namespace talo {

OutputFile::OutputFile(std::intptr_t handle, std::size_t buffer_size)
    : handle_(handle),
      buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(buffer_size)),
      capacity_(buffer_size) {}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)),
      buffer_(std::move(other.buffer_)),
      capacity_(std::exchange(other.capacity_, 0)),
      used_(std::exchange(other.used_, 0)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    (void)close();
    handle_ = std::exchange(other.handle_, -1);
    buffer_ = std::move(other.buffer_);
    capacity_ = std::exchange(other.capacity_, 0);
    used_ = std::exchange(other.used_, 0);
  }
  return *this;
}

OutputFile::~OutputFile() { (void)close(); }

Result<void> OutputFile::write(std::span<const std::uint8_t> data) {
  if (handle_ == -1) return fail("the file is closed");
  if (used_ + data.size() <= capacity_) {
    if (!data.empty()) std::memcpy(buffer_.get() + used_, data.data(), data.size());
    used_ += data.size();
    if (used_ == capacity_) return flush();
    return {};
  }
  if (auto r = flush(); !r) return r;
  // With the buffer just flushed, data at least as long as the whole buffer gains nothing from
  // copying: with capacity 4096, a 5000-byte write goes to the handle in one call.
  if (data.size() >= capacity_) return write_through(data);
  std::memcpy(buffer_.get(), data.data(), data.size());
  used_ = data.size();
  return {};
}

Result<void> OutputFile::flush() {
  // used_ is reset before the write, so a failed flush drops the buffered bytes instead of writing
  // them again later.
  std::size_t n = std::exchange(used_, 0);
  if (n == 0) return {};
  return write_through(std::span(buffer_.get(), n));
}

Result<void> OutputFile::close() {
  if (handle_ == -1) return {};
  Result<void> flushed = flush();
  close_handle();
  return flushed;
}

}  // namespace talo
