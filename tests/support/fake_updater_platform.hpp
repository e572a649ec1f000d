// The updater's platform record over fakes: a scripted Service Control Manager, tools and
// HTTP, no agent pipe, and a record of the process exits asked for.
#pragma once

#include <asio/thread_pool.hpp>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "tests/support/fake_http_client.hpp"
#include "tests/support/fake_service_manager.hpp"
#include "tests/support/fake_tool_runner.hpp"
#include "tests/support/no_pipe_connector.hpp"
#include "updater/src/updater_platform.hpp"

namespace talo_test {

// The releases API base of the record.
inline constexpr std::string_view kFakeReleasesApi = "http://api.test";

class FakeUpdaterPlatform {
 public:
  FakeServiceManager services;
  NoPipeConnector pipes;
  FakeToolRunner tools;
  // Builds every client; the runtime's pool is not used.
  FakeHttp http;
  // The codes of the exits asked for, in order; the process goes on.
  std::vector<int> exits;

  // Returns the record over these fakes and `clock`, with the releases API at
  // kFakeReleasesApi and `executable` as the running executable. This object and `clock`
  // must outlive it.
  talo_updater::UpdaterPlatform platform(talo::Clock& clock, std::filesystem::path executable) {
    return talo_updater::UpdaterPlatform{
        .services = services,
        .pipes = pipes,
        .tools = tools,
        .clock = clock,
        .http = [this](const talo::HttpClientSettings& settings,
                       asio::thread_pool&) { return http.factory()(settings); },
        .releases_api = std::string(kFakeReleasesApi),
        .executable_path = std::move(executable),
        .exit_process = [this](int code) { exits.push_back(code); },
    };
  }
};

}  // namespace talo_test
