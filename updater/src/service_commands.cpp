/*
 * Carries out the service commands over a ServiceCommandPlatform. Each connects to the Service
 * Control Manager, opens or creates TaloUpdater with only the access right its step needs, and
 * makes one call. On success it prints a line through write_stdout; on failure it returns the
 * first error without printing anything. Install also runs sc.exe after creating the service and
 * setting its description, to set the recovery policy, and a failure there only prints a warning.
 * The status command prints one line per service, TaloUpdater then TaloAgent, turning the state
 * number into text through service_state_text.
 */
#include "updater/src/service_commands.hpp"

#include <fmt/format.h>

#include <array>
#include <string>
#include <vector>

#include "common/files/path_text.hpp"
#include "common/system/command_line.hpp"
#include "common/text/utf8.hpp"
#include "updater/src/service.hpp"
#include "updater/src/watchdog/health.hpp"

namespace talo_updater {
namespace {

namespace access = talo::scm_access;

// Connects with the connect right and opens TaloUpdater with `service_access`.
talo::Result<talo::OpenedService> open_updater_service(talo::ServiceManager& services,
                                                       std::uint32_t service_access) {
  return talo::open_service(services, kUpdaterServiceName, service_access);
}

// Best effort: every outcome prints a line and none is returned, so install still succeeds when
// sc.exe cannot be run or refuses. By sc.exe's conventions, reset= is in seconds and the action
// delays in milliseconds. The service restarts 5, 10 and 30 seconds after its first, second and
// third failures, and the failure count clears after 60 seconds without one.
void set_recovery_policy(ServiceCommandPlatform& platform) {
  const std::vector<std::string> args = {"failure",  std::string(kUpdaterServiceName),
                                         "reset=",   "60",
                                         "actions=", "restart/5000/restart/10000/restart/30000"};
  // A launch failure carries the runner's error, while a non-zero exit code carries sc.exe's
  // standard error decoded lossily as UTF-8.
  auto ran = platform.tools.run("sc", args);
  if (!ran) {
    platform.write_stderr(fmt::format("Warning: failed to run sc.exe: {}\n", ran.error()));
  } else if (ran->exit_code != 0) {
    platform.write_stderr(fmt::format("Warning: failed to set recovery policy: {}\n",
                                      talo::utf8_lossy(ran->standard_error)));
  } else {
    platform.write_stdout("Service recovery policy configured (auto-restart on failure)\n");
  }
}

}  // namespace

// Example: a path with a space, such as C:\Program Files\Talo\talo-updater.exe, comes out quoted
// and followed by " service". That trailing word is what the Service Control Manager passes on
// each start.
std::string updater_binary_path(const std::filesystem::path& executable) {
  return talo::quote_windows_arg(talo::encode_native(executable.native())) + " service";
}

talo::Result<> install_updater_service(ServiceCommandPlatform& platform) {
  {
    // The inner scope releases the manager and service handles before sc.exe runs. The executable
    // path is checked only after connecting, so a connection failure is reported first.
    auto manager = platform.services.connect(access::kManagerCreateService);
    if (!manager) return talo::fail(std::move(manager.error()));
    if (!platform.executable_path) return talo::fail(platform.executable_path.error());
    // The change-config right is the only right requested, and it is all that the description step
    // below uses.
    auto service = (*manager)->create_service(talo::NewService{
        .name = std::string(kUpdaterServiceName),
        .display_name = std::string(kUpdaterDisplayName),
        .binary_path = updater_binary_path(*platform.executable_path),
        .auto_start = true,
        .access = access::kServiceChangeConfig,
    });
    if (!service) return talo::fail(std::move(service.error()));
    // A description failure returns after the service was created, so the service stays installed
    // with neither description nor recovery policy.
    if (auto described = (*service)->set_description(kUpdaterDescription); !described) {
      return described;
    }
  }
  set_recovery_policy(platform);
  platform.write_stdout(fmt::format("Service '{}' installed successfully\n", kUpdaterServiceName));
  return {};
}

talo::Result<> uninstall_updater_service(ServiceCommandPlatform& platform) {
  // Uninstall, start and stop each open the service with just the right their one call needs:
  // delete, start or stop.
  auto opened = open_updater_service(platform.services, access::kServiceDelete);
  if (!opened) return talo::fail(std::move(opened.error()));
  if (auto removed = opened->service->remove(); !removed) return removed;
  platform.write_stdout(
      fmt::format("Service '{}' uninstalled successfully\n", kUpdaterServiceName));
  return {};
}

talo::Result<> start_updater_service(ServiceCommandPlatform& platform) {
  auto opened = open_updater_service(platform.services, access::kServiceStart);
  if (!opened) return talo::fail(std::move(opened.error()));
  if (auto started = opened->service->start(); !started) return started;
  platform.write_stdout(fmt::format("Service '{}' started\n", kUpdaterServiceName));
  return {};
}

talo::Result<> stop_updater_service(ServiceCommandPlatform& platform) {
  auto opened = open_updater_service(platform.services, access::kServiceStop);
  if (!opened) return talo::fail(std::move(opened.error()));
  if (auto stopped = opened->service->stop(); !stopped) return talo::fail(stopped.error());
  platform.write_stdout(fmt::format("Service '{}' stopped\n", kUpdaterServiceName));
  return {};
}

// The index is state - 1 because the states run from 1 (Stopped) to 7 (Paused); for example, 4
// gives "Running". The lower bound also keeps 0 from wrapping to a huge index. Any number outside
// 1 to 7 gives an empty view, which print_service_status reports as an invalid value.
std::string_view service_state_text(std::uint32_t state) {
  static constexpr std::array<std::string_view, 7> kTexts = {
      "Stopped", "Starting...", "Stopping...", "Running", "Resuming...", "Pausing...", "Paused"};
  if (state < 1 || state > kTexts.size()) return {};
  return kTexts[state - 1];
}

void print_service_status(talo::ScManager& manager, std::string_view name,
                          const std::function<void(std::string_view)>& write_stdout) {
  // Any failure to open, not only a missing service, is printed as "not installed".
  auto service = manager.open_service(name, access::kServiceQueryStatus);
  if (!service) {
    write_stdout(fmt::format("Service '{}': not installed\n", name));
    return;
  }
  auto status = (*service)->query_status();
  if (!status) {
    write_stdout(fmt::format("Service '{}': error querying status: {}\n", name, status.error()));
    return;
  }
  std::string_view text = service_state_text(status->current_state);
  if (text.empty()) {
    write_stdout(fmt::format("Service '{}': error querying status: invalid {} value\n", name,
                             "service status"));
    return;
  }
  write_stdout(fmt::format("Service '{}': {}\n", name, text));
}

// Both lines share one manager connection, and a failure on one service is printed without
// stopping the other.
talo::Result<> run_status_command(ServiceCommandPlatform& platform) {
  auto manager = platform.services.connect(access::kManagerConnect);
  if (!manager) return talo::fail(std::move(manager.error()));
  print_service_status(**manager, kUpdaterServiceName, platform.write_stdout);
  print_service_status(**manager, kAgentServiceName, platform.write_stdout);
  return {};
}

}  // namespace talo_updater
