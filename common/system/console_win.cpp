/*
 * Writes UTF-8 text to a standard handle. A console handle gets UTF-16 through WriteConsoleW; a
 * redirected file or pipe gets the raw bytes through WriteFile.
 */
#include <windows.h>

#include "common/system/console.hpp"
#include "common/win/text_win.hpp"

namespace talo {
namespace {

void write_to(DWORD which, std::string_view utf8) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE || utf8.empty()) return;
  DWORD mode = 0;
  // GetConsoleMode succeeds only on a console handle, so it tells a console apart from a
  // redirection.
  if (GetConsoleMode(h, &mode)) {
    std::wstring wide = win::widen(utf8);
    DWORD written = 0;
    WriteConsoleW(h, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
  while (!utf8.empty()) {
    DWORD written = 0;
    // WriteFile may accept fewer bytes than asked. A failure or a zero-byte write ends the loop,
    // so it cannot spin forever.
    if (!WriteFile(h, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr) ||
        written == 0) {
      return;
    }
    utf8.remove_prefix(written);
  }
}

}  // namespace

void write_stdout(std::string_view utf8) { write_to(STD_OUTPUT_HANDLE, utf8); }
void write_stderr(std::string_view utf8) { write_to(STD_ERROR_HANDLE, utf8); }

}  // namespace talo
