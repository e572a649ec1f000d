/*
 * Moves hand the handle over by exchanging it with -1, closing whatever the target held;
 * destruction also closes it.
 */
#include "common/append_file.hpp"

#include <utility>

namespace talo {

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.release();
  }
  return *this;
}

AppendFile::~AppendFile() { close(); }

std::intptr_t AppendFile::release() noexcept { return std::exchange(handle_, -1); }

}  // namespace talo
