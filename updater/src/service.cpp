/*
 * Runs the updater under the service manager. run_service_dispatcher hands over service_main,
 * which registers service_control_handler and reports running. It then drives run_service_body on
 * a new Runtime, reports stopped with exit code 0 or 1 and logs the error it carries. A stop
 * control reaches the body through the shutdown pair made at the start of service_main.
 */
#include "updater/src/service.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "common/log.hpp"
#include "common/system/service_manager.hpp"
#include "updater/src/config/config.hpp"
#include "updater/src/logging/logging.hpp"
#include "updater/src/runtime.hpp"
#include "updater/src/update/updater_steps.hpp"

namespace talo_updater {
namespace {

namespace log = talo::log;
namespace control = talo::service_control;

constexpr std::string_view kTarget = "talo_updater::service";

// Reports running, then drives the body on a new runtime with the steps built on it; returns
// the outcome of the three steps and hands the runtime out, so that it is released after the
// final report. The steps live until the body has ended.
talo::Result<> run_reported(ServiceHost& host, talo::ServiceStatusReporter& reporter,
                            ShutdownReceiver shutdown, std::unique_ptr<Runtime>& runtime) {
  // Running is reported before the runtime exists, so a failure to create the runtime still ends
  // with the caller's stopped report.
  if (auto reported = reporter.set_status(running_status()); !reported) return reported;
  auto created = Runtime::create();
  if (!created) return talo::fail(std::move(created.error()));
  runtime = std::move(*created);
  // `steps` is destroyed when this function returns. That happens after block_on has finished the
  // body that uses it through `watchdog`, and before the caller drops the runtime.
  const std::unique_ptr<WatchdogSteps> steps = make_updater_steps(host.platform, *runtime);
  WatchdogPlatform watchdog = watchdog_platform(host.platform, *steps);
  return runtime->block_on(
      run_service_body(watchdog, host.platform.known_executable_path(), std::move(shutdown)));
}

}  // namespace

talo::ServiceStatusReport running_status() {
  return {.service_type = control::win32_own_process,
          .current_state = talo::scm_state::running,
          .controls_accepted = control::accept_stop};
}

talo::ServiceStatusReport stopped_status(std::uint32_t win32_exit_code) {
  return {.service_type = control::win32_own_process,
          .current_state = talo::scm_state::stopped,
          .win32_exit_code = win32_exit_code};
}

talo::Result<> run_service_dispatcher(ServiceHost& host) {
  return host.runtime.run_dispatcher(
      kUpdaterServiceName,
      [&host](std::span<const std::string> args) { service_main(host, args); });
}

void service_main(ServiceHost& host, std::span<const std::string>) {
  auto [sender, receiver] = ShutdownSignal::create();
  // The handler lambda holds a copy, so the shutdown sender lives as long as the registered
  // handler.
  auto context = std::make_shared<ServiceControlContext>(std::move(sender));
  auto reporter = host.runtime.register_control_handler(
      kUpdaterServiceName, [context](std::uint32_t code, std::uint32_t event, void* data) {
        return service_control_handler(code, event, data, context.get());
      });

  std::optional<talo::Error> carried;
  // Without a reporter no status can be sent, so the error is only logged.
  if (!reporter) {
    carried = std::move(reporter.error());
  } else {
    std::unique_ptr<Runtime> runtime;
    talo::Result<> outcome = run_reported(host, **reporter, std::move(receiver), runtime);
    // When the stopped report fails, its error is logged in place of the body's.
    auto stopped = (*reporter)->set_status(stopped_status(outcome ? 0 : 1));
    if (!stopped) {
      carried = std::move(stopped.error());
    } else if (!outcome) {
      carried = std::move(outcome.error());
    }
    runtime.reset();
  }
  if (carried) {
    log::error(kTarget, "TaloUpdater service failed", {log::plain("error", *carried)});
  }
}

std::uint32_t service_control_handler(std::uint32_t control_code, std::uint32_t, void*,
                                      void* context) {
  // Stop only signals the shutdown and returns at once. Interrogate needs no work, and every other
  // code is refused.
  switch (control_code) {
    case control::stop: {
      // A send fails only once the loop has returned; then there is nothing left to stop.
      (void)static_cast<ServiceControlContext*>(context)->shutdown.send(true);
      return control::no_error;
    }
    case control::interrogate:
      return control::no_error;
    default:
      return control::call_not_implemented;
  }
}

asio::awaitable<talo::Result<>> run_service_body(
    WatchdogPlatform& watchdog, std::optional<std::filesystem::path> executable_path,
    ShutdownReceiver shutdown) {
  const std::filesystem::path config_path = default_config_path(executable_path);
  // The configuration is loaded before logging starts, so its failure reaches service_main only as
  // the returned error.
  auto config = load_config(config_path);
  if (!config) co_return talo::fail(std::move(config.error()));
  auto guard = init_logging(config->agent.log_dir);
  if (!guard) co_return talo::fail(std::move(guard.error()));
  log::info(kTarget, "TaloUpdater starting as Windows Service");
  const std::filesystem::path install_dir = resolve_install_dir(executable_path);
  co_await run_watchdog(*config, install_dir, std::move(shutdown), watchdog);
  // Releasing here writes out the queued lines before the body returns. If the watchdog throws,
  // the guard's destructor does the same.
  guard->release();
  co_return talo::Result<>{};
}

}  // namespace talo_updater
