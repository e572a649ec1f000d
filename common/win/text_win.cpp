/*
 * Converts text between UTF-8 and UTF-16 through the shared text helpers, and turns Win32 error
 * codes into error values that carry the system's own message.
 */
#include "common/win/text_win.hpp"

#include "common/text/utf8.hpp"

namespace talo::win {

std::wstring widen(std::string_view text) { return utf8_to_wide(text); }

std::string narrow(std::wstring_view text) { return wide_to_utf8(text); }

std::string system_message(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n != 0 && buffer != nullptr) {
    text = narrow(std::wstring_view(buffer, n));
    // System messages end with a line end; trailing CR, LF and spaces are stripped so the text can
    // sit inside a longer line.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
      text.pop_back();
    }
  }
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the buffer, so it is released with
  // LocalFree.
  if (buffer != nullptr) LocalFree(buffer);
  // A code with no system text still yields readable text.
  if (text.empty()) text = "Unknown error";
  return text;
}

Error os_error(DWORD code) { return Error::os(code, system_message(code)); }

Error last_os_error() { return os_error(GetLastError()); }

Error winapi_error(DWORD code) { return os_error(code).context("IO error in winapi call"); }

Error last_winapi_error() { return winapi_error(GetLastError()); }

}  // namespace talo::win
