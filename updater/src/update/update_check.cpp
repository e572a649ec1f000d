/*
 * Decides whether to update: reads the installed version, takes the release from the manifest when
 * one is configured and reachable and otherwise from the releases API, and compares the two as
 * semantic versions. Only a strictly newer release reaches the caller's `apply` callback, whose
 * result is passed back unchanged; the sources and the callback both come from the caller, so the
 * check itself does no network or file work.
 */
#include "updater/src/update/update_check.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "common/log.hpp"
#include "common/text/printable.hpp"
#include "updater/src/update/semver.hpp"

namespace talo_updater {
namespace {

namespace fs = std::filesystem;
namespace log = talo::log;

constexpr std::string_view kTarget = "talo_updater::updater";

// Returns the field `name` of a version text as it is logged: cut at kMaxShownVersionBytes.
log::Field version_field(std::string_view name, std::string_view version) {
  return log::plain(name, talo::cut_text(version, talo::kMaxShownVersionBytes));
}

}  // namespace

asio::awaitable<talo::Result<bool>> check_for_update(const UpdaterConfig& config,
                                                     const fs::path& install_dir,
                                                     const ReleaseSources& sources,
                                                     const ApplyUpdate& apply) {
  const std::string current = co_await sources.current_version(config.agent.data_dir);
  const SemVer current_version = parse_semver_or_zero(current);

  std::optional<UpdateInfo> release;
  auto manifest = co_await sources.manifest(config);
  // The manifest result nests an optional in a Result: an error is logged and falls back, an
  // engaged optional is used, and an empty one means no manifest URL, which also falls back.
  if (!manifest) {
    log::warn(kTarget, "Manifest fetch failed, falling back to GitHub API",
              {log::plain("error", manifest.error())});
  } else if (*manifest) {
    log::info(kTarget, "Update info fetched",
              {log::plain("source", "manifest"), version_field("version", (*manifest)->version)});
    release = std::move(**manifest);
  } else {
    log::debug(kTarget, "No manifest URL configured, trying GitHub API");
  }
  if (!release) {
    auto latest = co_await sources.latest_release(config);
    // The releases API is the last source, so its error ends the check before any comparison.
    if (!latest) co_return talo::fail(std::move(latest.error()));
    release = std::move(*latest);
  }

  const SemVer latest_version = parse_semver_or_zero(release->version);
  log::info(kTarget, "Update check",
            {version_field("current", current), version_field("latest", release->version)});
  // Strictly greater only: with both at 1.2.0 nothing is applied and the check returns false.
  if (latest_version > current_version) {
    log::info(kTarget, "Update available!",
              {version_field("from", current), version_field("to", release->version)});
    auto applied = co_await apply(config, install_dir, current, *release);
    co_return applied;
  }
  log::debug(kTarget, "No update available");
  co_return false;
}

}  // namespace talo_updater
