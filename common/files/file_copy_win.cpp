#include <windows.h>

#include "common/files/file_attributes_win.hpp"
#include "common/files/file_copy.hpp"
#include "common/win/text_win.hpp"

namespace talo {

Result<> copy_file_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  // CopyFileExW refuses to replace a read-only or hidden file.
  win::clear_file_attributes(to, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
  if (!CopyFileExW(from.c_str(), to.c_str(), nullptr, nullptr, nullptr, 0)) {
    return fail(win::last_os_error());
  }
  return {};
}

}  // namespace talo
