#include "updater/src/update/staging_area.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "common/blocking_pool.hpp"
#include "common/error.hpp"
#include "common/files/directories.hpp"
#include "common/files/file_tree.hpp"
#include "common/files/path_text.hpp"
#include "common/log.hpp"
#include "updater/src/update/semver.hpp"
#include "updater/src/update/updater_files.hpp"

namespace talo_updater {
namespace {

namespace fs = std::filesystem;
namespace log = talo::log;

constexpr std::string_view kTarget = "talo_updater::updater";

// An entry of the staging area: its name as text (what is not Unicode as U+FFFD) and its path.
struct AreaEntry {
  std::string name;
  fs::path path;
};

// The entries of the staging area in listing order, and whether the listing reached its end.
struct AreaListing {
  std::vector<AreaEntry> entries;
  // The system's error where the listing could not be opened or read further.
  talo::Result<> listed;
};

AreaListing list_area(const fs::path& updates) {
  AreaListing listing;
  listing.listed =
      talo::for_each_entry(updates, [&](const fs::directory_entry& entry) -> talo::Result<> {
        listing.entries.push_back({talo::path_to_utf8(entry.path().filename()), entry.path()});
        return {};
      });
  return listing;
}

// Returns whether `a` is of an older release than `b`: the version order of the area.
bool older(const AreaEntry& a, const AreaEntry& b) {
  return compare_staging_names(a.name, b.name) < 0;
}

// Returns whether `name` is one of the entries of the staging area that are not staging
// directories.
bool is_kept_entry(std::string_view name) {
  return name == kUpdateResultFileName || name == kCurrentVersionFileName || name == kBackupDirName;
}

}  // namespace

fs::path updates_dir(const fs::path& data_dir) { return data_dir / kUpdatesDirName; }

fs::path release_staging_dir(const fs::path& data_dir, std::string_view version) {
  return updates_dir(data_dir) / talo::path_from_utf8(version);
}

fs::path backup_dir(const fs::path& data_dir) { return updates_dir(data_dir) / kBackupDirName; }

fs::path current_version_file(const fs::path& data_dir) {
  return updates_dir(data_dir) / kCurrentVersionFileName;
}

fs::path update_result_file(const fs::path& data_dir) {
  return updates_dir(data_dir) / kUpdateResultFileName;
}

fs::path extracted_dir(const fs::path& staging) { return staging / kExtractedDirName; }

asio::awaitable<void> cleanup_old_staging(fs::path data_dir, asio::any_io_executor blocking_pool) {
  const fs::path updates = updates_dir(data_dir);
  if (!path_exists(updates)) co_return;

  // Where the listing fails, the clean-up goes on with the entries found before.
  AreaListing listing =
      co_await talo::run_blocking(blocking_pool, [&updates] { return list_area(updates); });
  std::vector<AreaEntry>& dirs = listing.entries;
  std::erase_if(dirs, [](const AreaEntry& d) {
    return is_kept_entry(d.name) || !is_directory_followed(d.path);
  });
  if (dirs.size() <= STAGING_DIRS_KEPT) co_return;
  std::ranges::stable_sort(dirs, older);
  for (std::size_t i = 0; i + STAGING_DIRS_KEPT < dirs.size(); ++i) {
    log::info(kTarget, "Cleaning up old staging directory", {log::plain("dir", dirs[i].name)});
    const fs::path& path = dirs[i].path;
    talo::Result<> removed =
        co_await talo::run_blocking(blocking_pool, [&path] { return talo::remove_tree(path); });
    if (!removed) {
      log::warn(kTarget, "Failed to remove old staging dir",
                {log::plain("dir", dirs[i].name), log::plain("error", removed.error())});
    }
  }
}

std::optional<fs::path> choose_self_update_source(const fs::path& data_dir) {
  const fs::path updates = updates_dir(data_dir);
  if (!path_exists(updates)) return std::nullopt;
  AreaListing listing = list_area(updates);
  if (!listing.listed) return std::nullopt;
  std::vector<AreaEntry>& dirs = listing.entries;
  std::erase_if(dirs, [](const AreaEntry& d) {
    return d.name == kBackupDirName || !is_directory_followed(d.path) ||
           !path_exists(extracted_dir(d.path));
  });
  // The first of equal names found stays.
  const auto newest = std::ranges::max_element(dirs, older);
  if (newest == dirs.end()) return std::nullopt;
  return release_updater_exe(extracted_dir(newest->path));
}

}  // namespace talo_updater
