#include "common/files/append_file.hpp"

#include <cstdint>
#include <span>

namespace talo {

Result<AppendFile> AppendFile::open(const std::filesystem::path& path) {
  Result<unique_file_handle> file = open_file(path, FileMode::append);
  if (!file) return fail(std::move(file.error()));
  return AppendFile(std::move(*file));
}

Result<void> AppendFile::write(std::string_view data) {
  return write_all(file_,
                   std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

}  // namespace talo
