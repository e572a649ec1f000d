// The callables through which the log set-up reads the wall clock and reports its own failures.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

namespace talo_updater {

// Returns the wall-clock time (UTC); must be callable from any thread.
using WallClock = std::function<std::chrono::system_clock::time_point()>;
// Receives one diagnostic line, without its line end.
using Report = std::function<void(std::string_view line)>;

}  // namespace talo_updater
