/*
 * Runs the update check and the clean-up of staging directories. check_for_update reads the
 * installed version from the release sources, takes the release from the manifest or else the
 * releases API, and hands a strictly newer release to the injected apply function.
 * cleanup_old_staging lists the updates directory on the blocking pool, keeps only staging
 * directories, orders them by compare_staging_names and removes all but the last
 * STAGING_DIRS_KEPT.
 */
#include "updater/src/update_check.hpp"

#include <algorithm>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/blocking_pool.hpp"
#include "common/file_tree.hpp"
#include "common/log.hpp"
#include "common/path_text.hpp"
#include "updater/src/semver.hpp"
#include "updater/src/staging_layout.hpp"
#include "updater/src/updater_files.hpp"

namespace talo_updater {
namespace {

namespace fs = std::filesystem;
namespace log = talo::log;

constexpr std::string_view TARGET = "talo_updater::updater";

// Returns whether `name` is one of the entries of the staging area that are not staging
// directories.
bool is_kept_entry(std::string_view name) {
  // These names share the updates directory with the staging directories and must be neither
  // counted nor removed by the clean-up.
  return name == UPDATE_RESULT_FILE_NAME || name == kCurrentVersionFileName ||
         name == kBackupDirName;
}

struct StagingDir {
  std::string name;
  fs::path path;
};

// Returns the entries of `updates` in listing order; stops quietly where the listing cannot
// be opened or read further.
std::vector<StagingDir> list_entries(const fs::path& updates) {
  std::vector<StagingDir> found;
  std::error_code ec;
  fs::directory_iterator it(updates, ec);
  if (ec) return found;
  for (const fs::directory_iterator end; it != end;) {
    found.push_back({talo::path_to_utf8(it->path().filename()), it->path()});
    // Incrementing with an error code ends the list on a failing read instead of throwing.
    it.increment(ec);
    if (ec) break;
  }
  return found;
}

}  // namespace

asio::awaitable<talo::Result<bool>> check_for_update(const UpdaterConfig& config,
                                                     const fs::path& install_dir,
                                                     const ReleaseSources& sources,
                                                     const ApplyUpdate& apply) {
  const std::string current = co_await sources.current_version(config.agent.data_dir);
  // The comparison below uses these parsed values; the version texts are only logged and passed to
  // apply.
  const SemVer current_version = parse_semver_or_zero(current);

  std::optional<UpdateInfo> release;
  auto manifest = co_await sources.manifest(config);
  // The manifest gives three cases: an error is logged and dropped, a value becomes the release,
  // and an empty value means no manifest URL; the error and empty cases both fall through to the
  // releases API.
  if (!manifest) {
    log::warn(TARGET, "Manifest fetch failed, falling back to GitHub API",
              {log::plain("error", manifest.error())});
  } else if (*manifest) {
    log::info(TARGET, "Update info fetched",
              {log::plain("source", "manifest"), log::plain("version", (*manifest)->version)});
    release = std::move(**manifest);
  } else {
    log::debug(TARGET, "No manifest URL configured, trying GitHub API");
  }
  if (!release) {
    auto latest = co_await sources.latest_release(config);
    if (!latest) co_return talo::fail(std::move(latest.error()));
    release = std::move(*latest);
  }

  const SemVer latest_version = parse_semver_or_zero(release->version);
  log::info(TARGET, "Update check",
            {log::plain("current", current), log::plain("latest", release->version)});
  // Only a strictly greater version is applied; an equal or lower one returns false without
  // calling apply.
  if (latest_version > current_version) {
    log::info(TARGET, "Update available!",
              {log::plain("from", current), log::plain("to", release->version)});
    auto applied = co_await apply(config, install_dir, current, *release);
    co_return applied;
  }
  log::debug(TARGET, "No update available");
  co_return false;
}

asio::awaitable<void> cleanup_old_staging(fs::path data_dir, asio::any_io_executor blocking_pool) {
  const fs::path updates = data_dir / kUpdatesDirName;
  if (!path_exists(updates)) co_return;

  std::vector<StagingDir> dirs =
      co_await talo::run_blocking(blocking_pool, [&updates] { return list_entries(updates); });
  std::erase_if(dirs, [](const StagingDir& d) {
    // is_directory_followed follows links, so plain files drop out while a link to a directory
    // stays a candidate.
    return is_kept_entry(d.name) || !is_directory_followed(d.path);
  });
  if (dirs.size() <= STAGING_DIRS_KEPT) co_return;
  std::stable_sort(dirs.begin(), dirs.end(), [](const StagingDir& a, const StagingDir& b) {
    return compare_staging_names(a.name, b.name) < 0;
  });
  // Removes the first size − STAGING_DIRS_KEPT entries of the ascending order: with five
  // directories and two kept, indices 0, 1 and 2 go and 3 and 4 stay.
  for (std::size_t i = 0; i + STAGING_DIRS_KEPT < dirs.size(); ++i) {
    log::info(TARGET, "Cleaning up old staging directory", {log::plain("dir", dirs[i].name)});
    const fs::path& path = dirs[i].path;
    talo::Result<> removed =
        co_await talo::run_blocking(blocking_pool, [&path] { return talo::remove_tree(path); });
    // A failed removal is only logged; the loop goes on to the next directory.
    if (!removed) {
      log::warn(TARGET, "Failed to remove old staging dir",
                {log::plain("dir", dirs[i].name), log::plain("error", removed.error())});
    }
  }
}

}  // namespace talo_updater
