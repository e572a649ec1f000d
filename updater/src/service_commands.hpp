// The commands that manage the updater's own service TaloUpdater: install, uninstall, start,
// stop, and the status of both services. Each is a short blocking sequence of Service
// Control Manager calls that prints its lines; every handle it opens is closed before it
// returns.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "common/error.hpp"
#include "common/system/service_manager.hpp"
#include "common/system/tool_runner.hpp"

namespace talo_updater {

inline constexpr std::string_view kUpdaterDisplayName = "Talo Zyr Updater";
inline constexpr std::string_view kUpdaterDescription =
    "Talo Zyr watchdog and auto-updater \u2014 monitors TaloAgent and applies updates";

// What the commands use of the process and the system.
struct ServiceCommandPlatform {
  talo::ServiceManager& services;
  talo::ToolRunner& tools;
  // The full path of the running executable, or the operating-system error.
  const talo::Result<std::filesystem::path>& executable_path;
  std::function<void(std::string_view)> write_stdout;
  std::function<void(std::string_view)> write_stderr;
};

// Returns the service's binary path: the executable's path, quoted by the Windows command-line
// rules when it must be, then " service". The path keeps every unit of the system's text
// (WTF-8: UTF-8 for a Unicode path).
std::string updater_binary_path(const std::filesystem::path& executable);

// Creates the auto-start service TaloUpdater for the running executable, sets its
// description and, best effort, its recovery policy through `sc failure`.
[[nodiscard]] talo::Result<> install_updater_service(ServiceCommandPlatform& platform);
// Deletes the service; a running service is only marked for deletion.
[[nodiscard]] talo::Result<> uninstall_updater_service(ServiceCommandPlatform& platform);
// Starts the service with no arguments; does not wait for it to run.
[[nodiscard]] talo::Result<> start_updater_service(ServiceCommandPlatform& platform);
// Sends the stop control; does not wait for the service to stop.
[[nodiscard]] talo::Result<> stop_updater_service(ServiceCommandPlatform& platform);

// Returns the status command's text for a Service Control Manager state (1 to 7), or an
// empty view for any other number.
std::string_view service_state_text(std::uint32_t state);

// Prints "Service '<name>': <state>" (or "not installed", or the query's error) for one
// service; never fails.
void print_service_status(talo::ScManager& manager, std::string_view name,
                          const std::function<void(std::string_view)>& write_stdout);

// Prints the lines of TaloUpdater and TaloAgent; fails only when the Service Control Manager
// cannot be reached, before anything is printed.
[[nodiscard]] talo::Result<> run_status_command(ServiceCommandPlatform& platform);

}  // namespace talo_updater
