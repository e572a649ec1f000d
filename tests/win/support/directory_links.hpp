// Links to directories for tests of code that must never follow one, in each way a system may
// make them: a junction, a symbolic link, and under Wine a symbolic link of the host's file
// system. Wine 8 makes neither of the first two (CreateSymbolicLinkW reports success and makes
// nothing, FSCTL_SET_REPARSE_POINT fails with ERROR_NOT_SUPPORTED) but shows a host link to a
// directory as a reparse point.
#pragma once

#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "common/win/handle_win.hpp"

namespace talo_test {

enum class LinkKind { junction, symbolic, host };

inline const char* link_kind_name(LinkKind kind) {
  switch (kind) {
    case LinkKind::junction:
      return "Junction";
    case LinkKind::symbolic:
      return "SymbolicLink";
    case LinkKind::host:
      return "HostLink";
  }
  return "?";
}

namespace detail {

inline bool is_reparse_point(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// The mount-point form of the reparse data (the documented REPARSE_DATA_BUFFER layout).
struct MountPointReparseData {
  DWORD tag;
  WORD data_length;
  WORD reserved;
  WORD substitute_offset;
  WORD substitute_length;
  WORD print_offset;
  WORD print_length;
  WCHAR names[MAX_PATH * 2 + 8];
};

inline std::string make_junction(const std::filesystem::path& target,
                                 const std::filesystem::path& link) {
  if (!CreateDirectoryW(link.c_str(), nullptr)) {
    return "CreateDirectoryW failed: " + std::to_string(GetLastError());
  }
  const std::wstring substitute = L"\\??\\" + std::filesystem::absolute(target).wstring();
  const std::wstring print = std::filesystem::absolute(target).wstring();
  if (substitute.size() + print.size() + 2 > MAX_PATH * 2 + 8) return "target path too long";
  MountPointReparseData data{};
  data.tag = IO_REPARSE_TAG_MOUNT_POINT;
  data.substitute_length = static_cast<WORD>(substitute.size() * sizeof(WCHAR));
  data.print_offset = static_cast<WORD>((substitute.size() + 1) * sizeof(WCHAR));
  data.print_length = static_cast<WORD>(print.size() * sizeof(WCHAR));
  std::memcpy(data.names, substitute.c_str(), data.substitute_length);
  std::memcpy(data.names + substitute.size() + 1, print.c_str(), data.print_length);
  data.data_length =
      static_cast<WORD>(4 * sizeof(WORD) + data.print_offset + data.print_length + sizeof(WCHAR));
  std::string why;
  {
    talo::win::unique_file dir(
        CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    DWORD returned = 0;
    if (!dir.valid()) {
      why = "CreateFileW failed: " + std::to_string(GetLastError());
    } else if (!DeviceIoControl(dir.get(), FSCTL_SET_REPARSE_POINT, &data, 8 + data.data_length,
                                nullptr, 0, &returned, nullptr)) {
      why = "FSCTL_SET_REPARSE_POINT failed: " + std::to_string(GetLastError());
    }
  }
  if (!why.empty()) RemoveDirectoryW(link.c_str());
  return why;
}

inline std::string make_symbolic_link(const std::filesystem::path& target,
                                      const std::filesystem::path& link) {
  if (!CreateSymbolicLinkW(
          link.c_str(), target.c_str(),
          SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    return "CreateSymbolicLinkW failed: " + std::to_string(GetLastError());
  }
  if (GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES) {
    return "CreateSymbolicLinkW reported success and made nothing";
  }
  return {};
}

// Returns the host's path of `path` under Wine, or nothing elsewhere.
inline std::string host_path(const std::filesystem::path& path) {
  using UnixFileName = char*(CDECL*)(LPCWSTR);
  auto unix_file_name = reinterpret_cast<UnixFileName>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name"));
  if (unix_file_name == nullptr) return {};
  char* name = unix_file_name(path.c_str());
  if (name == nullptr) return {};
  std::string text = name;
  HeapFree(GetProcessHeap(), 0, name);
  return text;
}

// Starts the host's `program` (a path on Z:) with `arguments`, each a host path; Wine runs it
// as a process of the host, whose end cannot be waited for through its handle.
inline std::string start_host_tool(const wchar_t* program, const char* name,
                                   const std::vector<std::string>& arguments) {
  std::string command = name;
  for (const std::string& argument : arguments) command += " \"" + argument + "\"";
  std::wstring command_line(command.begin(), command.end());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(program, command_line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                      nullptr, nullptr, &startup, &info)) {
    return std::string("the host's ") + name +
           " cannot be started: " + std::to_string(GetLastError());
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return {};
}

// Waits up to 10 seconds for `done()`.
template <class Done>
bool wait_for(Done done) {
  for (int i = 0; i < 200 && !done(); ++i) Sleep(50);
  return done();
}

inline std::string make_host_link(const std::filesystem::path& target,
                                  const std::filesystem::path& link) {
  const std::string from = host_path(target);
  const std::string to = host_path(link);
  if (from.empty() || to.empty()) return "not Wine: no host file system";
  if (auto why = start_host_tool(L"Z:\\bin\\ln", "ln", {"-s", from, to}); !why.empty()) {
    return why;
  }
  return wait_for([&] { return is_reparse_point(link); }) ? std::string()
                                                          : "the host link did not appear";
}

}  // namespace detail

// Makes `link` a link of `kind` to the directory `target`. Returns the empty text when it did,
// else why this system makes no such link.
inline std::string make_directory_link(LinkKind kind, const std::filesystem::path& target,
                                       const std::filesystem::path& link) {
  std::string why;
  switch (kind) {
    case LinkKind::junction:
      why = detail::make_junction(target, link);
      break;
    case LinkKind::symbolic:
      why = detail::make_symbolic_link(target, link);
      break;
    case LinkKind::host:
      why = detail::make_host_link(target, link);
      break;
  }
  if (why.empty() && !detail::is_reparse_point(link)) why = "the link is no reparse point";
  return why;
}

// Removes the tree at `path` with the host's rm under Wine, which follows host links when it
// removes through the Windows interfaces; returns whether the tree is gone.
inline bool remove_host_tree(const std::filesystem::path& path) {
  const std::string host = detail::host_path(path);
  if (host.empty() || !detail::start_host_tool(L"Z:\\bin\\rm", "rm", {"-rf", host}).empty()) {
    return false;
  }
  return detail::wait_for(
      [&] { return GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES; });
}

}  // namespace talo_test
