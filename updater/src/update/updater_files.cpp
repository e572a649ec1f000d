/*
 * Implements the file steps of an update: each public awaitable hands its arguments to a blocking
 * helper through talo::run_blocking. The helpers share one view of a release:
 * resolve_archive_root_blocking picks the root, release_binaries_dir its binaries, and classify
 * sorts each entry into ignored, the updater itself, or installed, so the check, the backup and
 * the copy agree on what the release replaces. The backup must run before the copy, because it
 * reads the installed files that the copy overwrites. Existence checks swallow system errors and
 * report false.
 */
#include "updater/src/update/updater_files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "common/blocking_pool.hpp"
#include "common/files/backup_state.hpp"
#include "common/files/directories.hpp"
#include "common/files/file_copy.hpp"
#include "common/files/file_tree.hpp"
#include "common/files/path_text.hpp"
#include "common/log.hpp"
#include "common/text/utf8.hpp"

namespace talo_updater {
namespace {

namespace fs = std::filesystem;
namespace log = talo::log;

constexpr std::string_view kTarget = "talo_updater::updater";

// Returns whether a file of this name is the updater's own, which the copies leave out.
bool is_updater_file(const fs::path& name) {
  // The converted name is compared byte for byte, so only the exact spelling talo-updater.exe
  // matches; the same name in other letter case counts as an ordinary file.
  return detail::file_name_text(name) == kUpdaterExeName;
}

// Returns whether an entry of any kind (a dangling link too) exists at `path`.
bool entry_exists(const fs::path& path) {
  // symlink_status does not follow a link, so a link whose target is gone still counts; a status
  // error counts as absent.
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Stopping at the second entry is enough, since two or more entries make `extracted` the root. For
// example, an archive holding only the folder talo-1.2 with a bin inside gives talo-1.2; the same
// folder beside a README gives `extracted`.
fs::path resolve_archive_root_blocking(const fs::path& extracted) {
  // Where the listing fails, the entries found before decide.
  std::vector<fs::path> entries;
  (void)talo::for_each_entry(
      extracted, [&](const fs::directory_entry& entry) -> talo::Result<talo::Listing> {
        entries.push_back(entry.path());
        return entries.size() > 1 ? talo::Listing::stop : talo::Listing::next;
      });
  if (entries.size() == 1) {
    const fs::path& only = entries.front();
    // The folder test follows links, while the bin test accepts an entry of any kind, a file named
    // bin included.
    if (is_directory_followed(only) && entry_exists(only / "bin")) return only;
  }
  return extracted;
}

// Returns where a release's binaries lie below its root `root`.
fs::path release_binaries_dir(const fs::path& root) {
  return entry_exists(root / "bin") ? root / "bin" : root;
}

// What copy_update_files does with an entry of the release binaries directory.
enum class ReleaseEntry { ignored, updater, installed };

ReleaseEntry classify(const fs::directory_entry& entry) {
  std::error_code type_ec;
  // directory_entry::is_regular_file follows links, so a link to a file counts as a file; an error
  // reading the type makes the entry ignored.
  if (!entry.is_regular_file(type_ec)) return ReleaseEntry::ignored;
  return is_updater_file(entry.path().filename()) ? ReleaseEntry::updater : ReleaseEntry::installed;
}

// Returns whether copy_dir_recursive would copy a file of the tree `source`.
bool tree_gives_file(const fs::path& source) {
  // Uses the same skip rule as copy_dir_recursive_blocking, so a tree holding only
  // talo-updater.exe brings nothing.
  return is_directory_followed(source) &&
         talo::tree_holds_file(source, {.skip_file = is_updater_file});
}

bool has_update_files_blocking(const fs::path& extracted, bool self_update_enabled) {
  const fs::path root = resolve_archive_root_blocking(extracted);
  // Cheapest evidence first: one installable binary ends the search before any tree is walked.
  bool installs_file = false;
  (void)talo::for_each_entry(release_binaries_dir(root),
                             [&](const fs::directory_entry& entry) -> talo::Result<talo::Listing> {
                               // Each entry overwrites the flag, but the listing stops as soon as
                               // it is true, so a true is never lost.
                               installs_file = classify(entry) == ReleaseEntry::installed;
                               return installs_file ? talo::Listing::stop : talo::Listing::next;
                             });
  if (installs_file) return true;
  if (std::ranges::any_of(UPDATE_DIRS,
                          [&](std::string_view name) { return tree_gives_file(root / name); })) {
    return true;
  }
  // The self-update looks in `extracted` and its bin, not in the resolved root, so an updater
  // inside a single wrapping folder does not count here.
  return self_update_enabled && release_updater_exe(extracted).has_value();
}

// Copies `<executables>\<name>` to `<backup>\<name>`, replacing a file there, and logs it.
talo::Result<> back_up_file(const fs::path& executables, const fs::path& name,
                            const fs::path& backup) {
  if (auto copied = talo::copy_file_replacing(executables / name, backup / name); !copied) {
    return copied;
  }
  log::debug(kTarget, "Backed up", {log::plain("file", detail::file_name_text(name))});
  return {};
}

talo::Result<> backup_files_blocking(const fs::path& install, const fs::path& backup,
                                     const fs::path& extracted) {
  // Copying over a kept backup would replace the files that the failed restore still has to put
  // back with whatever is installed now.
  if (talo::backup_is_kept(backup)) {
    log::warn(kTarget, "Backup kept: the last restore from it failed",
              {log::Field{"path", talo::quoted_path(backup)}});
    return {};
  }
  const fs::path executables = executables_dir(install);
  // These are taken whether or not the release brings them, in array order; a missing one is
  // skipped, and the first copy error ends the backup.
  for (std::string_view name : BACKUP_EXECUTABLES) {
    if (!path_exists(executables / name)) continue;
    if (auto copied = back_up_file(executables, name, backup); !copied) return copied;
  }
  // Every installed file that the copy replaces, so that a restore puts it back as well.
  const fs::path binaries = release_binaries_dir(resolve_archive_root_blocking(extracted));
  auto replaced =
      talo::for_each_entry(binaries, [&](const fs::directory_entry& entry) -> talo::Result<> {
        const fs::path name = entry.path().filename();
        // Files of BACKUP_EXECUTABLES were copied above, so they are skipped here rather than
        // copied twice.
        if (classify(entry) != ReleaseEntry::installed ||
            std::ranges::find(BACKUP_EXECUTABLES, detail::file_name_text(name)) !=
                BACKUP_EXECUTABLES.end()) {
          return {};
        }
        std::error_code type_ec;
        // A release file with no installed counterpart is not backed up, so a restore leaves that
        // new file in place.
        if (!fs::is_regular_file(executables / name, type_ec)) return {};
        return back_up_file(executables, name, backup);
      });
  if (!replaced) return replaced;
  // Directories are taken from the installation, not the release, since the restore copies them
  // back whole.
  for (std::string_view name : UPDATE_DIRS) {
    const fs::path source = install / name;
    if (!is_directory_followed(source)) continue;
    if (auto copied = detail::copy_dir_recursive_blocking(source, backup / name); !copied) {
      return copied;
    }
    log::debug(kTarget, "Backed up directory", {log::plain("dir", name)});
  }
  return {};
}

talo::Result<> copy_update_files_blocking(const fs::path& extracted, const fs::path& install) {
  const fs::path root = resolve_archive_root_blocking(extracted);
  log::info(kTarget, "Archive root resolved", {log::Field{"root", talo::quoted_path(root)}});
  const fs::path binaries = release_binaries_dir(root);
  const fs::path target = executables_dir(install);

  auto files =
      talo::for_each_entry(binaries, [&](const fs::directory_entry& entry) -> talo::Result<> {
        switch (classify(entry)) {
          case ReleaseEntry::ignored:
            return {};
          case ReleaseEntry::updater:
            log::debug(kTarget, "Skipping talo-updater.exe (handled by self-update)");
            return {};
          case ReleaseEntry::installed:
            break;
        }
        const fs::path name = entry.path().filename();
        const std::string text = detail::file_name_text(name);
        if (auto copied = talo::copy_file_replacing(entry.path(), target / name); !copied) {
          return talo::fail(
              std::move(copied.error()).context(fmt::format("Failed to copy {}", text)));
        }
        log::debug(kTarget, "Copied", {log::plain("file", text)});
        return {};
      });
  if (!files) return files;

  // Directories go to the installation directory itself, not to the executables directory, whether
  // or not it has a bin.
  for (std::string_view name : UPDATE_DIRS) {
    const fs::path source = root / name;
    if (!is_directory_followed(source)) continue;
    log::info(kTarget, "Copying directory", {log::plain("dir", name)});
    if (auto copied = detail::copy_dir_recursive_blocking(source, install / name); !copied) {
      return copied;
    }
  }
  return {};
}

}  // namespace

namespace detail {

// The conversion may throw on a path that is not valid Unicode; the catch turns that into a fixed
// placeholder, so callers that log or compare names never see an exception.
std::string path_text(const fs::path& path) {
  try {
    return talo::utf8_lossy(talo::path_to_utf8(path));
  } catch (const std::exception&) {
    // A path that the library cannot convert (an unpaired surrogate on Windows).
    return "\xEF\xBF\xBD";
  }
}

std::string file_name_text(const fs::path& path) { return path_text(path.filename()); }

talo::Result<> copy_dir_recursive_blocking(const fs::path& source, const fs::path& target) {
  return talo::copy_tree(source, target,
                         {.skip_file = is_updater_file, .on_link = [](const fs::path& link) {
                            log::warn(kTarget, "Skipping link (not followed)",
                                      {log::Field{"path", talo::quoted_path(link)}});
                          }});
}

}  // namespace detail

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

bool is_directory_followed(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

std::optional<fs::path> release_updater_exe(const fs::path& extracted) {
  for (const fs::path& candidate :
       {extracted / kUpdaterExeName, extracted / "bin" / kUpdaterExeName}) {
    if (path_exists(candidate)) return candidate;
  }
  return std::nullopt;
}

fs::path executables_dir(const fs::path& install) {
  fs::path bin = install / "bin";
  // Any entry named bin, even a file, makes bin the executables directory.
  return entry_exists(bin) ? bin : install;
}

asio::awaitable<talo::Result<>> backup_files(fs::path install, fs::path backup, fs::path extracted,
                                             asio::any_io_executor blocking_pool) {
  // The parameters are taken by value so they live in the coroutine frame, which keeps the
  // references captured by the lambda valid until run_blocking resumes this coroutine.
  co_return co_await talo::run_blocking(
      std::move(blocking_pool), [&] { return backup_files_blocking(install, backup, extracted); });
}

asio::awaitable<fs::path> resolve_archive_root(fs::path extracted,
                                               asio::any_io_executor blocking_pool) {
  co_return co_await talo::run_blocking(std::move(blocking_pool),
                                        [&] { return resolve_archive_root_blocking(extracted); });
}

asio::awaitable<bool> has_update_files(fs::path extracted, bool self_update_enabled,
                                       asio::any_io_executor blocking_pool) {
  co_return co_await talo::run_blocking(std::move(blocking_pool), [&] {
    return has_update_files_blocking(extracted, self_update_enabled);
  });
}

asio::awaitable<talo::Result<>> copy_update_files(fs::path extracted, fs::path install,
                                                  asio::any_io_executor blocking_pool) {
  co_return co_await talo::run_blocking(
      std::move(blocking_pool), [&] { return copy_update_files_blocking(extracted, install); });
}

asio::awaitable<talo::Result<>> copy_dir_recursive(fs::path source, fs::path target,
                                                   asio::any_io_executor blocking_pool) {
  co_return co_await talo::run_blocking(std::move(blocking_pool), [&] {
    return detail::copy_dir_recursive_blocking(source, target);
  });
}

}  // namespace talo_updater
