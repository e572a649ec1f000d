// What talo-updater uses of the system: the one record that `main` builds from the real
// system and tests build from fakes.
#pragma once

#include <asio/thread_pool.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/net/http_client.hpp"
#include "common/system/agent_pipe.hpp"
#include "common/system/service_manager.hpp"
#include "common/system/tool_runner.hpp"

namespace talo_updater {

// Builds an HTTP client whose blocking calls run on `blocking_pool`, which must outlive it
// (talo::system_http_client).
using HttpClientOnPool = std::function<talo::Result<std::unique_ptr<talo::HttpClient>>(
    const talo::HttpClientSettings& settings, asio::thread_pool& blocking_pool)>;

// The referenced objects must outlive every command that uses the record.
struct UpdaterPlatform {
  // The Service Control Manager: the agent service and the service TaloUpdater.
  talo::ServiceManager& services;
  // The agent pipe.
  talo::PipeConnector& pipes;
  // Runs sc, tasklist and taskkill.
  talo::ToolRunner& tools;
  // Measures and sleeps the waits of the watchdog loop and the update.
  talo::Clock& clock;
  // Builds the clients of the release sources and of the download.
  HttpClientOnPool http;
  // The base URL of the releases API (talo::releases_api_base).
  std::string releases_api;
  // The full path of the running executable, or the operating-system error.
  talo::Result<std::filesystem::path> executable_path;
  // Ends the process with the given code once the queued log lines are written (after a
  // self-update swap). The real one does not return; when a test's does, the loop returns.
  std::function<void(int)> exit_process;

  // Returns executable_path, or none when the system gave no path.
  std::optional<std::filesystem::path> known_executable_path() const {
    if (!executable_path) return std::nullopt;
    return *executable_path;
  }
};

}  // namespace talo_updater
