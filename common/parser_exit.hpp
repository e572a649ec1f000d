// The end of a process in its command-line parser, shared by both programs.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace talo {

// A command line that ends the process in the parser: a help request (code 0, text for standard
// output) or a rejected command line (code 2, text for standard error).
struct ParserExit {
  int code = 0;
  std::string standard_output;
  std::string standard_error;
};

// Writes the texts of `exit` that are not empty to their streams; returns the exit code.
inline int finish_in_parser(const ParserExit& exit,
                            const std::function<void(std::string_view)>& write_stdout,
                            const std::function<void(std::string_view)>& write_stderr) {
  if (!exit.standard_output.empty()) write_stdout(exit.standard_output);
  if (!exit.standard_error.empty()) write_stderr(exit.standard_error);
  return exit.code;
}

}  // namespace talo
