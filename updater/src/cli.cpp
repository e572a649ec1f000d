/*
 * Parses talo-updater's command line with CLI11 from one table of command words, which
 * `command_word` reads too. Each word becomes a subcommand, and a separate `help` subcommand
 * prints the whole help or one command's. Otherwise the result records the config path and the
 * command word given. Parser exits and refusals come back as `CliExit` instead of a `Cli`.
 */
#include "updater/src/cli.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <array>
#include <vector>

#include "common/command_line_parser.hpp"
#include "common/files/path_text.hpp"

namespace talo_updater {
namespace {

struct CommandInfo {
  CliCommand command;
  const char* word;
  const char* help;
};

// Holds every `CliCommand` once, so `command_word` finds each of them; this order is the order of
// the help listing.
constexpr std::array<CommandInfo, 8> kCommands = {{
    {CliCommand::Run, "run", "Run as a foreground process (for development/debugging)"},
    {CliCommand::Install, "install", "Install as a Windows Service"},
    {CliCommand::Uninstall, "uninstall", "Uninstall the Windows Service"},
    {CliCommand::Start, "start", "Start the Windows Service"},
    {CliCommand::Stop, "stop", "Stop the Windows Service"},
    {CliCommand::Status, "status", "Show status of TaloUpdater and TaloAgent services"},
    {CliCommand::Check, "check", "One-shot update check (prints info, does not apply)"},
    {CliCommand::Service, "service", "Internal: called by Windows Service Control Manager"},
}};

constexpr const char* kAbout = "Talo Zyr Updater \u2014 watchdog and auto-updater for TaloAgent";

}  // namespace

const char* command_word(CliCommand command) {
  for (const auto& c : kCommands) {
    if (c.command == command) return c.word;
  }
  return "";
}

std::variant<Cli, CliExit> parse_cli(std::span<const talo::NativeString> args) {
  // The usage line shows the file name of the first argument, so a full path shows only its last
  // component; with no arguments or an empty name it stays `talo-updater`.
  std::string program = "talo-updater";
  if (!args.empty()) {
    std::string name = talo::path_to_utf8(std::filesystem::path(args[0]).filename());
    if (!name.empty()) program = name;
  }

  CLI::App app{kAbout, program};
  // At most one command word is accepted. With fallthrough off, subcommands created below do not
  // pass unknown options back to the top level, so `-c` must come before the word.
  app.require_subcommand(0, 1);
  app.fallthrough(false);
  std::string config;
  // Giving `--config` twice is a parse error rather than one value winning.
  CLI::Option* config_option =
      app.add_option("-c,--config", config, "Path to the configuration file")
          ->type_name("CONFIG")
          ->multi_option_policy(CLI::MultiOptionPolicy::Throw);

  std::vector<std::pair<CLI::App*, CliCommand>> subcommands;
  for (const auto& c : kCommands) {
    CLI::App* sub = app.add_subcommand(c.word, c.help);
    // An empty group hides `service` from the help listing; it still parses and still has its own
    // help.
    if (c.command == CliCommand::Service) sub->group("");
    subcommands.emplace_back(sub, c.command);
  }
  CLI::App* help =
      app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  std::vector<std::string> help_topics;
  help->add_option("command", help_topics, "The subcommand whose help to print");

  if (auto exit = talo::run_parser(app, program, args)) return *exit;

  if (help->parsed()) {
    // App::help() would describe the selected `help` word itself.
    if (help_topics.empty()) {
      return CliExit{0, app.get_formatter()->make_help(&app, program, CLI::AppFormatMode::Normal),
                     ""};
    }
    // Only the first topic is used; `help help` describes the help word itself.
    const std::string& topic = help_topics.front();
    for (const auto& [sub, command] : subcommands) {
      if (sub->get_name() == topic) return CliExit{0, sub->help(program), ""};
    }
    if (topic == "help") return CliExit{0, help->help(program), ""};
    return talo::parser_refusal(fmt::format("unrecognized subcommand '{}'", topic));
  }

  Cli cli;
  if (config_option->count() > 0) cli.config = std::filesystem::path(talo::decode_native(config));
  for (const auto& [sub, command] : subcommands) {
    if (sub->parsed()) cli.command = command;
  }
  return cli;
}

}  // namespace talo_updater
