// The service runtime over StartServiceCtrlDispatcherW, RegisterServiceCtrlHandlerExW and
// SetServiceStatus. The dispatcher calls plain functions, so the entry and the handlers live
// in process-wide storage: one entry per process, and every handler until the process ends.
#include <windows.h>
#include <winsvc.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/system/service_runtime.hpp"
#include "common/system/system.hpp"
#include "common/win/text_win.hpp"

namespace talo {
namespace {

ServiceEntry* dispatched_entry = nullptr;

void WINAPI service_main_trampoline(DWORD argc, LPWSTR* argv) {
  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i) args.push_back(win::narrow(argv[i] != nullptr ? argv[i] : L""));
  if (dispatched_entry != nullptr) (*dispatched_entry)(args);
}

// Kept for the life of the process: the dispatcher may call a handler up to its end.
struct Registration {
  ServiceControlHandler handler;
};

DWORD WINAPI control_trampoline(DWORD control, DWORD event_type, LPVOID data, LPVOID context) {
  return static_cast<Registration*>(context)->handler(control, event_type, data);
}

class Win32StatusReporter final : public ServiceStatusReporter {
 public:
  explicit Win32StatusReporter(SERVICE_STATUS_HANDLE handle) : handle_(handle) {}

  Result<> set_status(const ServiceStatusReport& r) override {
    SERVICE_STATUS status{
        .dwServiceType = r.service_type,
        .dwCurrentState = r.current_state,
        .dwControlsAccepted = r.controls_accepted,
        .dwWin32ExitCode = r.win32_exit_code,
        .dwServiceSpecificExitCode = r.service_specific_exit_code,
        .dwCheckPoint = r.check_point,
        .dwWaitHint = r.wait_hint,
    };
    if (!SetServiceStatus(handle_, &status)) return fail(win::last_winapi_error());
    return {};
  }

 private:
  // Needs no closing.
  SERVICE_STATUS_HANDLE handle_;
};

class Win32ServiceRuntime final : public ServiceRuntime {
 public:
  Result<> run_dispatcher(std::string_view name, ServiceEntry entry) override {
    // Never destroyed: the service-main thread may still run it while the process exits.
    dispatched_entry = new ServiceEntry(std::move(entry));
    std::wstring service_name = win::widen(name);
    SERVICE_TABLE_ENTRYW table[] = {{service_name.data(), service_main_trampoline},
                                    {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) return fail(win::last_winapi_error());
    return {};
  }

  Result<std::unique_ptr<ServiceStatusReporter>> register_control_handler(
      std::string_view name, ServiceControlHandler handler) override {
    auto registration = std::make_unique<Registration>(std::move(handler));
    SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerExW(
        win::widen(name).c_str(), control_trampoline, registration.get());
    if (handle == nullptr) return fail(win::last_winapi_error());
    {
      std::lock_guard lock(mutex_);
      registrations_.push_back(std::move(registration));
    }
    return std::make_unique<Win32StatusReporter>(handle);
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<Registration>> registrations_;
};

}  // namespace

ServiceRuntime& system_service_runtime() {
  // Never destroyed: the dispatcher may still call a handler while the process exits.
  static auto* runtime = new Win32ServiceRuntime;
  return *runtime;
}

}  // namespace talo
