// Windows command lines: quoting one argument so that CommandLineToArgvW (and the C runtime)
// read it back unchanged.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace talo {

// Returns `arg` as it must stand on a Windows command line: unchanged when it is not empty and
// holds no blank, tab, line feed, vertical tab or double quote; otherwise in double quotes,
// with each double quote escaped by a backslash and the backslashes directly before a double
// quote or the closing quote doubled.
std::string quote_windows_arg(std::string_view arg);

// Returns the program and its arguments joined into one command line, each quoted as above.
std::string build_windows_command_line(std::string_view program, std::span<const std::string> args);

}  // namespace talo
