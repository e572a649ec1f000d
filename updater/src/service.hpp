// The service mode of talo-updater: the Windows service TaloUpdater under the Service Control
// Manager. The service reports SERVICE_RUNNING at once, runs the service body (configuration,
// logging, watchdog loop) until a Stop control sets the shutdown signal, then reports
// SERVICE_STOPPED. It never reports a pending state.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/system/service_runtime.hpp"
#include "updater/src/updater_platform.hpp"
#include "updater/src/watchdog/shutdown_signal.hpp"
#include "updater/src/watchdog/watchdog.hpp"

namespace talo_updater {

inline constexpr std::string_view kUpdaterServiceName = "TaloUpdater";

// What the service mode uses of the process and the system; must outlive the service.
struct ServiceHost {
  talo::ServiceRuntime& runtime;
  // The loop's steps are built from it on the service's runtime; its executable gives the
  // configuration path and the installation directory.
  const UpdaterPlatform& platform;
};

// Returns the status reported once the control handler is registered: running, accepting
// Stop only.
talo::ServiceStatusReport running_status();
// Returns the status reported at the end: stopped with `win32_exit_code` (0 or 1).
talo::ServiceStatusReport stopped_status(std::uint32_t win32_exit_code);

// Hands the dispatcher the service TaloUpdater with service_main, and blocks until the
// service has stopped. Fails when the process was not started by the Service Control Manager
// (operating-system error 1063) or the table cannot be handed over.
[[nodiscard]] talo::Result<> run_service_dispatcher(ServiceHost& host);

// The service entry; the start arguments are ignored. Reports running, builds the runtime,
// drives run_service_body on this thread, reports stopped (exit code 1 when a step failed),
// and logs "TaloUpdater service failed" when an error remains.
void service_main(ServiceHost& host, std::span<const std::string> args);

// What the control handler holds: a sending end of the shutdown signal, valid for as long as
// the handler is registered.
struct ServiceControlContext {
  ShutdownSender shutdown;
};

// Handles one control: Stop sends true and returns 0, Interrogate returns 0, every other code
// returns 120 (not implemented). `context` is a ServiceControlContext. Thread-safe.
std::uint32_t service_control_handler(std::uint32_t control, std::uint32_t event_type,
                                      void* event_data, void* context);

// Reads the configuration from the default path of `executable_path`, sets up logging and
// runs the watchdog loop over `watchdog` to its end. Fails only when the configuration
// cannot be read (or no log file can be opened); then nothing has been logged.
asio::awaitable<talo::Result<>> run_service_body(
    WatchdogPlatform& watchdog, std::optional<std::filesystem::path> executable_path,
    ShutdownReceiver shutdown);

}  // namespace talo_updater
