// A file opened for appending, with the operating system's own errors.
#pragma once

#include <filesystem>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "common/files/file_handle.hpp"

namespace talo {

// A file whose every write goes to its end. Move-only; closes the file when destroyed.
// Other processes may read, rename or delete the file while it is open.
class AppendFile {
 public:
  // Opens `path` for appending, creating it when missing; never truncates it.
  [[nodiscard]] static Result<AppendFile> open(const std::filesystem::path& path);

  // Writes all of `data` at the end of the file.
  [[nodiscard]] Result<void> write(std::string_view data);

 private:
  explicit AppendFile(unique_file_handle file) : file_(std::move(file)) {}

  unique_file_handle file_;
};

}  // namespace talo
