// The agent service control against the real Service Control Manager, with the agent fixture
// installed as TaloAgent. Real time, short time-outs only.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/system/service_manager.hpp"
#include "common/system/system.hpp"
#include "tests/support/run_task.hpp"
#include "tests/win/support/agent_service.hpp"
#include "updater/src/watchdog/health.hpp"

namespace talo_updater {
namespace {

using namespace std::chrono_literals;
using talo_test::InstalledAgent;
using talo_test::run_task;

// The tests pass these system objects to the health functions, so every call goes to the real
// Service Control Manager and waits in real time.
talo::ServiceManager& scm() { return talo::system_service_manager(); }
talo::Clock& clock() { return talo::system_clock(); }

// Starts the installed agent and waits until it runs.
void start_and_await_running(const InstalledAgent& agent) {
  ASSERT_TRUE(agent.installed());
  // The helper answers 0 when the start request is accepted; any other value fails the test. The
  // next line then waits until the SCM reports the service running.
  ASSERT_EQ(talo_test::start_service(agent.name()), 0u);
  ASSERT_TRUE(talo_test::await_service_state(agent.name(), SERVICE_RUNNING));
}

// Renders a result for assertion messages: "ok" on success, otherwise the error's whole chain.
// This keeps the streamed text from calling error() on a success.
std::string chain(const talo::Result<>& r) { return r ? "ok" : talo::format_chain(r.error()); }

TEST(HealthWin, MissingServiceReadsNotInstalledAndCannotBeStartedOrStopped) {
  // TaloAgent has to be absent for this test, so the assertion stops the test if a leftover
  // service cannot be removed.
  ASSERT_TRUE(talo_test::remove_service("TaloAgent"));
  EXPECT_EQ(query_agent_service_state(scm()), AgentServiceState::NotInstalled);

  auto started = start_agent_service(scm());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "Failed to open TaloAgent service for start");
  auto stopped = stop_agent_service(scm());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "Failed to open TaloAgent service for stop");
  // Both failures have the same shape: three links, with the generic winapi IO error in the
  // middle. The Win32 code is carried up to the outer error.
  for (const auto& r : {started, stopped}) {
    ASSERT_EQ(r.error().chain().size(), 3u) << chain(r);
    EXPECT_EQ(r.error().chain()[1], "IO error in winapi call");
    EXPECT_EQ(r.error().os_code(), ERROR_SERVICE_DOES_NOT_EXIST) << chain(r);
  }

