// Ctrl+C through SetConsoleCtrlHandler. The system calls the handler on a thread of its own;
// the handler hands the event to the waiting coroutine's executor through an AsyncNotifier.
#include <windows.h>

#include <mutex>

#include "common/async_notifier.hpp"
#include "common/system/console_control.hpp"
#include "common/system/system.hpp"
#include "common/win/text_win.hpp"

namespace talo {
namespace {

// Never destroyed: the system may call the handler while the process exits.
AsyncNotifier& ctrl_c_notifier() {
  static auto* notifier = new AsyncNotifier;
  return *notifier;
}

BOOL WINAPI on_console_event(DWORD type) {
  if (type != CTRL_C_EVENT) return FALSE;
  ctrl_c_notifier().notify();
  return TRUE;
}

class Win32ConsoleControl final : public ConsoleControl {
 public:
  asio::awaitable<Result<>> wait_for_ctrl_c() override {
    if (auto installed = install(); !installed) co_return installed;
    co_await ctrl_c_notifier().wait();
    co_return Result<>{};
  }

 private:
  Result<> install() {
    std::lock_guard lock(mutex_);
    if (installed_) return {};
    ctrl_c_notifier();
    if (!SetConsoleCtrlHandler(on_console_event, TRUE)) return fail(win::last_os_error());
    installed_ = true;
    return {};
  }

  std::mutex mutex_;
  bool installed_ = false;
};

}  // namespace

ConsoleControl& system_console_control() {
  static Win32ConsoleControl control;
  return control;
}

}  // namespace talo
