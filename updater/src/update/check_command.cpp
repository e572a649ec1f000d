#include "updater/src/update/check_command.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "common/text/printable.hpp"
#include "updater/src/update/semver.hpp"

namespace talo_updater {

namespace {

// Returns one line of the report: `label`, then `value` cut at kMaxShownValueBytes and with
// its control characters escaped (versions and errors come from the release servers), then a
// line feed.
std::string report_line(std::string_view label, std::string_view value) {
  return fmt::format("{}{}\n", label,
                     talo::escape_controls(talo::cut_text(value, talo::kMaxShownValueBytes)));
}

// Returns the line of a version text, cut at kMaxShownVersionBytes.
std::string version_line(std::string_view label, std::string_view version) {
  return report_line(label, talo::cut_text(version, talo::kMaxShownVersionBytes));
}

}  // namespace

asio::awaitable<void> run_check_command(const UpdaterConfig& config, const ReleaseSources& sources,
                                        const std::function<void(std::string_view)>& write) {
  const std::string current = co_await sources.current_version(config.agent.data_dir);

  std::optional<UpdateInfo> release;
  std::string_view source = "manifest";
  auto manifest = co_await sources.manifest(config);
  if (manifest && *manifest) {
    release = std::move(**manifest);
  } else {
    auto latest = co_await sources.latest_release(config);
    if (!latest) {
      write(report_line("Failed to check for updates: ", latest.error().message()));
      co_return;
    }
    release = std::move(*latest);
    source = "github";
  }

  std::string report = version_line("Current version: ", current) +
                       version_line("Latest version:  ", release->version) +
                       report_line("Source:          ", source);
  if (!config.update.manifest_url.empty()) {
    report += report_line("Manifest URL:    ", config.update.manifest_url);
  }
  if (parse_semver_or_zero(release->version) > parse_semver_or_zero(current)) {
    report += report_line("Status:          ", "UPDATE AVAILABLE");
    report += report_line("Download size:   ", fmt::format("{} bytes", release->size));
  } else {
    report += report_line("Status:          ", "Up to date");
  }
  write(report);
}

}  // namespace talo_updater
