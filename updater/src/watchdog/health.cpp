/*
 * Reads and drives the agent service through talo::ServiceManager. It offers a state query that
 * turns every failure into NotInstalled or Unknown, start and stop requests that return errors,
 * polling waits for running and stopped, and a restart built from these. Raw service states are
 * checked against the known range and mapped to AgentServiceState, and known states with no
 * counterpart become Unknown. The waits and the restart take the clock, so that every sleep goes
 * through it.
 */
#include "updater/src/watchdog/health.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>

#include "common/log.hpp"

namespace talo_updater {
namespace {

namespace log = talo::log;
namespace access = talo::scm_access;
namespace scm_state = talo::scm_state;

constexpr std::string_view kTarget = "talo_updater::health";
constexpr std::uint64_t kRestartStopTimeoutSecs = 15;

// Accepts only values from scm_state::stopped through scm_state::paused, so it relies on those
// constants forming one contiguous range. Anything else is reported through invalid_state_error.
bool is_known_state(std::uint32_t state) {
  return state >= scm_state::stopped && state <= scm_state::paused;
}

talo::Error invalid_state_error(std::uint32_t state) {
  return talo::Error(fmt::format("Invalid service state: {}", state));
}

AgentServiceState map_state(std::uint32_t state) {
  // Known states other than the four listed, such as scm_state::paused, map to Unknown.
  switch (state) {
    case scm_state::stopped:
      return AgentServiceState::Stopped;
    case scm_state::start_pending:
      return AgentServiceState::Starting;
    case scm_state::stop_pending:
      return AgentServiceState::Stopping;
    case scm_state::running:
      return AgentServiceState::Running;
    default:
      return AgentServiceState::Unknown;
  }
}

// A state that a wait polls for: the states that end it, how often the state is asked, and the
// events that end it.
struct StateWait {
  // Called with each polled state; true ends the wait with success.
  bool (*reached)(AgentServiceState state);
  std::chrono::seconds interval;
  std::string_view reached_event;  // DEBUG
  std::string_view timeout_event;  // WARN
};

constexpr StateWait kRunningWait{
    .reached = [](AgentServiceState state) { return state == AgentServiceState::Running; },
    .interval = std::chrono::seconds(2),
    .reached_event = "TaloAgent is now running",
    .timeout_event = "Timeout waiting for TaloAgent to start",
};

constexpr StateWait kStoppedWait{
    .reached =
        [](AgentServiceState state) {
          // An uninstalled service counts as stopped, since nothing is left running.
          return state == AgentServiceState::Stopped || state == AgentServiceState::NotInstalled;
        },
    .interval = std::chrono::seconds(1),
    .reached_event = "TaloAgent is now stopped",
    .timeout_event = "Timeout waiting for TaloAgent to stop",
};

// Polls the agent's state every `wait.interval`; returns true once it is one that ends the
// wait, false when `timeout_secs` has passed. A state found at the deadline still counts.
asio::awaitable<bool> wait_for_state(talo::ServiceManager& scm, talo::Clock& clock,
                                     std::uint64_t timeout_secs, StateWait wait) {
  const auto deadline = clock.now() + talo::saturating_seconds(timeout_secs);
  for (;;) {
    // The state is checked before the deadline, so a zero timeout still makes one query. With a
    // 5-second timeout and the 2-second interval, the queries fall at about 0, 2, 4 and 6 seconds,
    // and the last can still succeed.
    if (wait.reached(query_agent_service_state(scm))) {
      log::debug(kTarget, wait.reached_event);
      co_return true;
    }
    if (clock.now() >= deadline) {
      log::warn(kTarget, wait.timeout_event);
      co_return false;
    }
    co_await clock.sleep(wait.interval);
  }
}

}  // namespace

std::string_view display_text(AgentServiceState state) {
  switch (state) {
    case AgentServiceState::Running:
      return "Running";
    case AgentServiceState::Stopped:
      return "Stopped";
    case AgentServiceState::Starting:
      return "Starting...";
    case AgentServiceState::Stopping:
      return "Stopping...";
    case AgentServiceState::NotInstalled:
      return "Not installed";
    case AgentServiceState::Unknown:
      return "Unknown";
  }
  // Reached only for a value outside the enumerators, which the switch does not cover.
  return "Unknown";
}

AgentServiceState query_agent_service_state(talo::ServiceManager& scm) {
  auto manager = scm.connect(access::kManagerConnect);
  if (!manager) {
    log::warn(kTarget, "Failed to connect to Service Control Manager",
              {log::plain("error", manager.error())});
    return AgentServiceState::Unknown;
  }
  auto service = (*manager)->open_service(kAgentServiceName, access::kServiceQueryStatus);
  // Any failure to open the service, whatever its error, is taken as NotInstalled, and that error
  // is dropped.
  if (!service) return AgentServiceState::NotInstalled;
  auto status = (*service)->query_status();
  // A failed query and an out-of-range state both end in the same warning and Unknown.
  std::optional<talo::Error> failure;
  if (!status) {
    failure = std::move(status.error());
  } else if (!is_known_state(status->current_state)) {
    failure = invalid_state_error(status->current_state);
  }
  if (failure) {
    log::warn(kTarget, "Failed to query agent service status", {log::plain("error", *failure)});
    return AgentServiceState::Unknown;
  }
  return map_state(status->current_state);
}

talo::Result<> start_agent_service(talo::ServiceManager& scm) {
  log::info(kTarget, "Starting TaloAgent service");
  auto opened = talo::open_service(scm, kAgentServiceName, access::kServiceStart,
                                   "Failed to open TaloAgent service for start");
  if (!opened) return talo::fail(std::move(opened.error()));
  auto started = opened->service->start();
  if (!started) {
    return talo::fail(std::move(started.error()).context("Failed to start TaloAgent service"));
  }
  log::info(kTarget, "TaloAgent service start requested");
  return {};
}

talo::Result<> stop_agent_service(talo::ServiceManager& scm) {
  log::info(kTarget, "Stopping TaloAgent service");
  auto opened = talo::open_service(scm, kAgentServiceName, access::kServiceStop,
                                   "Failed to open TaloAgent service for stop");
  if (!opened) return talo::fail(std::move(opened.error()));
  auto reply = opened->service->stop();
  if (!reply) {
    return talo::fail(std::move(reply.error()).context("Failed to stop TaloAgent service"));
  }
  // A stop call that succeeds but whose reply reports a state outside the known range is still
  // treated as a failure.
  if (!is_known_state(reply->current_state)) {
    return talo::fail(
        invalid_state_error(reply->current_state).context("Failed to stop TaloAgent service"));
  }
  log::info(kTarget, "TaloAgent service stop requested");
  return {};
}

asio::awaitable<bool> wait_for_running(talo::ServiceManager& scm, talo::Clock& clock,
                                       std::uint64_t timeout_secs) {
  return wait_for_state(scm, clock, timeout_secs, kRunningWait);
}

asio::awaitable<bool> wait_for_stopped(talo::ServiceManager& scm, talo::Clock& clock,
                                       std::uint64_t timeout_secs) {
  return wait_for_state(scm, clock, timeout_secs, kStoppedWait);
}

asio::awaitable<talo::Result<>> restart_agent(talo::ServiceManager& scm, talo::Clock& clock) {
  log::info(kTarget, "Restarting TaloAgent service");
  AgentServiceState state = query_agent_service_state(scm);
  // Only a running or starting agent is stopped first. A Stopping, Stopped, NotInstalled or
  // Unknown state goes straight to the start request.
  if (state == AgentServiceState::Running || state == AgentServiceState::Starting) {
    if (auto stopped = stop_agent_service(scm); !stopped) {
      log::warn(kTarget, "Failed to stop agent (may already be stopped)",
                {log::plain("error", stopped.error())});
    }
    // The wait's result is not checked, so after 15 seconds the start is requested whether or not
    // the agent has stopped.
    co_await wait_for_stopped(scm, clock, kRestartStopTimeoutSecs);
  }
  co_return start_agent_service(scm);
}

}  // namespace talo_updater
