/*
 * Buffers writes to a file that it opens empty. Data collects in a heap buffer of fixed capacity
 * and reaches the file through write_all when the buffer fills. A piece too large for the buffer
 * bypasses it. close, move assignment and the destructor each flush whatever is left.
 */
#include "common/files/output_file.hpp"

#include <cstring>
#include <utility>

namespace talo {

Result<OutputFile> OutputFile::create(const std::filesystem::path& path, std::size_t buffer_size) {
  Result<unique_file_handle> file = open_file(path, FileMode::create);
  if (!file) return fail(std::move(file.error()));
  // A buffer size of 0 becomes 1, so write always has room for at least one byte.
  return OutputFile(std::move(*file), buffer_size == 0 ? 1 : buffer_size);
}

OutputFile::OutputFile(unique_file_handle file, std::size_t buffer_size)
    : file_(std::move(file)),
      buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(buffer_size)),
      capacity_(buffer_size) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    (void)close();
    file_ = std::move(other.file_);
    buffer_ = std::move(other.buffer_);
    capacity_ = other.capacity_;
    used_ = std::exchange(other.used_, 0);
  }
  return *this;
}

OutputFile::~OutputFile() { (void)close(); }

Result<void> OutputFile::write(std::span<const std::uint8_t> data) {
  if (!file_) return fail("the file is closed");
  // For example, with capacity 8, used 3 and 5 new bytes, 3 + 5 fits, the buffer fills, and it is
  // flushed at once.
  if (used_ + data.size() <= capacity_) {
    if (!data.empty()) std::memcpy(buffer_.get() + used_, data.data(), data.size());
    used_ += data.size();
    if (used_ == capacity_) return flush();
    return {};
  }
  if (auto r = flush(); !r) return r;
  // After the flush the buffer is empty. Data at least as large as the buffer goes straight to the
  // file instead of being copied through it piece by piece.
  if (data.size() >= capacity_) return write_all(file_, data);
  std::memcpy(buffer_.get(), data.data(), data.size());
  used_ = data.size();
  return {};
}

Result<void> OutputFile::flush() {
  // used_ is cleared before the write, so data whose write fails is dropped and never written
  // twice.
  std::size_t n = std::exchange(used_, 0);
  if (n == 0) return {};
  return write_all(file_, std::span(buffer_.get(), n));
}

Result<void> OutputFile::close() {
  // Closing a file that is already closed, or an object that was moved from, succeeds and does
  // nothing.
  if (!file_) return {};
  Result<void> flushed = flush();
  // The handle is released even when the flush failed, and the flush's error is still returned.
  file_.reset();
  return flushed;
}

Result<void> write_whole_file(const std::filesystem::path& path, std::string_view text) {
  Result<unique_file_handle> file = open_file(path, FileMode::create);
  if (!file) return fail(std::move(file.error()));
  // The whole text goes out in one unbuffered write_all. A failed write leaves the file with
  // whatever part of the text was written.
  return write_all(*file,
                   std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace talo
