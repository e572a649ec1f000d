// The command line of talo-updater.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "common/files/path_text.hpp"
#include "common/parser_exit.hpp"

namespace talo_updater {

// The command words, in the order of the help listing.
enum class CliCommand { Run, Install, Uninstall, Start, Stop, Status, Check, Service };

// What the command line asks for.
struct Cli {
  std::optional<std::filesystem::path> config;  // -c / --config, before the command word
  std::optional<CliCommand> command;            // absent: behave as `run`
};

using CliExit = talo::ParserExit;

// Parses the process's arguments as the system gives them (the first is the program's path,
// whose file name the usage line shows). The `--config` path keeps the text of its argument
// unit for unit, also when that is not Unicode. Never throws.
std::variant<Cli, CliExit> parse_cli(std::span<const talo::NativeString> args);

// Returns the command word of `command` ("run", "install", ...).
const char* command_word(CliCommand command);

}  // namespace talo_updater
