// Windows test support: the local servers of tests/support/http_test_server.py, started from a
// Wine test and ended again, and the one set per test process whose test authority is trusted
// inside the prefix (tests/fixtures/trust_ca.cpp).
//
// Under Wine, CreateProcessW runs a Unix program such as /usr/bin/python3 when given its path on
// drive Z:. Such a child gets no usable standard handles and no process handle, so the server
// reports its ports in a file and ends on the /shutdown route (or by itself after a while
// without requests). Needs TALO_PYTHON3, TALO_TEST_SUPPORT_DIR and TALO_TEST_WORK_DIR.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/system/command_line.hpp"
#include "common/system/system.hpp"
#include "common/win/text_win.hpp"
#include "tests/win/support/agent_service.hpp"

namespace talo_test {

// Returns the Windows view (drive Z:) of a Unix path.
inline std::filesystem::path from_unix(std::string_view unix_path) {
  std::string text = "Z:" + std::string(unix_path);
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  return std::filesystem::path(text);
}

// The running servers: their ports on 127.0.0.1 and their work directory, whose `served`
// folder the /served/ route answers from.
struct HttpTestServers {
  std::string work_unix;
  int http = 0;
  int https = 0;
  int https_untrusted = 0;
  int proxy = 0;
  std::filesystem::path ca_der;  // the trusted test authority's certificate

  // Starts the servers in a fresh work directory TALO_TEST_WORK_DIR/<name>-<process id> and
  // waits up to 60 s for their ports; fails with a text that says what went wrong.
  static std::expected<HttpTestServers, std::string> start(std::string_view name) {
    using namespace std::chrono_literals;
    HttpTestServers servers;
    servers.work_unix = std::string(TALO_TEST_WORK_DIR) + "/" + std::string(name) + "-" +
                        std::to_string(GetCurrentProcessId());
    std::error_code ec;
    std::filesystem::remove_all(servers.work_dir(), ec);
    std::filesystem::create_directories(servers.work_dir() / "served", ec);
    if (ec) return std::unexpected("cannot create " + servers.work_unix);

    std::wstring application = from_unix(TALO_PYTHON3).wstring();
    std::vector<std::string> args = {std::string(TALO_TEST_SUPPORT_DIR) + "/http_test_server.py",
                                     servers.work_unix};
    std::wstring command = talo::win::widen(talo::build_windows_command_line("python3", args));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(application.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &info)) {
      return std::unexpected("cannot start " + std::string(TALO_PYTHON3));
    }
    if (info.hProcess != nullptr) CloseHandle(info.hProcess);
    if (info.hThread != nullptr) CloseHandle(info.hThread);

    const auto ready = servers.work_dir() / "servers.json";
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!std::filesystem::exists(ready) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(100ms);
    }
    if (!std::filesystem::exists(ready)) {
      return std::unexpected("the test server did not start; see " + servers.work_unix +
                             "/server.log");
    }
    std::ifstream in(ready, std::ios::binary);
    auto ports = nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
    servers.http = ports["http"];
    servers.https = ports["https"];
    servers.https_untrusted = ports["https_untrusted"];
    servers.proxy = ports["proxy"];
    servers.ca_der = from_unix(ports["ca_der"].get<std::string>());
    return servers;
  }

  // Ends the servers and removes the work directory.
  void stop() const {
    using namespace std::chrono_literals;
    if (http != 0) {
      if (auto client = talo::system_blocking_http_client({.user_agent = "test", .timeout = 5s})) {
        (void)client->get(http_url("/shutdown"), {});
      }
    }
    std::error_code ec;
    std::filesystem::remove_all(work_dir(), ec);
  }

  std::filesystem::path work_dir() const { return from_unix(work_unix); }
  // Returns the path below `served` that /served/<relative> answers with.
  std::filesystem::path served(std::string_view relative) const {
    return work_dir() / "served" / std::filesystem::path(relative).make_preferred();
  }
  std::string http_url(std::string_view target) const {
    return "http://127.0.0.1:" + std::to_string(http) + std::string(target);
  }
  std::string https_url(std::string_view target) const {
    return "https://localhost:" + std::to_string(https) + std::string(target);
  }
};

namespace detail {
// Holds the shared servers; ends them and the trust in their authority after the last test.
class SharedHttpTestServers final : public ::testing::Environment {
 public:
  void TearDown() override {
    if (trusted) (void)trust("remove");
    if (servers) servers->stop();
    servers.reset();
    trusted = false;
  }
  talo::Result<talo::ToolOutput> trust(const std::string& action) const {
    std::vector<std::string> args = {action, servers->ca_der.string()};
    return talo::run_program(sibling_executable("trust_ca.exe"), args);
  }

  std::unique_ptr<HttpTestServers> servers;
  std::string error;
  bool started = false;
  bool trusted = false;
};
inline SharedHttpTestServers* const shared_http_test_servers_environment = [] {
  auto* environment = new SharedHttpTestServers;
  ::testing::AddGlobalTestEnvironment(environment);  // owns it
  return environment;
}();
}  // namespace detail

// Returns the servers of this test process with their test authority trusted in the prefix,
// started at the first call and ended after the last test; fails with what went wrong. Every
// suite that uses HTTPS takes this one set: Wine's certificate chain engine reads the trusted
// roots once per process, at the first certificate check, so an authority trusted later in
// the process is never seen.
inline std::expected<const HttpTestServers*, std::string> shared_http_test_servers() {
  auto& shared = *detail::shared_http_test_servers_environment;
  if (!shared.started) {
    shared.started = true;
    auto started = HttpTestServers::start("http-servers");
    if (!started) {
      shared.error = started.error();
    } else {
      shared.servers = std::make_unique<HttpTestServers>(std::move(*started));
      auto trusted = shared.trust("add");
      if (!trusted || trusted->exit_code != 0) {
        shared.error = "trust_ca add failed: " +
                       (trusted ? trusted->standard_error : talo::format_chain(trusted.error()));
      } else {
        shared.trusted = true;
      }
    }
  }
  if (!shared.error.empty()) return std::unexpected(shared.error);
  return shared.servers.get();
}

}  // namespace talo_test
