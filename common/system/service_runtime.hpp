// The Windows service runtime, as a service process uses it: hand the service dispatcher the
// service's entry, register the control handler and report the service's status.
//
// Failed system calls are reported as Error "IO error in winapi call" whose cause is the
// operating-system error ("<text> (os error <code>)").
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace talo {

// Control codes and results, as the Service Control Manager numbers them.
namespace service_control {
inline constexpr std::uint32_t stop = 1;
inline constexpr std::uint32_t pause = 2;
inline constexpr std::uint32_t continue_ = 3;
inline constexpr std::uint32_t interrogate = 4;
inline constexpr std::uint32_t shutdown = 5;
inline constexpr std::uint32_t param_change = 6;
inline constexpr std::uint32_t preshutdown = 0x0F;
inline constexpr std::uint32_t accept_stop = 0x01;
inline constexpr std::uint32_t no_error = 0;
inline constexpr std::uint32_t call_not_implemented = 120;
inline constexpr std::uint32_t win32_own_process = 0x10;
}  // namespace service_control

// One status report, field by field as SetServiceStatus takes it.
struct ServiceStatusReport {
  std::uint32_t service_type = 0;
  std::uint32_t current_state = 0;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_specific_exit_code = 0;
  std::uint32_t check_point = 0;
  std::uint32_t wait_hint = 0;
  friend bool operator==(const ServiceStatusReport&, const ServiceStatusReport&) = default;
};

// The service's entry; called on a thread of the dispatcher's with the start arguments
// (UTF-8, the service name first).
using ServiceEntry = std::function<void(std::span<const std::string> args)>;

// A control handler: control code, event type and event data; returns a Win32 error code.
// Called on the thread that runs the dispatcher.
using ServiceControlHandler =
    std::function<std::uint32_t(std::uint32_t control, std::uint32_t event_type, void* data)>;

// Reports the status of one registered service.
class ServiceStatusReporter {
 public:
  virtual ~ServiceStatusReporter() = default;
  [[nodiscard]] virtual Result<> set_status(const ServiceStatusReport& status) = 0;
};

class ServiceRuntime {
 public:
  virtual ~ServiceRuntime() = default;
  // Hands the dispatcher a table with the one service `name` and `entry`, and blocks in the
  // calling thread until the service has reported that it stopped. At most once per process.
  [[nodiscard]] virtual Result<> run_dispatcher(std::string_view name, ServiceEntry entry) = 0;
  // Registers `handler` for the service `name`. The handler is kept until the process ends,
  // since the dispatcher may call it for as long as the process runs.
  [[nodiscard]] virtual Result<std::unique_ptr<ServiceStatusReporter>> register_control_handler(
      std::string_view name, ServiceControlHandler handler) = 0;
};

}  // namespace talo
