// Services and processes driven through the Windows tools sc, net and taskkill, judged by
// their exit codes and fixed words in their output.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/system/tool_runner.hpp"
#include "update-helper/src/helper_log.hpp"
#include "update-helper/src/helper_system.hpp"

namespace talo_helper {

inline constexpr std::uint32_t STOP_POLL_ROUNDS = 15;
inline constexpr std::uint64_t SERVICE_POLL_INTERVAL_SECS = 2;
// The second service that a restart after a roll-back starts.
inline constexpr const char* kUpdaterService = "TaloUpdater";

// Runs `program` (a bare tool name) with `args`, one argument each, with an empty standard
// input; returns its exit code and both captured streams, or the error of a tool that could
// not be started.
[[nodiscard]] talo::Result<talo::ToolOutput> run_tool(HelperSystem& system,
                                                      std::string_view program,
                                                      std::span<const std::string> args);

// Returns whether `stream`, decoded as UTF-8 with invalid sequences replaced, holds `word`
// (case-sensitive, anywhere).
bool stream_contains(std::string_view stream, std::string_view word);

// Starts `name` with `sc start`: succeeds on exit code 0, on "1056" in the standard error or
// "RUNNING" in the standard output; otherwise fails with "sc start failed: {out} {err}", or
// with "Failed to execute 'sc start'" over the error of a tool that could not be started.
[[nodiscard]] talo::Result<> sc_start_service(HelperSystem& system, const std::string& name);

// Stops `name` with `sc stop` (then `net stop` when sc refuses), waits up to 15 queries for
// "STOPPED" and, failing that, ends talo-agent.exe with taskkill. Logs each step; never fails.
void stop_service_with_fallback(HelperSystem& system, const std::string& name, HelperLog& log);

// Asks `name` once to stop, ignoring the outcome, and pauses 3 seconds.
void sc_stop_service_quick(HelperSystem& system, const std::string& name);

// Ends talo-agent.exe as stop_service_with_fallback does last ("  Service still running,
// trying taskkill...", taskkill, a pause of 3 seconds) when `sc query` does not show `name`
// STOPPED (a query that cannot be run included), so that a service that refused to stop no
// longer holds the files that a roll-back replaces. Never fails.
void end_agent_if_running(HelperSystem& system, const std::string& name, HelperLog& log);

// Starts `name`, then TaloUpdater, logging each outcome; never fails.
void restart_after_rollback(HelperSystem& system, const std::string& name, HelperLog& log);

}  // namespace talo_helper
