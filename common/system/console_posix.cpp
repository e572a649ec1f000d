/*
 * Writes the UTF-8 bytes unchanged to stdout or stderr, flushing after each write.
 */
#include <cstdio>

#include "common/system/console.hpp"

namespace talo {

void write_stdout(std::string_view utf8) {
  std::fwrite(utf8.data(), 1, utf8.size(), stdout);
  std::fflush(stdout);
}

void write_stderr(std::string_view utf8) {
  std::fwrite(utf8.data(), 1, utf8.size(), stderr);
  std::fflush(stderr);
}

}  // namespace talo
