// The command line of talo-update-helper.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "common/files/path_text.hpp"
#include "common/parser_exit.hpp"

namespace talo_helper {

inline constexpr std::uint64_t DEFAULT_TIMEOUT_SECS = 45;
inline constexpr std::uint64_t DEFAULT_DELAY_SECS = 5;

// What the command line asks for; every field has its default.
struct Args {
  std::filesystem::path install_dir = "C:\\Talo\\bin";
  std::optional<std::filesystem::path> staging;
  bool download = false;
  std::filesystem::path backup = "C:\\Talo\\data\\updates\\backup";
  std::filesystem::path work_dir = "C:\\Talo\\data\\updates";
  std::string service_name = "TaloAgent";
  std::uint64_t timeout = DEFAULT_TIMEOUT_SECS;
  std::uint64_t delay = DEFAULT_DELAY_SECS;
};

using ArgsExit = talo::ParserExit;

// Parses the process's arguments as the system gives them (the first is the program's path).
// Paths keep the text of their argument unit for unit; a service name that is not Unicode is
// refused. Never throws and touches nothing outside memory.
std::variant<Args, ArgsExit> parse_args(std::span<const talo::NativeString> args);

}  // namespace talo_helper
