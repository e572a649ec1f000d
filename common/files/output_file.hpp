// A file created for writing, with the operating system's own errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "common/error.hpp"
#include "common/files/file_handle.hpp"

namespace talo {

// A file being written from its start. Writes are gathered in a buffer of fixed size, so that
// many small writes cost few system calls. Move-only. The destructor writes what is still
// buffered (ignoring failures) and closes the file; call close() to learn of failures.
class OutputFile {
 public:
  static constexpr std::size_t kDefaultBufferSize = 256 * 1024;

  // Creates `path`, or empties it when it exists. Fails with the operating system's error.
  [[nodiscard]] static Result<OutputFile> create(const std::filesystem::path& path,
                                                 std::size_t buffer_size = kDefaultBufferSize);

  OutputFile(OutputFile&& other) noexcept = default;
  // Closes this file as close() does (ignoring failures), then takes `other`'s.
  OutputFile& operator=(OutputFile&& other) noexcept;
  ~OutputFile();

  // Appends `data` to the file.
  [[nodiscard]] Result<void> write(std::span<const std::uint8_t> data);
  // Writes what is buffered and closes the file. Later calls do nothing.
  [[nodiscard]] Result<void> close();

 private:
  OutputFile(unique_file_handle file, std::size_t buffer_size);
  Result<void> flush();

  unique_file_handle file_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
};

// Creates `path` (or empties it) and writes `text` as the whole file. Fails with the operating
// system's error.
[[nodiscard]] Result<void> write_whole_file(const std::filesystem::path& path,
                                            std::string_view text);

}  // namespace talo
