/*
 * Drives Windows services through the sc, net and taskkill tools, all run via system.tools. Each
 * tool's outcome is judged from its exit code and from fixed words in its output, decoded as lossy
 * UTF-8. Stopping escalates from sc stop to net stop. It then polls sc query and finally ends the
 * agent with taskkill. Every pause goes through system.sleep, so the caller's HelperSystem decides
 * how waits pass.
 */
#include "update-helper/src/service_tools.hpp"

#include <fmt/format.h>

#include <vector>

#include "common/text/unicode_text.hpp"
#include "common/text/utf8.hpp"

namespace talo_helper {
namespace {

using std::chrono::seconds;

// Returns `stream` decoded for a message, without its surrounding white space.
std::string quoted_stream(std::string_view stream) {
  // Decoding comes before trimming, so invalid bytes show up as replacement characters in the
  // message instead of failing it.
  return std::string(talo::trim_white_space(talo::utf8_lossy(stream)));
}

talo::Result<talo::ToolOutput> sc(HelperSystem& system, const char* verb, const std::string& name) {
  // The verb and the service name go as two separate arguments, so a name containing spaces is
  // never split.
  const std::vector<std::string> args{verb, name};
  return run_tool(system, "sc", args);
}

bool shows_stopped(HelperSystem& system, const std::string& name) {
  auto query = sc(system, "query", name);
  // A query that cannot be run counts as not stopped, which leads callers towards taskkill.
  return query && stream_contains(query->standard_output, "STOPPED");
}

// Ends every talo-agent.exe, whatever service is being stopped, and pauses 3 seconds.
void kill_agent(HelperSystem& system, HelperLog& log) {
  log_line(log, "  Service still running, trying taskkill...");
  // /im matches by image name, so every talo-agent.exe process is ended, not just the one
  // belonging to the service.
  const std::vector<std::string> kill{"/f", "/im", "talo-agent.exe"};
  (void)run_tool(system, "taskkill", kill);
  system.sleep(seconds(3));
}

}  // namespace

talo::Result<talo::ToolOutput> run_tool(HelperSystem& system, std::string_view program,
                                        std::span<const std::string> args) {
  return system.tools.run(program, args);
}

bool stream_contains(std::string_view stream, std::string_view word) {
  return talo::utf8_lossy(stream).find(word) != std::string::npos;
}

talo::Result<> sc_start_service(HelperSystem& system, const std::string& name) {
  auto out = sc(system, "start", name);
  if (!out) return talo::fail(std::move(out.error()).context("Failed to execute 'sc start'"));
  if (out->exit_code == 0) return {};
  // A non-zero exit still counts as success when stderr contains "1056" or stdout contains
  // "RUNNING".
  if (stream_contains(out->standard_error, "1056") ||
      stream_contains(out->standard_output, "RUNNING")) {
    return {};
  }
  return talo::fail(fmt::format("sc start failed: {} {}", quoted_stream(out->standard_output),
                                quoted_stream(out->standard_error)));
}

void stop_service_with_fallback(HelperSystem& system, const std::string& name, HelperLog& log) {
  log_line(log, fmt::format("  Trying 'sc stop {}'...", name));
  auto stopped = sc(system, "stop", name);
  // Even when sc itself could not be run, the method still goes on to poll and, if needed, to
  // taskkill.
  if (!stopped) {
    log_line(log, fmt::format("  sc stop error: {}", stopped.error()));
  } else if (stopped->exit_code == 0) {
    log_line(log, "  sc stop succeeded");
  } else if (stream_contains(stopped->standard_error, "1062") ||
             stream_contains(stopped->standard_output, "STOPPED")) {
    // This is the only path that returns without polling.
    log_line(log, "  Service already stopped");
    return;
  } else {
    log_line(log, fmt::format("  sc stop returned non-zero: {}",
                              quoted_stream(stopped->standard_error)));
    log_line(log, fmt::format("  Trying 'net stop {}'...", name));
    // The exit status of net stop is ignored; the polling below decides the outcome.
    const std::vector<std::string> args{"stop", name};
    (void)run_tool(system, "net", args);
  }

  log_line(log, "  Waiting for service to stop...");
  // The wait is at most 15 × 2 = 30 seconds; a stop seen in round 3, for example, logs "after 6s".
  for (std::uint32_t round = 1; round <= STOP_POLL_ROUNDS; ++round) {
    system.sleep(seconds(SERVICE_POLL_INTERVAL_SECS));
    if (shows_stopped(system, name)) {
      log_line(log, fmt::format("  Service stopped after {}s", round * SERVICE_POLL_INTERVAL_SECS));
      return;
    }
  }
  kill_agent(system, log);
}

void sc_stop_service_quick(HelperSystem& system, const std::string& name) {
  (void)sc(system, "stop", name);
  system.sleep(seconds(3));
}

void end_agent_if_running(HelperSystem& system, const std::string& name, HelperLog& log) {
  if (!shows_stopped(system, name)) kill_agent(system, log);
}

void restart_after_rollback(HelperSystem& system, const std::string& name, HelperLog& log) {
  // The second service is started even when the first fails, because each failure is only logged.
  for (const std::string& service : {name, std::string(kUpdaterService)}) {
    auto started = sc_start_service(system, service);
    if (started) {
      log_line(log, fmt::format("  Post-rollback: sc start {} succeeded", service));
    } else {
      log_line(log,
               fmt::format("  Post-rollback: sc start {} failed: {:#}", service, started.error()));
    }
  }
}

}  // namespace talo_helper
