/*
 * Starts a program as a child process with its standard input on NUL and its output and error
 * streams on two anonymous pipes. It then reads both pipes to their end, waits for the process and
 * returns its exit code with the captured bytes. system_tool_path turns a bare tool name into a
 * path in the system directory, and SystemToolRunner, shared through system_tool_runner, hands
 * that path to run_program.
 */
#include <windows.h>

#include <string>
#include <thread>
#include <vector>

#include "common/system/command_line.hpp"
#include "common/system/system.hpp"
#include "common/system/tool_runner.hpp"
#include "common/text/utf8.hpp"
#include "common/win/handle_win.hpp"
#include "common/win/text_win.hpp"

namespace talo {
namespace {

using win::unique_handle;

// Reads `pipe` to its end.
std::string drain(HANDLE pipe) {
  // A failed read ends the loop just as a zero-byte read does, so the bytes read so far are
  // returned.
  std::string out;
  char buffer[4096];
  DWORD n = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) out.append(buffer, n);
  return out;
}

// Returns the full path of `tool` in the system directory; ".exe" is added to a bare name.
Result<std::wstring> system_tool_path(std::string_view tool) {
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  // A result of MAX_PATH or more means the buffer was too small, so this fails rather than build a
  // path from a cut directory name.
  if (n == 0 || n >= MAX_PATH) return fail(win::last_os_error());
  std::wstring path(dir, n);
  path += L'\\';
  path += win::widen(tool);
  // Example: "sc" becomes the system directory plus "\sc.exe", while a name holding any dot, such
  // as "sc.exe", is used as given.
  if (tool.find('.') == std::string_view::npos) path += L".exe";
  return path;
}

}  // namespace

Result<ToolOutput> run_program(const std::filesystem::path& program,
                               std::span<const std::string> args) {
  const std::wstring path = program.wstring();
  // Every pipe end and the NUL handle are created inheritable; the parent's read ends are made
  // non-inheritable below.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
  if (!CreatePipe(&out_read, &out_write, &inherit, 0)) return fail(win::last_os_error());
  // Each pair is owned at once, so an early return closes whatever was already opened.
  unique_handle out_r(out_read), out_w(out_write);
  if (!CreatePipe(&err_read, &err_write, &inherit, 0)) return fail(win::last_os_error());
  unique_handle err_r(err_read), err_w(err_write);
  // Only the child's ends are inherited.
  if (!SetHandleInformation(out_r.get(), HANDLE_FLAG_INHERIT, 0)) {
    return fail(win::last_os_error());
  }
  if (!SetHandleInformation(err_r.get(), HANDLE_FLAG_INHERIT, 0)) {
    return fail(win::last_os_error());
  }
  // With standard input on NUL, a tool that reads its input sees the end at once instead of
  // waiting.
  win::unique_file null_in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       &inherit, OPEN_EXISTING, 0, nullptr));
  if (!null_in) return fail(win::last_os_error());

  // WTF-8 keeps a program path that is not Unicode, and lets such arguments through.
  std::wstring command_line = wtf8_to_wide(build_windows_command_line(wide_to_wtf8(path), args));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = null_in.get();
  startup.hStdOutput = out_w.get();
  startup.hStdError = err_w.get();
  PROCESS_INFORMATION info{};
  // A full path as the application name means CreateProcessW does no search; inheriting handles
  // passes the three standard handles, and CREATE_NO_WINDOW keeps a console tool from opening a
  // window.
  if (!CreateProcessW(path.c_str(), command_line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                      nullptr, nullptr, &startup, &info)) {
    return fail(win::last_os_error());
  }
  unique_handle process(info.hProcess), thread(info.hThread);
  // Our copies of the child's ends must close, or the reads never see the end.
  out_w.reset();
  err_w.reset();
  null_in.reset();

  ToolOutput output;
  // Standard error is drained on its own thread while this thread drains standard output; read one
  // after the other, a child that fills the unread pipe would block, and neither read would end.
  std::thread err_reader([&] { output.standard_error = drain(err_r.get()); });
  output.standard_output = drain(out_r.get());
  err_reader.join();
  // The pipes' end only means the child closed them; waiting for the process makes the exit code
  // final before it is read.
  WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) return fail(win::last_os_error());
  output.exit_code = code;
  return output;
}

namespace {

class SystemToolRunner final : public ToolRunner {
 public:
  Result<ToolOutput> run(std::string_view tool, std::span<const std::string> args) override {
    auto path = system_tool_path(tool);
    if (!path) return fail(std::move(path.error()));
    return run_program(std::filesystem::path(*path), args);
  }
};

}  // namespace

ToolRunner& system_tool_runner() {
  // Built once on the first call and kept to the end of the program; the runner holds no state.
  static SystemToolRunner runner;
  return runner;
}

}  // namespace talo
