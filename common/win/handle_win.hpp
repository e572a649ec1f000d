// Owners of Win32 handles: the portable owner template, aliased per kind of handle.
#pragma once

#include <windows.h>
#include <winhttp.h>
#include <winsvc.h>

#include "common/unique_any.hpp"

namespace talo::win {

struct handle_traits {
  using pointer = HANDLE;
  static pointer invalid() noexcept { return nullptr; }
  static void close(pointer h) noexcept { ::CloseHandle(h); }
};
struct file_traits {
  using pointer = HANDLE;
  static pointer invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static void close(pointer h) noexcept { ::CloseHandle(h); }
};
struct sc_handle_traits {
  using pointer = SC_HANDLE;
  static pointer invalid() noexcept { return nullptr; }
  static void close(pointer h) noexcept { ::CloseServiceHandle(h); }
};
struct hinternet_traits {
  using pointer = HINTERNET;
  static pointer invalid() noexcept { return nullptr; }
  static void close(pointer h) noexcept { ::WinHttpCloseHandle(h); }
};

using unique_handle = unique_any<handle_traits>;  // null is invalid
using unique_file = unique_any<file_traits>;      // INVALID_HANDLE_VALUE is invalid (CreateFileW)
using unique_sc_handle = unique_any<sc_handle_traits>;
using unique_hinternet = unique_any<hinternet_traits>;  // WinHTTP session, connection, request

}  // namespace talo::win
