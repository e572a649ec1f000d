/*
 * Turns the system's arguments into the narrow strings CLI11 expects, runs the parse and maps each
 * way it can end to a ParserExit: help text with code 0, or a refusal with code 2.
 */
#include "common/command_line_parser.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <exception>
#include <vector>

#include "common/text/utf8.hpp"

namespace talo {

ParserExit parser_refusal(std::string_view message) {
  return ParserExit{
      2, "",
      fmt::format("error: {}\n\nRun with --help for more information.\n", utf8_lossy(message))};
}

std::optional<ParserExit> run_parser(CLI::App& app, const std::string& program,
                                     std::span<const NativeString> args) {
  std::vector<std::string> encoded;
  // Starts at 1 because the system's first argument is replaced by `program`; `encoded` owns the
  // strings, so the pointers in argv stay valid through the parse.
  for (std::size_t i = 1; i < args.size(); ++i) encoded.push_back(encode_native(args[i]));
  std::vector<const char*> argv;
  argv.push_back(program.c_str());
  for (const std::string& arg : encoded) argv.push_back(arg.c_str());

  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp&) {
    return ParserExit{0, app.help(), ""};
  } catch (const CLI::CallForAllHelp&) {
    return ParserExit{0, app.help("", CLI::AppFormatMode::All), ""};
  } catch (const CLI::ParseError& e) {
    return parser_refusal(e.what());
  } catch (const std::exception& e) {
    return parser_refusal(e.what());
  }
  return std::nullopt;
}

}  // namespace talo
