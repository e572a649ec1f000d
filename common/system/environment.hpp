// The process environment, read through a lookup that tests can replace.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace talo {

// Returns the value of the environment variable `name`, or nothing when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Returns the process's variable `name` as UTF-8, read at the time of the call; nothing when it
// is not set. Names are matched as the system matches them (without regard to case on Windows).
std::optional<std::string> environment_variable(std::string_view name);

}  // namespace talo
