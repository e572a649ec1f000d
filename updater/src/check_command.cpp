/*
 * Prints a one-shot update report through `write`: the installed version read from the agent's
 * data directory, the newest release from the manifest or else from the latest release, and
 * whether that release is newer. Nothing is downloaded or applied.
 */
#include "updater/src/check_command.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "updater/src/semver.hpp"

namespace talo_updater {

asio::awaitable<void> run_check_command(const UpdaterConfig& config, const ReleaseSources& sources,
                                        const std::function<void(std::string_view)>& write) {
  const std::string current = co_await sources.current_version(config.agent.data_dir);

  std::optional<UpdateInfo> release;
  std::string_view source = "manifest";
  // If the manifest fails or names no release, the check falls through to the latest release and
  // the manifest's error is not shown. Only a failure of that second lookup ends the check, with a
  // one-line message.
  auto manifest = co_await sources.manifest(config);
  if (manifest && *manifest) {
    release = std::move(**manifest);
  } else {
    auto latest = co_await sources.latest_release(config);
    if (!latest) {
      write(fmt::format("Failed to check for updates: {}\n", latest.error().message()));
      co_return;
    }
    release = std::move(*latest);
    source = "github";
  }

  std::string report =
      fmt::format("Current version: {}\nLatest version:  {}\nSource:          {}\n", current,
                  release->version, source);
  if (!config.update.manifest_url.empty()) {
    report += fmt::format("Manifest URL:    {}\n", config.update.manifest_url);
  }
  // Only a strictly greater version reports an update; equal versions read Up to date.
  if (parse_semver_or_zero(release->version) > parse_semver_or_zero(current)) {
    report += fmt::format("Status:          UPDATE AVAILABLE\nDownload size:   {} bytes\n",
                          release->size);
  } else {
    report += "Status:          Up to date\n";
  }
  write(report);
}

}  // namespace talo_updater
