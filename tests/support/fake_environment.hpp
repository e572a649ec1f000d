// An environment for tests: a lookup over a fixed set of variables.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/system/environment.hpp"

namespace talo_test {

// Returns a lookup that gives the values of `vars` and nothing for any other name; names are
// matched exactly, case included.
inline talo::EnvironmentLookup env_of(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace talo_test
