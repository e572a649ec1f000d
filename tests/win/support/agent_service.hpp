// Windows test support: locating the test's sibling executables, installing the agent fixture
// as a service with `sc` and removing it again, and driving a service's state directly through
// the Service Control Manager (independently of the code under test).
#pragma once

#include <gtest/gtest.h>
#include <windows.h>
#include <winsvc.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/system/process.hpp"
#include "common/system/system.hpp"
#include "common/system/tool_runner.hpp"
#include "common/win/handle_win.hpp"
#include "common/win/text_win.hpp"

namespace talo_test {

// Returns the path of `file_name` in the directory of the running test executable.
inline std::filesystem::path sibling_executable(const std::string& file_name) {
  auto self = talo::current_executable_path();
  if (!self) return std::filesystem::path(file_name);
  return self->parent_path() / file_name;
}

// Runs `sc` with `args`; returns its exit code and output.
inline talo::Result<talo::ToolOutput> run_sc(std::vector<std::string> args) {
  return talo::system_tool_runner().run("sc", args);
}

// A service opened through the Service Control Manager; both handles live as long as it.
struct OpenedService {
  talo::win::unique_sc_handle manager;
  talo::win::unique_sc_handle service;
  SC_HANDLE get() const { return service.get(); }
};

// Opens `name` with `access`; returns the handles, or the Win32 error code of the call that
// failed.
inline std::expected<OpenedService, DWORD> open_service(const std::string& name, DWORD access) {
  talo::win::unique_sc_handle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return std::unexpected(GetLastError());
  talo::win::unique_sc_handle service(
      OpenServiceW(manager.get(), talo::win::widen(name).c_str(), access));
  if (!service) return std::unexpected(GetLastError());
  return OpenedService{std::move(manager), std::move(service)};
}

// Returns the status of `name`, or nothing when it cannot be opened or queried.
inline std::optional<SERVICE_STATUS_PROCESS> service_status(const std::string& name) {
  auto service = open_service(name, SERVICE_QUERY_STATUS);
  if (!service) return std::nullopt;
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service->get(), SC_STATUS_PROCESS_INFO,
                            reinterpret_cast<BYTE*>(&status), sizeof status, &needed)) {
    return std::nullopt;
  }
  return status;
}

// Returns the current state of `name` (SERVICE_RUNNING, ...), or nothing when it cannot be
// opened or queried.
inline std::optional<DWORD> service_state(const std::string& name) {
  auto status = service_status(name);
  if (!status) return std::nullopt;
  return status->dwCurrentState;
}

// Returns the process id of `name` (0 when it has no process), or nothing.
inline std::optional<DWORD> service_process_id(const std::string& name) {
  auto status = service_status(name);
  if (!status) return std::nullopt;
  return status->dwProcessId;
}

// The configuration of a service, as the Service Control Manager keeps it.
struct ServiceConfig {
  DWORD service_type = 0;
  DWORD start_type = 0;
  DWORD error_control = 0;
  std::string binary_path;
  std::string display_name;
  std::string description;
};

// Returns the configuration of `name`, or nothing when it cannot be read.
inline std::optional<ServiceConfig> service_config(const std::string& name) {
  auto service = open_service(name, SERVICE_QUERY_CONFIG);
  if (!service) return std::nullopt;
  DWORD needed = 0;
  QueryServiceConfigW(service->get(), nullptr, 0, &needed);
  std::vector<BYTE> buffer(needed);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (needed == 0 || !QueryServiceConfigW(service->get(), config, needed, &needed)) {
    return std::nullopt;
  }
  ServiceConfig out{config->dwServiceType,
                    config->dwStartType,
                    config->dwErrorControl,
                    talo::win::narrow(config->lpBinaryPathName ? config->lpBinaryPathName : L""),
                    talo::win::narrow(config->lpDisplayName ? config->lpDisplayName : L""),
                    ""};
  needed = 0;
  QueryServiceConfig2W(service->get(), SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &needed);
  if (needed > 0) {
    std::vector<BYTE> text(needed);
    auto* description = reinterpret_cast<SERVICE_DESCRIPTIONW*>(text.data());
    if (QueryServiceConfig2W(service->get(), SERVICE_CONFIG_DESCRIPTION, text.data(), needed,
                             &needed) &&
        description->lpDescription != nullptr) {
      out.description = talo::win::narrow(description->lpDescription);
    }
  }
  return out;
}

// The values that the Service Control Manager keeps for a service in its registry key,
// HKLM\System\CurrentControlSet\Services\<name>; each is nothing when absent or of another
// type.
struct ServiceKey {
  std::optional<std::string> image_path;  // REG_SZ or REG_EXPAND_SZ, not expanded
  std::optional<DWORD> start;
  std::optional<std::string> display_name;
  std::optional<std::string> description;
};

