// talo-updater: wires the process's command line, console, Service Control Manager and HTTP
// client to the entry and returns its exit code.
#include <filesystem>
#include <memory>

#include "common/console.hpp"
#include "common/environment.hpp"
#include "common/http_client.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "common/system.hpp"
#include "updater/src/entry.hpp"
#include "updater/src/runtime.hpp"
#include "updater/src/self_update.hpp"
#include "updater/src/update_apply.hpp"
#include "updater/src/update_check.hpp"
#include "updater/src/updater_steps.hpp"

namespace {

// Returns the release sources over the system's HTTP client on the runtime's blocking pool.
talo_updater::ReleaseSources system_release_sources(talo_updater::Runtime& runtime) {
  asio::thread_pool& pool = runtime.blocking_pool();
  return talo_updater::release_sources(
      [&pool](const talo::HttpClientSettings& settings) {
        return talo::system_http_client(settings, pool);
      },
      talo::releases_api_base(talo::environment_variable), pool.get_executor());
}

// Returns the update application over the system's agent service, pipes, tools, clock and HTTP
// client, its blocking work on the runtime's blocking pool.
talo_updater::ApplyUpdate system_apply_update(talo_updater::Runtime& runtime) {
  asio::thread_pool& pool = runtime.blocking_pool();
  return [&pool](const talo_updater::UpdaterConfig& config,
                 const std::filesystem::path& install_dir, const std::string& current_version,
                 const talo_updater::UpdateInfo& release) {
    return talo_updater::apply_update(
        config, install_dir, current_version, release,
        talo_updater::ApplyPlatform{
            .services = talo::system_service_manager(),
            .pipes = talo::system_pipe_connector(),
            .tools = talo::system_tool_runner(),
            .clock = talo::system_clock(),
            .http = [&pool](const talo::HttpClientSettings& settings) {
              return talo::system_http_client(settings, pool);
            },
            .blocking_pool = pool.get_executor()});
  };
}

}  // namespace

int main() {
  talo_updater::ProcessContext process{
      .services = talo::system_service_manager(),
      .tools = talo::system_tool_runner(),
      .service_runtime = talo::system_service_runtime(),
      .console = talo::system_console_control(),
      .pipes = talo::system_pipe_connector(),
      .clock = talo::system_clock(),
      .watchdog_steps =
          [](talo_updater::Runtime& runtime) -> std::unique_ptr<talo_updater::WatchdogSteps> {
        return std::make_unique<talo_updater::UpdaterSteps>(talo_updater::UpdaterStepsParts{
            .sources = system_release_sources(runtime),
            .blocking_pool = runtime.blocking_pool().get_executor(),
            .apply_update = system_apply_update(runtime),
            .self_update_swap =
                [] {
                  return talo_updater::apply_pending_self_update(talo::query_executable_path());
                },
            .self_update_staging =
                [pool = runtime.blocking_pool().get_executor()](
                    const std::filesystem::path& data_dir) {
                  return talo_updater::stage_self_update(data_dir, talo::query_executable_path(),
                                                         pool);
                }});
      },
      .release_sources = system_release_sources,
      .executable_path = talo::query_executable_path(),
      .write_stdout = talo::write_stdout,
      .write_stderr = talo::write_stderr,
      .exit_process =
          [](int code) {
            talo::log::finish();
            talo::exit_process(code);
          },
  };
  return talo_updater::run_process(talo::command_line_arguments(), process);
}
