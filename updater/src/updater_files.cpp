/*
 * Backs up the installed agent files and replaces them with those of an extracted release. The
 * blocking helpers work on paths directly, and each awaitable wrapper runs one of them on the
 * blocking pool through talo::run_blocking. The check and the copy resolve an archive's root the
 * same way: a lone top-level directory that holds bin becomes the root. Binaries go to the
 * executables directory and each UPDATE_DIRS directory is copied as a tree. The updater's own
 * executable is skipped both among the binaries and inside those trees.
 */
#include "updater/src/updater_files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "common/blocking_pool.hpp"
#include "common/directories.hpp"
#include "common/file_copy.hpp"
#include "common/file_tree.hpp"
#include "common/log.hpp"
#include "common/path_text.hpp"
#include "common/utf8.hpp"

namespace talo_updater {
namespace {

namespace fs = std::filesystem;
namespace log = talo::log;

constexpr std::string_view kTarget = "talo_updater::updater";

// Returns whether an entry of any kind (a dangling link too) exists at `path`.
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  // symlink_status does not follow the link, unlike fs::exists in path_exists, so a dangling link
  // counts as an entry here.
  return fs::exists(fs::symlink_status(path, ec));
}

talo::Result<> backup_files_blocking(const fs::path& install, const fs::path& backup) {
  const fs::path executables = executables_dir(install);
  for (std::string_view name : BACKUP_EXECUTABLES) {
    const fs::path source = executables / name;
    // An executable missing from the installation is skipped, not an error; the first failing copy
    // ends the backup with its error.
    if (!path_exists(source)) continue;
    if (auto copied = talo::copy_file_replacing(source, backup / name); !copied) return copied;
    log::debug(kTarget, "Backed up", {log::plain("file", name)});
  }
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

fs::path resolve_archive_root_blocking(const fs::path& extracted) {
  // Where the listing fails, the entries found before decide.
  std::vector<fs::path> entries;
  (void)talo::for_each_entry(
      extracted, [&](const fs::directory_entry& entry) -> talo::Result<talo::Listing> {
        entries.push_back(entry.path());
        // Two entries already rule out a lone root directory, so the listing stops there.
        return entries.size() > 1 ? talo::Listing::stop : talo::Listing::next;
      });
  if (entries.size() == 1) {
    const fs::path& only = entries.front();
    // Example: if `extracted` holds only the directory `release` containing `bin`, the root is
    // `extracted/release`; with a second entry beside it, or no bin inside it, the root is
    // `extracted` itself.
    if (is_directory_followed(only) && entry_exists(only / "bin")) return only;
  }
  return extracted;
}

// Returns where a release's binaries lie below its root `root`.
fs::path release_binaries_dir(const fs::path& root) {
  // A bin entry of any kind, even a dangling link, makes bin the binaries directory.
  return entry_exists(root / "bin") ? root / "bin" : root;
}

// Returns whether `dir` lists a regular file; a listing that fails counts the files found
// before it.
bool has_regular_file(const fs::path& dir) {
  bool found = false;
  (void)talo::for_each_entry(dir,
                             [&](const fs::directory_entry& entry) -> talo::Result<talo::Listing> {
                               std::error_code type_ec;
                               // The error-code overload makes a failing type query count as not a
                               // regular file instead of throwing.
                               found = entry.is_regular_file(type_ec);
                               return found ? talo::Listing::stop : talo::Listing::next;
                             });
  return found;
}

bool has_update_files_blocking(const fs::path& extracted) {
  const fs::path root = resolve_archive_root_blocking(extracted);
  // A release has update files when its binaries directory holds a regular file or any UPDATE_DIRS
  // directory exists below its root.
  if (has_regular_file(release_binaries_dir(root))) return true;
  return std::ranges::any_of(
      UPDATE_DIRS, [&](std::string_view name) { return is_directory_followed(root / name); });
}

talo::Result<> copy_update_files_blocking(const fs::path& extracted, const fs::path& install) {
  const fs::path root = resolve_archive_root_blocking(extracted);
  log::info(kTarget, "Archive root resolved", {log::Field{"root", talo::quoted_path(root)}});
  const fs::path binaries = release_binaries_dir(root);
  const fs::path target = executables_dir(install);

  auto files =
      talo::for_each_entry(binaries, [&](const fs::directory_entry& entry) -> talo::Result<> {
        std::error_code type_ec;
        // Subdirectories of the binaries directory are not copied here; only the UPDATE_DIRS
        // directories are copied, further below.
        if (!entry.is_regular_file(type_ec)) return {};
        const fs::path name = entry.path().filename();
        const std::string text = detail::file_name_text(name);
        if (text == kUpdaterExeName) {
          log::debug(kTarget, "Skipping talo-updater.exe (handled by self-update)");
          return {};
        }
        if (auto copied = talo::copy_file_replacing(entry.path(), target / name); !copied) {
          // The copy error carries the file name; a failed listing result is returned before any
          // directory is copied.
          return talo::fail(
              std::move(copied.error()).context(fmt::format("Failed to copy {}", text)));
        }
        log::debug(kTarget, "Copied", {log::plain("file", text)});
        return {};
      });
  if (!files) return files;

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

std::string path_text(const fs::path& path) {
  // path_to_utf8 can throw for a name it cannot convert; the catch returns a fixed replacement
  // text, so callers that log or compare names get a text instead of an exception.
  try {
    return talo::utf8_lossy(talo::path_to_utf8(path));
  } catch (const std::exception&) {
    // A path that the library cannot convert (an unpaired surrogate on Windows).
    return "\xEF\xBF\xBD";
  }
}

std::string file_name_text(const fs::path& path) { return path_text(path.filename()); }

talo::Result<> copy_dir_recursive_blocking(const fs::path& source, const fs::path& target) {
  return talo::copy_tree(
      source, target,
      {.skip_file = [](const fs::path& name) { return file_name_text(name) == kUpdaterExeName; },
       .on_link =
           [](const fs::path& link) {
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

fs::path executables_dir(const fs::path& install) {
  fs::path bin = install / "bin";
  // An install/bin entry of any kind makes it the executables directory; otherwise the
  // installation directory itself holds them.
  return entry_exists(bin) ? bin : install;
}

asio::awaitable<talo::Result<>> backup_files(fs::path install, fs::path backup,
                                             asio::any_io_executor blocking_pool) {
  // The paths are taken by value, so the lambda's references point into the coroutine frame, which
  // lives until run_blocking finishes.
  co_return co_await talo::run_blocking(std::move(blocking_pool),
                                        [&] { return backup_files_blocking(install, backup); });
}

asio::awaitable<fs::path> resolve_archive_root(fs::path extracted,
                                               asio::any_io_executor blocking_pool) {
  co_return co_await talo::run_blocking(std::move(blocking_pool),
                                        [&] { return resolve_archive_root_blocking(extracted); });
}

asio::awaitable<bool> has_update_files(fs::path extracted, asio::any_io_executor blocking_pool) {
  co_return co_await talo::run_blocking(std::move(blocking_pool),
                                        [&] { return has_update_files_blocking(extracted); });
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
