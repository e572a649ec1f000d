// The run of a command-line parser (CLI11) that both programs share: how the arguments reach
// it, and how a help request or a refused command line ends the process.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/files/path_text.hpp"
#include "common/parser_exit.hpp"

namespace CLI {
class App;
}  // namespace CLI

namespace talo {

// Returns the end of a refused command line: code 2 and, for standard error, "error: " with
// `message`, whose bytes are made UTF-8 (it may quote arguments that are not), an empty line
// and a hint on --help.
ParserExit parser_refusal(std::string_view message);

// Parses the process's arguments `args` (as the system gives them; the first, the program's
// path, is replaced by `program`) with `app`. Each argument reaches the parser in the form
// that keeps every unit of it (encode_native), so that values taken as paths are decoded with
// decode_native. Returns nothing when the command line is accepted, else the end of the
// process: the help of `app` (code 0) for -h or --help (all of it for a help-all flag), the
// refusal for anything else the parser throws. Never throws.
std::optional<ParserExit> run_parser(CLI::App& app, const std::string& program,
                                     std::span<const NativeString> args);

}  // namespace talo
