// The Service Control Manager, as the programs use it: connect, open or create a service,
// query, start, stop, describe and delete it. Handles close when their owners are destroyed.
//
// Failed system calls are reported as Error "IO error in winapi call" whose cause is the
// operating-system error ("<text> (os error <code>)").
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace talo {

// Access rights, as the Service Control Manager numbers them.
namespace scm_access {
inline constexpr std::uint32_t kManagerConnect = 0x0001;
inline constexpr std::uint32_t kManagerCreateService = 0x0002;
inline constexpr std::uint32_t kServiceChangeConfig = 0x0002;
inline constexpr std::uint32_t kServiceQueryStatus = 0x0004;
inline constexpr std::uint32_t kServiceStart = 0x0010;
inline constexpr std::uint32_t kServiceStop = 0x0020;
inline constexpr std::uint32_t kServicePauseContinue = 0x0040;
inline constexpr std::uint32_t kServiceDelete = 0x00010000;
}  // namespace scm_access

// Current states, as the Service Control Manager numbers them.
namespace scm_state {
inline constexpr std::uint32_t stopped = 1;
inline constexpr std::uint32_t start_pending = 2;
inline constexpr std::uint32_t stop_pending = 3;
inline constexpr std::uint32_t running = 4;
inline constexpr std::uint32_t continue_pending = 5;
inline constexpr std::uint32_t pause_pending = 6;
inline constexpr std::uint32_t paused = 7;
}  // namespace scm_state

// The status the Service Control Manager reports for a service.
struct ServiceStatus {
  std::uint32_t current_state = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t process_id = 0;
};

// What a new service is created with: an own-process service, error control normal.
struct NewService {
  std::string name;
  std::string display_name;
  std::string binary_path;  // the command line the service is started with (WTF-8)
  bool auto_start = true;
  std::uint32_t access = 0;  // rights asked for on the new service
};

// An open service handle.
class ScService {
 public:
  virtual ~ScService() = default;
  [[nodiscard]] virtual Result<ServiceStatus> query_status() = 0;
  // Starts the service with no service arguments; does not wait for it to run.
  [[nodiscard]] virtual Result<> start() = 0;
  // Sends the stop control; returns the status in the reply.
  [[nodiscard]] virtual Result<ServiceStatus> stop() = 0;
  [[nodiscard]] virtual Result<> set_description(std::string_view description) = 0;
  // Marks the service for deletion.
  [[nodiscard]] virtual Result<> remove() = 0;
};

// An open connection to the Service Control Manager of the local computer.
class ScManager {
 public:
  virtual ~ScManager() = default;
  [[nodiscard]] virtual Result<std::unique_ptr<ScService>> open_service(std::string_view name,
                                                                        std::uint32_t access) = 0;
  [[nodiscard]] virtual Result<std::unique_ptr<ScService>> create_service(
      const NewService& service) = 0;
};

// Connects to the Service Control Manager.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  [[nodiscard]] virtual Result<std::unique_ptr<ScManager>> connect(std::uint32_t access) = 0;
};

// A service opened through a connection of its own. The service is declared last, so that its
// handle closes before the manager's.
struct OpenedService {
  std::unique_ptr<ScManager> manager;
  std::unique_ptr<ScService> service;
};

// Connects with the connect right and opens the service `name` with `access`. A failed
// connection is returned as it is; a failed opening with `open_context` in front when one is
// given.
[[nodiscard]] Result<OpenedService> open_service(ServiceManager& services, std::string_view name,
                                                 std::uint32_t access,
                                                 std::string_view open_context = {});

}  // namespace talo