  // Absent counts as stopped at once; a wait for running only ends at its time-out.
  auto t0 = std::chrono::steady_clock::now();
  // The third argument is a time-out in seconds. A 30-second wait that returns within 5 s shows
  // that an absent service counts as stopped at once.
  EXPECT_TRUE(run_task(wait_for_stopped(scm(), clock(), 30)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // A zero time-out ends the wait for running at once with false, because an absent service never
  // runs.
  EXPECT_FALSE(run_task(wait_for_running(scm(), clock(), 0)));
}

TEST(HealthWin, InstalledServiceReadsStoppedAndRunning) {
  InstalledAgent agent;
  ASSERT_TRUE(agent.installed());
  EXPECT_EQ(query_agent_service_state(scm()), AgentServiceState::Stopped);
  // The agent already reads Stopped, so even a zero time-out is enough for this wait to succeed.
  EXPECT_TRUE(run_task(wait_for_stopped(scm(), clock(), 0)));

  ASSERT_TRUE(start_agent_service(scm()));
  EXPECT_TRUE(run_task(wait_for_running(scm(), clock(), 10)));
  EXPECT_EQ(query_agent_service_state(scm()), AgentServiceState::Running);

  ASSERT_TRUE(stop_agent_service(scm()));
  EXPECT_TRUE(run_task(wait_for_stopped(scm(), clock(), 10)));
  EXPECT_EQ(query_agent_service_state(scm()), AgentServiceState::Stopped);
}

TEST(HealthWin, PendingStartReadsStartingUntilRunning) {
  // The start delay keeps the agent pending long enough for the query right after the start
  // request to read Starting.
  InstalledAgent agent("--start-delay=1500");
  ASSERT_TRUE(agent.installed());
  ASSERT_TRUE(start_agent_service(scm()));
  EXPECT_EQ(query_agent_service_state(scm()), AgentServiceState::Starting);
  // A wait without time-out ends before the agent runs; a longer one sees it run.
  EXPECT_FALSE(run_task(wait_for_running(scm(), clock(), 0)));
  EXPECT_TRUE(run_task(wait_for_running(scm(), clock(), 10)));
  EXPECT_EQ(query_agent_service_state(scm()), AgentServiceState::Running);
}

TEST(HealthWin, PendingStopReadsStoppingUntilStopped) {
  // The stop delay keeps the agent stop-pending, so the query after the stop request reads
  // Stopping and a zero-time-out wait fails.
  InstalledAgent agent("--stop-delay=1500");
  start_and_await_running(agent);
  ASSERT_TRUE(stop_agent_service(scm()));
  EXPECT_EQ(query_agent_service_state(scm()), AgentServiceState::Stopping);
  EXPECT_FALSE(run_task(wait_for_stopped(scm(), clock(), 0)));
  EXPECT_TRUE(run_task(wait_for_stopped(scm(), clock(), 10)));
}

TEST(HealthWin, PausedServiceReadsUnknownAndEndsNoWait) {
  InstalledAgent agent("--pausable");
  start_and_await_running(agent);
  // The pause control needs the agent's pausable option. As with start_service, 0 means the
  // control was accepted.
  ASSERT_EQ(talo_test::control_service(agent.name(), SERVICE_CONTROL_PAUSE), 0u);
  ASSERT_TRUE(talo_test::await_service_state(agent.name(), SERVICE_PAUSED));
  // A paused service reads Unknown. Neither wait succeeds within its 1-second time-out, because
  // Unknown is neither running nor stopped.
  EXPECT_EQ(query_agent_service_state(scm()), AgentServiceState::Unknown);
  EXPECT_FALSE(run_task(wait_for_running(scm(), clock(), 1)));
  EXPECT_FALSE(run_task(wait_for_stopped(scm(), clock(), 1)));
}

TEST(HealthWin, StartingARunningServiceFails) {
  InstalledAgent agent;
  start_and_await_running(agent);
  auto r = start_agent_service(scm());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to start TaloAgent service");
  EXPECT_EQ(r.error().chain()[1], "IO error in winapi call") << chain(r);
  // The SCM's own code comes through as the error's os_code, beneath the message that gives the
  // context.
  EXPECT_EQ(r.error().os_code(), ERROR_SERVICE_ALREADY_RUNNING) << chain(r);
}

TEST(HealthWin, StoppingAStoppedServiceFails) {
  InstalledAgent agent;
  ASSERT_TRUE(agent.installed());
  auto r = stop_agent_service(scm());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to stop TaloAgent service");
  EXPECT_EQ(r.error().chain()[1], "IO error in winapi call") << chain(r);
  EXPECT_EQ(r.error().os_code(), ERROR_SERVICE_NOT_ACTIVE) << chain(r);
}

TEST(HealthWin, WaitForRunningTimesOutOnAnAgentThatFailsToStart) {
  // The agent is told to fail its start, so it never reaches running.
  InstalledAgent agent("--fail-start=1066");
  ASSERT_TRUE(agent.installed());
  (void)start_agent_service(scm());  // whether the request itself succeeds is the SCM's affair
  auto t0 = std::chrono::steady_clock::now();
  // The wait ends only at its time-out, which the elapsed time of at least 2 s confirms.
  // Afterwards the failed service reads Stopped.
  EXPECT_FALSE(run_task(wait_for_running(scm(), clock(), 2)));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(query_agent_service_state(scm()), AgentServiceState::Stopped);
}

TEST(HealthWin, RestartBringsARunningAgentBack) {
  InstalledAgent agent;
  start_and_await_running(agent);
  // A different process id after the restart shows that a new process runs, not the old one left
  // in place.
  auto before = talo_test::service_process_id(agent.name());
  auto r = run_task(restart_agent(scm(), clock()));
  ASSERT_TRUE(r) << chain(r);
  EXPECT_TRUE(run_task(wait_for_running(scm(), clock(), 10)));
  EXPECT_NE(talo_test::service_process_id(agent.name()), before);
}

// The Win32 service manager itself, on a service of its own making.
TEST(ServiceManagerWin, CreatesDescribesControlsAndRemovesAService) {
  namespace access = talo::scm_access;
  // A name of its own keeps this test off TaloAgent. Any service of that name is removed first so
  // the create can succeed.
  const std::string name = "TaloHealthProbe";
  ASSERT_TRUE(talo_test::remove_service(name));
  // The path is quoted so that the SCM reads it as one program even if it contains spaces. The
  // option after it is passed to the agent.
  const std::string binary_path =
      "\"" + talo_test::sibling_executable("talo-agent.exe").string() + "\" --stop-delay=10";

  auto manager = scm().connect(access::kManagerConnect | access::kManagerCreateService);
  ASSERT_TRUE(manager) << talo::format_chain(manager.error());
  {
    // Each access right requested here is used below: change-config for the description, query,
    // start, stop and delete.
    auto created = (*manager)->create_service(
        {.name = name,
         .display_name = "Talo Health Probe",
         .binary_path = binary_path,
         .auto_start = false,
         .access = access::kServiceChangeConfig | access::kServiceQueryStatus |
                   access::kServiceStart | access::kServiceStop | access::kServiceDelete});
    ASSERT_TRUE(created) << talo::format_chain(created.error());
    auto& service = **created;
    ASSERT_TRUE(service.set_description("Probe for the service manager test"));

    // The configuration is read back through the test support, not through the service object, so
    // the check does not depend on the code under test. auto_start false gives demand start.
    auto config = talo_test::service_config(name);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->service_type, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
    EXPECT_EQ(config->start_type, static_cast<DWORD>(SERVICE_DEMAND_START));
    EXPECT_EQ(config->error_control, static_cast<DWORD>(SERVICE_ERROR_NORMAL));
    EXPECT_EQ(config->binary_path, binary_path);
    EXPECT_EQ(config->display_name, "Talo Health Probe");
    EXPECT_EQ(config->description, "Probe for the service manager test");

    auto status = service.query_status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->current_state, talo::scm_state::stopped);

    ASSERT_TRUE(service.start());
    ASSERT_TRUE(talo_test::await_service_state(name, SERVICE_RUNNING));
    status = service.query_status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->current_state, talo::scm_state::running);
    EXPECT_NE(status->process_id, 0u);

    auto reply = service.stop();
    ASSERT_TRUE(reply) << talo::format_chain(reply.error());
    // The stop reply carries the status at the time of the control, which may still be pending.
    EXPECT_TRUE(reply->current_state == talo::scm_state::stop_pending ||
                reply->current_state == talo::scm_state::stopped)
        << reply->current_state;
    ASSERT_TRUE(talo_test::await_service_state(name, SERVICE_STOPPED));

    // A second service of the same name is refused with the system's error.
    auto again = (*manager)->create_service({.name = name, .binary_path = binary_path});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "IO error in winapi call");
    EXPECT_EQ(again.error().os_code(), ERROR_SERVICE_EXISTS);

    // Windows only marks the service for deletion here. It goes once every handle is closed, which
    // is why the block ends before the wait below.
    ASSERT_TRUE(service.remove());
  }
  // A null state means the service no longer exists.
  EXPECT_TRUE(talo_test::await_service_state(name, std::nullopt));
  auto gone = (*manager)->open_service(name, access::kServiceQueryStatus);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().os_code(), ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST(ServiceManagerWin, RightsNotAskedForAreRefused) {
  InstalledAgent agent;
  ASSERT_TRUE(agent.installed());
  // Only connect and query-status rights are requested, so the start below is refused with
  // ERROR_ACCESS_DENIED and the service stays stopped.
  auto manager = scm().connect(talo::scm_access::kManagerConnect);
  ASSERT_TRUE(manager);
  auto service = (*manager)->open_service("TaloAgent", talo::scm_access::kServiceQueryStatus);
  ASSERT_TRUE(service);
  auto started = (*service)->start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().os_code(), ERROR_ACCESS_DENIED) << talo::format_chain(started.error());
  EXPECT_EQ(talo_test::service_state("TaloAgent"), SERVICE_STOPPED);
}

}  // namespace
}  // namespace talo_updater
