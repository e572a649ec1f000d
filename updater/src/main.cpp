// talo-updater: builds the platform record over the real system and runs the entry with the
// process's command line; returns its exit code.
#include "common/log.hpp"
#include "common/net/http_client.hpp"
#include "common/system/console.hpp"
#include "common/system/environment.hpp"
#include "common/system/process.hpp"
#include "common/system/system.hpp"
#include "updater/src/entry.hpp"

namespace {

// Ends the process with `code` once the queued log lines are written out.
void finish_log_and_exit(int code) {
  talo::log::finish();
  talo::exit_process(code);
}

}  // namespace

int main() {
  talo_updater::ProcessContext process{
      .platform = {.services = talo::system_service_manager(),
                   .pipes = talo::system_pipe_connector(),
                   .tools = talo::system_tool_runner(),
                   .clock = talo::system_clock(),
                   .http = talo::system_http_client,
                   .releases_api = talo::releases_api_base(talo::environment_variable),
                   .executable_path = talo::query_executable_path(),
                   .exit_process = finish_log_and_exit},
      .service_runtime = talo::system_service_runtime(),
      .console = talo::system_console_control(),
      .write_stdout = talo::write_stdout,
      .write_stderr = talo::write_stderr,
  };
  return talo_updater::run_process(talo::command_line_arguments(), process);
}
