// Paths to and from UTF-8 text, the same on every platform (on Windows std::filesystem's
// narrow strings use the ANSI code page, which loses characters).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace talo {

inline std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(
      std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

inline std::string path_to_utf8(const std::filesystem::path& path) {
  std::u8string s = path.u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

}  // namespace talo
