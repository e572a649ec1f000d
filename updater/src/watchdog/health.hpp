// Control of the agent's Windows service `TaloAgent` through the Service Control Manager:
// its state, start, stop, the waits for its states, and restart.
//
// No state lives between calls: each operation connects, opens the service, makes its one
// request and closes the service handle, then the manager handle, before it returns. The
// Service Control Manager calls block the calling thread; the waits give it back to the
// runtime while they sleep.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <string_view>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/system/service_manager.hpp"

namespace talo_updater {

inline constexpr std::string_view kAgentServiceName = "TaloAgent";

enum class AgentServiceState { Running, Stopped, Starting, Stopping, NotInstalled, Unknown };

// Returns the state's display text ("Running", "Starting...", "Not installed", ...).
std::string_view display_text(AgentServiceState state);

// Returns the agent's state; never fails. A failed connection or query gives Unknown with a
// warning; a service that cannot be opened gives NotInstalled without a log event.
AgentServiceState query_agent_service_state(talo::ServiceManager& scm);

// Requests the start of the agent service; does not wait for it to run.
[[nodiscard]] talo::Result<> start_agent_service(talo::ServiceManager& scm);

// Sends the stop control to the agent service; does not wait for it to stop.
[[nodiscard]] talo::Result<> stop_agent_service(talo::ServiceManager& scm);

// Polls every 2 seconds; returns true once the agent runs, false when `timeout_secs` has
// passed. A Running state found at the deadline still counts.
asio::awaitable<bool> wait_for_running(talo::ServiceManager& scm, talo::Clock& clock,
                                       std::uint64_t timeout_secs);

// Polls every second; returns true once the agent is stopped or absent, false when
// `timeout_secs` has passed.
asio::awaitable<bool> wait_for_stopped(talo::ServiceManager& scm, talo::Clock& clock,
                                       std::uint64_t timeout_secs);

// Stops a running or starting agent (a failed stop is only logged) and waits up to 15 seconds
// for it to stop, then starts it; returns the start's result.
asio::awaitable<talo::Result<>> restart_agent(talo::ServiceManager& scm, talo::Clock& clock);

}  // namespace talo_updater

// Writes the display text alone; width and alignment are not applied.
template <>
struct fmt::formatter<talo_updater::AgentServiceState> {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}') ++it;
    return it;
  }
  auto format(talo_updater::AgentServiceState state, fmt::format_context& ctx) const {
    std::string_view text = talo_updater::display_text(state);
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
