// A file opened for appending, with the operating system's own errors.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/error.hpp"

namespace talo {

// A file whose every write goes to its end. Move-only; closes the file when destroyed.
// Other processes may read, rename or delete the file while it is open.
class AppendFile {
 public:
  // Opens `path` for appending, creating it when missing; never truncates it.
  [[nodiscard]] static Result<AppendFile> open(const std::filesystem::path& path);

  AppendFile(AppendFile&& other) noexcept : handle_(other.release()) {}
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();

  // Writes all of `data` at the end of the file.
  [[nodiscard]] Result<void> write(std::string_view data);

 private:
  explicit AppendFile(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t release() noexcept;
  void close() noexcept;

  // The platform's file descriptor or handle; -1 when none is owned.
  std::intptr_t handle_ = -1;
};

}  // namespace talo
