/*
 * Quotes single arguments by the Windows backslash-and-quote rules and joins a program and its
 * arguments into one command line.
 */
#include "common/system/command_line.hpp"

namespace talo {

std::string quote_windows_arg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    // Backslashes are only counted here, since how many get written depends on what follows them.
    // Example: a\"b becomes "a\\\"b", because one backslash before a quote turns into three.
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string build_windows_command_line(std::string_view program,
                                       std::span<const std::string> args) {
  std::string line = quote_windows_arg(program);
  for (const auto& a : args) {
    line += ' ';
    line += quote_windows_arg(a);
  }
  return line;
}

}  // namespace talo
