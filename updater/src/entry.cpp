/*
 * Runs the updater for parsed command-line arguments and turns the outcome into a process exit
 * code. run_process parses the arguments, and a parse that ends early (help, version or a usage
 * error) is finished by the parser's own printer. Otherwise updater_main picks a mode. Run (also
 * the default) and Check both load the configuration first. The service-control commands share one
 * platform bundle. Service hands control to the service dispatcher. Any failure comes back as a
 * talo::Result error, is written to stderr as a formatted report and gives exit code 1.
 */
#include "updater/src/entry.hpp"

#include <fmt/format.h>

#include "common/files/path_text.hpp"
#include "common/log.hpp"
#include "updater/src/config/config.hpp"
#include "updater/src/foreground.hpp"
#include "updater/src/logging/logging.hpp"
#include "updater/src/runtime.hpp"
#include "updater/src/service.hpp"
#include "updater/src/service_commands.hpp"
#include "updater/src/update/check_command.hpp"
#include "updater/src/update/updater_steps.hpp"
#include "updater/src/version.hpp"
#include "updater/src/watchdog/health.hpp"

namespace talo_updater {
namespace {

std::filesystem::path config_path(const Cli& cli, const ProcessContext& process) {
  // An explicit config path from the command line wins; otherwise the default is derived from the
  // known executable path.
  return cli.config ? *cli.config : default_config_path(process.platform.known_executable_path());
}

talo::Result<> run_check(const Cli& cli, ProcessContext& process) {
  // The configuration is loaded before anything is printed, so a bad file produces only the error
  // report and no partial stdout.
  auto config = load_config(config_path(cli, process));
  if (!config) return talo::fail(std::move(config.error()));
  process.write_stdout(fmt::format("Talo Updater v{}\nAgent ID:  {}\nRepo:      {}\n\n",
                                   UPDATER_VERSION, config->agent.agent_id,
                                   config->update.releases_repo));
  AgentServiceState state = query_agent_service_state(process.platform.services);
  process.write_stdout(fmt::format("TaloAgent: {}\n\n", state));
  auto runtime = Runtime::create();
  if (!runtime) return talo::fail(std::move(runtime.error()));
  const ReleaseSources sources = make_release_sources(process.platform, **runtime);
  // The check runs to completion on the runtime created above, and its result becomes this
  // command's result.
  return (*runtime)->block_on(run_check_command(*config, sources, process.write_stdout));
}

talo::Result<> run_foreground_mode(const Cli& cli, ProcessContext& process) {
  const std::filesystem::path path = config_path(cli, process);
  auto config = load_config(path);
  if (!config) return talo::fail(std::move(config.error()));
  // Logging can start only after the config is loaded, because the log directory comes from the
  // agent section.
  auto guard = init_logging(config->agent.log_dir);
  if (!guard) return talo::fail(std::move(guard.error()));
  talo::log::info("talo_updater", "Talo Updater starting in foreground mode",
                  {talo::log::plain("agent_id", config->agent.agent_id),
                   talo::log::Field{"config", talo::quoted_path(path)}});
  auto runtime = Runtime::create();
  if (!runtime) return talo::fail(std::move(runtime.error()));
  std::unique_ptr<WatchdogSteps> steps = make_updater_steps(process.platform, **runtime);
  ForegroundPlatform platform{.console = process.console,
                              .watchdog = watchdog_platform(process.platform, *steps),
                              .executable_path = process.platform.known_executable_path()};
  auto ran = (*runtime)->block_on(run_foreground(*config, platform));
  // Teardown runs in a fixed order before the result is returned: the steps made from the runtime
  // are destroyed first, then the runtime, and the logging guard is released last.
  steps.reset();
  runtime->reset();
  guard->release();
  return ran;
}

talo::Result<> run_service_mode(ProcessContext& process) {
  // Needs no config or CLI options; the service dispatcher takes over with the process's service
  // runtime and platform.
  ServiceHost host{.runtime = process.service_runtime, .platform = process.platform};
  return run_service_dispatcher(host);
}

talo::Result<> run_service_command(CliCommand command, ProcessContext& process) {
  // Exposes only services, tools, the executable path and the two output writers to the
  // service-control commands.
  ServiceCommandPlatform platform{.services = process.platform.services,
                                  .tools = process.platform.tools,
                                  .executable_path = process.platform.executable_path,
                                  .write_stdout = process.write_stdout,
                                  .write_stderr = process.write_stderr};
  switch (command) {
    case CliCommand::Install:
      return install_updater_service(platform);
    case CliCommand::Uninstall:
      return uninstall_updater_service(platform);
    case CliCommand::Start:
      return start_updater_service(platform);
    case CliCommand::Stop:
      return stop_updater_service(platform);
    // Status is the only command updater_main sends here that the other cases do not cover, so it
    // lands in `default`.
    default:
      return run_status_command(platform);
  }
}

}  // namespace

talo::Result<> updater_main(const Cli& cli, ProcessContext& process) {
  // An absent command means Run, so a bare invocation starts foreground mode.
  switch (cli.command.value_or(CliCommand::Run)) {
    case CliCommand::Run:
      return run_foreground_mode(cli, process);
    case CliCommand::Check:
      return run_check(cli, process);
    case CliCommand::Install:
    case CliCommand::Uninstall:
    case CliCommand::Start:
    case CliCommand::Stop:
    case CliCommand::Status:
      // Reached only when a command is present, since an absent one became Run above, so
      // dereferencing cli.command is defined.
      return run_service_command(*cli.command, process);
    case CliCommand::Service:
      return run_service_mode(process);
  }
  // Reached only for values outside the listed commands; it reports success.
  return {};
}

int run_process(std::span<const talo::NativeString> args, ProcessContext& process) {
  auto parsed = parse_cli(args);
  // Help, version output or a usage error ends here, with the exit code the parser's finisher
  // returns.
  if (auto* exit = std::get_if<CliExit>(&parsed)) {
    return talo::finish_in_parser(*exit, process.write_stdout, process.write_stderr);
  }
  auto result = updater_main(std::get<Cli>(parsed), process);
  // Every failure from any mode is printed once as a formatted report and gives exit code 1;
  // success gives 0.
  if (!result) {
    process.write_stderr(talo::format_report(result.error()));
    return 1;
  }
  return 0;
}

}  // namespace talo_updater
