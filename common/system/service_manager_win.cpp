// The Service Control Manager over the SCM API. Each object owns its handle through
// unique_sc_handle; failures are read from GetLastError() at the failure site.
#include <windows.h>
#include <winsvc.h>

#include <memory>
#include <string>

#include "common/system/service_manager.hpp"
#include "common/system/system.hpp"
#include "common/text/utf8.hpp"
#include "common/win/handle_win.hpp"
#include "common/win/text_win.hpp"

namespace talo {
namespace {

using win::unique_sc_handle;

// Owns one service handle. Each method makes one SCM call and reads a failure from GetLastError
// right after it.
class Win32Service final : public ScService {
 public:
  explicit Win32Service(unique_sc_handle handle) : handle_(std::move(handle)) {}

  Result<ServiceStatus> query_status() override {
    SERVICE_STATUS_PROCESS s{};
    DWORD needed = 0;
    // SC_STATUS_PROCESS_INFO fills SERVICE_STATUS_PROCESS, which carries the process id that
    // query_status returns.
    if (!QueryServiceStatusEx(handle_.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s),
                              sizeof s, &needed)) {
      return fail(win::last_winapi_error());
    }
    return ServiceStatus{.current_state = s.dwCurrentState,
                         .win32_exit_code = s.dwWin32ExitCode,
                         .process_id = s.dwProcessId};
  }

  Result<> start() override {
    // Zero arguments and a null vector: the service's main gets only its name.
    if (!StartServiceW(handle_.get(), 0, nullptr)) return fail(win::last_winapi_error());
    return {};
  }

  Result<ServiceStatus> stop() override {
    SERVICE_STATUS s{};
    // SERVICE_STATUS holds no process id, so the process_id returned here stays 0.
    if (!ControlService(handle_.get(), SERVICE_CONTROL_STOP, &s)) {
      return fail(win::last_winapi_error());
    }
    return ServiceStatus{.current_state = s.dwCurrentState, .win32_exit_code = s.dwWin32ExitCode};
  }

  Result<> set_description(std::string_view description) override {
    // text must outlive the call, since info points into it.
    std::wstring text = win::widen(description);
    SERVICE_DESCRIPTIONW info{.lpDescription = text.data()};
    if (!ChangeServiceConfig2W(handle_.get(), SERVICE_CONFIG_DESCRIPTION, &info)) {
      return fail(win::last_winapi_error());
    }
    return {};
  }

  Result<> remove() override {
    if (!DeleteService(handle_.get())) return fail(win::last_winapi_error());
    return {};
  }

 private:
  unique_sc_handle handle_;
};

class Win32Manager final : public ScManager {
 public:
  explicit Win32Manager(unique_sc_handle handle) : handle_(std::move(handle)) {}

  Result<std::unique_ptr<ScService>> open_service(std::string_view name,
                                                  std::uint32_t access) override {
    // The widened name is a temporary that lives until the end of the full expression, which
    // covers the call.
    unique_sc_handle service(OpenServiceW(handle_.get(), win::widen(name).c_str(), access));
    if (!service) return fail(win::last_winapi_error());
    return std::make_unique<Win32Service>(std::move(service));
  }

  Result<std::unique_ptr<ScService>> create_service(const NewService& s) override {
    std::wstring name = win::widen(s.name);
    std::wstring display_name = win::widen(s.display_name);
    // The binary path is decoded as WTF-8, while the names go through win::widen.
    std::wstring binary_path = wtf8_to_wide(s.binary_path);
    // Null load-order group, tag, dependencies, account and password: the service gets no
    // dependencies and runs under the default LocalSystem account.
    unique_sc_handle service(CreateServiceW(
        handle_.get(), name.c_str(), display_name.c_str(), s.access, SERVICE_WIN32_OWN_PROCESS,
        s.auto_start ? SERVICE_AUTO_START : SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
        binary_path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!service) return fail(win::last_winapi_error());
    return std::make_unique<Win32Service>(std::move(service));
  }

 private:
  unique_sc_handle handle_;
};

class Win32ServiceManager final : public ServiceManager {
 public:
  // Null machine and database names select the active database on the local computer.
  Result<std::unique_ptr<ScManager>> connect(std::uint32_t access) override {
    unique_sc_handle manager(OpenSCManagerW(nullptr, nullptr, access));
    if (!manager) return fail(win::last_winapi_error());
    return std::make_unique<Win32Manager>(std::move(manager));
  }
};

}  // namespace

// One service manager per process, created on first use.
ServiceManager& system_service_manager() {
  static Win32ServiceManager manager;
  return manager;
}

}  // namespace talo
