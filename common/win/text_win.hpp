// UTF-8 <-> UTF-16 at the Win32 boundary, and Win32 errors as error values.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace talo::win {

// Returns `text` as UTF-16; invalid UTF-8 becomes U+FFFD.
std::wstring widen(std::string_view text);
// Returns `text` as UTF-8; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view text);

// Returns the system's message for a Win32 error code, without a trailing line end.
std::string system_message(DWORD code);
// Returns the operating-system error `code`: "<system message> (os error <code>)".
Error os_error(DWORD code);
// Returns os_error(GetLastError()); call it at once at the failure site.
Error last_os_error();
// Returns the error of a failed Service Control Manager call: "IO error in winapi call"
// over the operating-system error `code`.
Error winapi_error(DWORD code);
Error last_winapi_error();

}  // namespace talo::win
