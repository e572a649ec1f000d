// The real system behind the platform interfaces. Only the program entries (and the tests
// that run against the real system) include this header; everything else takes the
// interfaces as parameters. Except for the clock, these exist in Windows builds only.
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/net/http_client.hpp"
#include "common/system/agent_pipe.hpp"
#include "common/system/console_control.hpp"
#include "common/system/service_manager.hpp"
#include "common/system/service_runtime.hpp"
#include "common/system/tool_runner.hpp"

namespace talo {

// Returns the real clock: std::chrono::steady_clock and Asio timers on the awaiting
// coroutine's executor.
Clock& system_clock();

// Returns the system's Service Control Manager.
ServiceManager& system_service_manager();

// Returns the runner of the system's tools. A bare name is resolved in the system directory
// (e.g. C:\Windows\system32\sc.exe), never through the current directory or PATH, so that a
// planted program of that name is not run.
ToolRunner& system_tool_runner();

// Runs the program at `program` (a full path) as the tool runner runs a tool. The arguments
// are UTF-8; in their WTF-8 form (common/text/utf8.hpp) they may carry unpaired surrogates.
[[nodiscard]] Result<ToolOutput> run_program(const std::filesystem::path& program,
                                             std::span<const std::string> args);

// Returns the system's named pipes.
PipeConnector& system_pipe_connector();

// Returns the system's service runtime.
ServiceRuntime& system_service_runtime();

// Returns the system's console control events.
ConsoleControl& system_console_control();

// Returns the system's HTTP client: WinHTTP, certificates checked against the Windows
// certificate store, proxies read from the process environment now. Blocking calls run on
// `blocking_pool`, which must outlive the client. Fails when WinHTTP cannot be started.
[[nodiscard]] Result<std::unique_ptr<HttpClient>> system_http_client(
    const HttpClientSettings& settings, asio::thread_pool& blocking_pool);

// Returns a blocking client over system_http_client.
[[nodiscard]] Result<BlockingHttpClient> system_blocking_http_client(HttpClientSettings settings);

}  // namespace talo
