// Windows test support: a program started in a console of its own, and Ctrl+C sent to it.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/files/path_text.hpp"
#include "common/system/command_line.hpp"
#include "common/win/handle_win.hpp"
#include "common/win/text_win.hpp"

namespace talo_test {

// Swallows the console events that reach this process while it sends Ctrl+C.
inline BOOL WINAPI ignore_console_event(DWORD) { return TRUE; }

// Starts `exe` with `args` in a console of its own; returns the process handle and its id
// (an empty handle and 0, with a test failure, when it cannot be started).
inline std::pair<talo::win::unique_handle, DWORD> start_in_own_console(
    const std::filesystem::path& exe, const std::vector<std::string>& args) {
  std::wstring command_line =
      talo::win::widen(talo::build_windows_command_line(talo::path_to_utf8(exe), args));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(exe.wstring().c_str(), command_line.data(), nullptr, nullptr, FALSE,
                      CREATE_NEW_CONSOLE, nullptr, nullptr, &startup, &info)) {
    ADD_FAILURE() << "CreateProcessW failed: " << GetLastError();
    return {talo::win::unique_handle(), 0};
  }
  CloseHandle(info.hThread);
  return {talo::win::unique_handle(info.hProcess), info.dwProcessId};
}

// Sends Ctrl+C to the console of the process `pid`; returns whether it was sent.
inline bool send_ctrl_c(DWORD pid) {
  SetConsoleCtrlHandler(ignore_console_event, TRUE);
  FreeConsole();
  bool sent = AttachConsole(pid) && GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
  FreeConsole();
  return sent;
}

}  // namespace talo_test
