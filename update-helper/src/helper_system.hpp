// What the helper's run uses of the system, passed in so that tests can run it against fakes
// and without waiting.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "common/system/tool_runner.hpp"
#include "update-helper/src/release_download.hpp"

namespace talo_helper {

struct HelperSystem {
  // Runs the Windows tools (sc, net, taskkill, schtasks).
  talo::ToolRunner& tools;
  // Returns the monotonic now.
  std::function<std::chrono::steady_clock::time_point()> now;
  // Blocks the calling thread for the given time (every pause of the run).
  std::function<void(std::chrono::seconds)> sleep;
  // Writes text to standard error, outside the log.
  std::function<void(std::string_view)> write_stderr;
  // The HTTP client and the releases API of a download.
  ReleaseDownloadPlatform release;
  // The path of the helper's own running executable, when known: a roll-back never copies
  // over it in place (Windows refuses to write a running image).
  std::optional<std::filesystem::path> own_executable;
};

}  // namespace talo_helper