// Returns the registry values of `name`, or nothing when its key cannot be opened.
inline std::optional<ServiceKey> service_key(const std::string& name) {
  const std::wstring path = L"System\\CurrentControlSet\\Services\\" + talo::win::widen(name);
  HKEY raw = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, &raw) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  struct Closer {
    HKEY key;
    ~Closer() { RegCloseKey(key); }
  } closer{raw};
  auto text = [&](const wchar_t* value) -> std::optional<std::string> {
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(raw, value, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ)) {
      return std::nullopt;
    }
    std::wstring data(size / sizeof(wchar_t) + 1, L'\0');
    if (RegQueryValueExW(raw, value, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) !=
        ERROR_SUCCESS) {
      return std::nullopt;
    }
    data.resize(size / sizeof(wchar_t));
    while (!data.empty() && data.back() == L'\0') data.pop_back();
    return talo::win::narrow(data);
  };
  ServiceKey out{text(L"ImagePath"), std::nullopt, text(L"DisplayName"), text(L"Description")};
  DWORD type = 0, start = 0, size = sizeof start;
  if (RegQueryValueExW(raw, L"Start", nullptr, &type, reinterpret_cast<BYTE*>(&start), &size) ==
          ERROR_SUCCESS &&
      type == REG_DWORD) {
    out.start = start;
  }
  return out;
}

// Polls every 50 ms until `name` reports `state` (or, for nullopt, cannot be opened any more);
// returns whether it did within `timeout`.
inline bool await_service_state(const std::string& name, std::optional<DWORD> state,
                                std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (service_state(name) == state) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Sends `control` (SERVICE_CONTROL_STOP, _PAUSE, _CONTINUE) to `name`; returns the Win32 error
// code, 0 on success.
inline DWORD control_service(const std::string& name, DWORD control) {
  auto service = open_service(name, SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_QUERY_STATUS);
  if (!service) return service.error();
  SERVICE_STATUS status{};
  if (!ControlService(service->get(), control, &status)) return GetLastError();
  return 0;
}

// Starts `name` directly; returns the Win32 error code, 0 on success.
inline DWORD start_service(const std::string& name) {
  auto service = open_service(name, SERVICE_START);
  if (!service) return service.error();
  if (!StartServiceW(service->get(), 0, nullptr)) return GetLastError();
  return 0;
}

// Ends the process of `name`, when it has one, and waits for it to end.
inline void end_service_process(const std::string& name) {
  const DWORD pid = service_process_id(name).value_or(0);
  if (pid == 0) return;
  talo::win::unique_handle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
  if (!process) return;
  TerminateProcess(process.get(), 1);
  WaitForSingleObject(process.get(), 10000);
}

// Stops `name` when it runs (ending its process when it does not stop, as an agent that
// refuses the stop while it starts) and deletes it with `sc delete`, then waits until it is
// gone. Returns whether the service is gone.
inline bool remove_service(const std::string& name) {
  if (!service_state(name)) return true;
  if (service_state(name) != SERVICE_STOPPED) {
    control_service(name, SERVICE_CONTROL_STOP);
    if (!await_service_state(name, SERVICE_STOPPED)) end_service_process(name);
  }
  (void)run_sc({"delete", name});
  return await_service_state(name, std::nullopt);
}

// The agent fixture (talo-agent.exe beside the test, or the copy at `binary`) installed as a
// demand-start service for the life of the object, with `arguments` in its binary path. Removes
// any left-over service of that name first, and the service itself on destruction.
class InstalledAgent {
 public:
  explicit InstalledAgent(const std::string& arguments = "", std::string name = "TaloAgent",
                          std::filesystem::path binary = {})
      : name_(std::move(name)) {
    if (binary.empty()) binary = sibling_executable("talo-agent.exe");
    if (!remove_service(name_)) {
      ADD_FAILURE() << "a left-over service " << name_ << " could not be removed";
      return;
    }
    std::string binary_path = "\"" + binary.string() + "\"";
    if (!arguments.empty()) binary_path += " " + arguments;
    auto out = run_sc({"create", name_, "binPath=", binary_path, "start=", "demand"});
    if (!out) {
      ADD_FAILURE() << "sc could not be run: " << talo::format_chain(out.error());
    } else if (out->exit_code != 0) {
      ADD_FAILURE() << "sc create " << name_ << " exited with " << out->exit_code << ": "
                    << out->standard_output << out->standard_error;
    } else {
      installed_ = true;
    }
  }
  ~InstalledAgent() {
    if (installed_ && !remove_service(name_)) {
      ADD_FAILURE() << "service " << name_ << " was left behind";
    }
  }
  InstalledAgent(const InstalledAgent&) = delete;
  InstalledAgent& operator=(const InstalledAgent&) = delete;

  bool installed() const { return installed_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  bool installed_ = false;
};

}  // namespace talo_test
