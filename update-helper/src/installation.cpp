/*
 * Implements the steps of an installation that run_update calls in turn: stopping companion
 * services and processes, rebuilding the backup, copying new files in, counting them, waiting for
 * the service, rolling back and deleting the update task. HelperSystem supplies the tools, the
 * clock, the sleep and the helper's own executable path, and HelperLog receives the progress
 * lines. The backup must be rebuilt before install_new_files runs, because rollback copies only
 * from it. Replacing a file renames the existing one to its .old name before copying, which is how
 * an executable that is in use can be overwritten. restore_file reuses that renaming only for the
 * helper's own executable.
 */
#include "update-helper/src/installation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <system_error>
#include <vector>

#include "common/files/backup_state.hpp"
#include "common/files/directories.hpp"
#include "common/files/file_compare.hpp"
#include "common/files/file_copy.hpp"
#include "common/files/file_moves.hpp"
#include "common/files/file_tree.hpp"
#include "common/files/path_text.hpp"
#include "common/text/ascii_case.hpp"
#include "update-helper/src/release_download.hpp"
#include "update-helper/src/service_tools.hpp"

namespace talo_helper {
namespace fs = std::filesystem;
using talo::for_each_entry;
namespace {

using std::chrono::seconds;

// Wraps a raw error code as a talo failure so the listing callbacks can return it.
std::unexpected<talo::Error> fail_os(const std::error_code& ec) {
  return talo::fail(talo::os_error(ec));
}

// Returns the file-name extension of `path` without its dot, as text, lower-cased.
std::string lower_extension(const fs::path& path) {
  // extension() keeps the dot, so "Agent.EXE" gives ".EXE", then ".exe", then "exe". A name
  // without an extension stays "".
  std::string ext = talo::ascii_lower(talo::path_to_utf8(path.extension()));
  if (!ext.empty()) ext.erase(0, 1);
  return ext;
}

bool is_extra_dir(const fs::path& name) {
  for (const char* extra : EXTRA_DIRS) {
    if (name == fs::path(extra)) return true;
  }
  return false;
}

// Copies one file of the bin source over `target`, keeping a replaced file as its `.old`.
talo::Result<> replace_file(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  // An error from exists counts as the target being absent, so the file is simply copied.
  if (fs::exists(target, ec)) {
    const fs::path old = old_name(target);
    (void)talo::remove_file(old);
    // Renaming the existing file aside, instead of writing over it, is what lets a file that is in
    // use be replaced.
    if (auto renamed = talo::rename_file(target, old); !renamed) {
      return talo::fail(
          std::move(renamed.error())
              .context(fmt::format("Failed to rename running file {} -> {}",
                                   talo::quoted_path(target), talo::quoted_path(old))));
    }
  }
  return talo::copy_file_replacing(source, target);
}

bool is_own_executable(const HelperSystem& system, const fs::path& target) {
  if (!system.own_executable) return false;
  std::error_code ec;
  // If the comparison fails, for example because the target is missing, ec is set and the result
  // is false, so the target is treated as an ordinary file.
  return fs::equivalent(target, *system.own_executable, ec);
}

// Restores one file of the backup. The running helper's own file cannot be written while it
// runs: left alone when it holds the backup's bytes, else renamed aside first.
talo::Result<> restore_file(HelperSystem& system, const fs::path& source, const fs::path& target) {
  // Only the helper's own image needs special care; every other file is overwritten directly.
  if (!is_own_executable(system, target)) return talo::copy_file_replacing(source, target);
  // When the running image already holds the backup's bytes, nothing is renamed or copied.
  if (talo::same_file_contents(source, target)) return {};
  return replace_file(source, target);
}

}  // namespace

fs::path old_name(const fs::path& path) {
  fs::path old = path;
  // The suffix is added to the whole name, so "agent.exe" becomes "agent.exe.old" rather than
  // replacing the extension.
  old += ".old";
  return old;
}

void stop_companions(HelperSystem& system, HelperLog& log) {
  log_line(log, "Stopping companion services and processes...");
  for (const char* service : COMPANION_SERVICES) {
    const std::vector<std::string> args{"stop", service};
    (void)run_tool(system, "sc", args);
    log_line(log, fmt::format("  sc stop {}: done", service));
  }
  // Gives the service 2 seconds to stop before the processes are ended.
  system.sleep(seconds(2));
  for (const char* image : COMPANION_PROCESSES) {
    const std::vector<std::string> args{"/f", "/im", image};
    (void)run_tool(system, "taskkill", args);
    log_line(log, fmt::format("  taskkill {}: done", image));
  }
  system.sleep(seconds(2));
}

talo::Result<> backup_install_dir(const fs::path& install_dir, const fs::path& backup,
                                  HelperLog& log) {
  log_line(log, fmt::format("Backing up current binaries to {}...", talo::quoted_path(backup)));
  // A kept backup holds the only good copy after a failed restore, so rebuilding it would lose
  // that copy.
  if (talo::backup_is_kept(backup)) {
    log_line(log, "  Backup kept: the last restore from it failed");
    return {};
  }
  // Removing the old contents makes the backup hold only what the installation has now.
  if (auto removed = talo::remove_tree(backup); !removed) return removed;
  if (auto made = talo::create_dirs(backup); !made) return made;

  return for_each_entry(install_dir, [&](const fs::directory_entry& entry) -> talo::Result<> {
    std::error_code type_ec;
    const fs::path name = entry.path().filename();
    // If the entry's type cannot be read, both tests return false and the entry is skipped.
    if (entry.is_regular_file(type_ec)) {
      const std::string ext = lower_extension(entry.path());
      // Only top-level .exe and .dll files are backed up; other files are left out.
      if (ext != "exe" && ext != "dll") return {};
      if (auto copied = talo::copy_file_replacing(entry.path(), backup / name); !copied) {
        return talo::fail(
            std::move(copied.error())
                .context(fmt::format("Failed to backup {}", talo::quoted_path(entry.path()))));
      }
      return {};
    }
    if (entry.is_directory(type_ec) && is_extra_dir(name)) {
      // Only the python and scripts subdirectories are copied; any other subdirectory is skipped.
      return copy_dir_tree(entry.path(), backup / name, log);
    }
    return {};
  });
}

talo::Result<> install_new_files(const fs::path& install_dir, const fs::path& archive_root,
                                 HelperLog& log) {
  // The directory is created if it is missing, so an empty or absent installation can still be
  // filled.
  if (auto made = talo::create_dirs(install_dir); !made) return made;

  auto files = for_each_entry(
      bin_source(archive_root), [&](const fs::directory_entry& entry) -> talo::Result<> {
        std::error_code type_ec;
        const bool regular = entry.is_regular_file(type_ec);
        // Unlike the backup step, an unreadable entry type here fails the install.
        if (type_ec) return fail_os(type_ec);
        if (!regular) return {};
        const fs::path name = entry.path().filename();
        const fs::path target = install_dir / name;
        if (auto replaced = replace_file(entry.path(), target); !replaced) {
          return talo::fail(
              std::move(replaced.error())
                  .context(fmt::format("Failed to copy {} -> {}", talo::quoted_path(entry.path()),
                                       talo::quoted_path(target))));
        }
        log_line(log, fmt::format("  Copied: {}", talo::quoted_path(name)));
        return {};
      });
  // A failed file copy returns before any extra directory is copied.
  if (!files) return files;

  for (const char* extra : EXTRA_DIRS) {
    const fs::path source = archive_root / extra;
    std::error_code ec;
    // An archive without a given extra directory simply skips it.
    if (!fs::is_directory(source, ec)) continue;
    log_line(log, fmt::format("  Copying directory: {}/", extra));
    if (auto copied = copy_dir_tree(source, install_dir / extra, log); !copied) return copied;
  }
  return {};
}

std::uint64_t count_new_files(const fs::path& archive_root) {
  std::uint64_t count = 0;
  (void)for_each_entry(bin_source(archive_root),
                       [&](const fs::directory_entry& entry) -> talo::Result<> {
                         std::error_code type_ec;
                         // Uses the same source directory and regular-file test as
                         // install_new_files, so the count matches what it copies.
                         if (entry.is_regular_file(type_ec)) ++count;
                         return {};
                       });
  return count;
}

bool has_extra_files(const fs::path& archive_root) {
  return std::ranges::any_of(
      EXTRA_DIRS, [&](const char* extra) { return talo::tree_holds_file(archive_root / extra); });
}

bool wait_for_service_start(HelperSystem& system, const std::string& name,
                            std::uint64_t timeout_secs, HelperLog& log) {
  log_line(log, fmt::format("Waiting up to {}s for service to start...", timeout_secs));
  const auto start = system.now();
  const std::vector<std::string> args{"query", name};
  for (;;) {
    const auto elapsed = std::chrono::duration_cast<seconds>(system.now() - start).count();
    // A timeout of 0 returns false before any query is made. A negative elapsed time also ends the
    // wait as a timeout.
    if (elapsed < 0 || static_cast<std::uint64_t>(elapsed) >= timeout_secs) return false;
    auto query = run_tool(system, "sc", args);
    // A query that fails counts as not running, and polling continues until the timeout.
    if (query && stream_contains(query->standard_output, "RUNNING")) return true;
    system.sleep(seconds(SERVICE_POLL_INTERVAL_SECS));
  }
}

talo::Result<> rollback(HelperSystem& system, const fs::path& backup, const fs::path& install_dir,
                        HelperLog& log) {
  std::error_code ec;
  // A missing backup fails before anything in the installation is touched.
  if (!fs::exists(backup, ec)) {
    return talo::fail(
        fmt::format("Backup directory does not exist: {}", talo::quoted_path(backup)));
  }
  // restore_backup decides the order of entries and handles the kept mark; these callbacks only
  // restore one entry each.
  auto restored = talo::restore_backup(
      backup, {.file =
                   [&](const fs::path& file) {
                     return restore_file(system, file, install_dir / file.filename());
                   },
               .directory =
                   [&](const fs::path& dir) {
                     const fs::path target = install_dir / dir.filename();
                     std::error_code remove_ec;
                     // Removing the old directory first means files that are not in the backup do
                     // not survive. A failed removal is ignored, and the copy then writes over
                     // what remains.
                     if (fs::is_directory(target, remove_ec)) (void)talo::remove_tree(target);
                     return copy_dir_tree(dir, target, log);
                   },
               .mark_failed =
                   [&log](const talo::Error& error) {
                     log_line(log, fmt::format("  Could not mark the backup as kept: {}", error));
                   }});
  if (!restored) return restored;
  // This message goes to standard error directly, not to the log.
  system.write_stderr("Rollback complete\n");
  return {};
}

talo::Result<> copy_dir_tree(const fs::path& source, const fs::path& target, HelperLog& log) {
  // Links below the source are logged and skipped, never followed.
  const auto skipped = [&log](const fs::path& link) {
    log_line(log, fmt::format("  Skipping link: {}", talo::quoted_path(link)));
  };
  return talo::copy_tree(source, target, {.on_link = skipped});
}

void delete_update_task(HelperSystem& system) {
  // The /f switch deletes the task without asking for confirmation. The outcome is ignored, so a
  // task that does not exist is not an error.
  const std::vector<std::string> args{"/delete", "/tn", kUpdateTask, "/f"};
  (void)run_tool(system, "schtasks", args);
}

}  // namespace talo_helper
