/*
 * Stages and then applies a new updater binary, in two separate steps. stage_self_update, on the
 * blocking pool, copies the staging area's chosen candidate next to the running executable under
 * the pending name. It skips this when a pending copy already exists or the candidate has the same
 * contents as the running binary. apply_pending_self_update removes a leftover old binary, renames
 * the current executable to the old name, then renames the pending one to the current name. It
 * puts the current one back when that second rename fails. The detail overload takes the rename as
 * a parameter, and the public one passes talo::rename_file.
 */
#include "updater/src/update/self_update.hpp"

#include <fmt/format.h>

#include <optional>
#include <system_error>
#include <utility>

#include "common/blocking_pool.hpp"
#include "common/files/file_compare.hpp"
#include "common/files/file_copy.hpp"
#include "common/files/file_moves.hpp"
#include "common/files/path_text.hpp"
#include "common/log.hpp"
#include "updater/src/update/staging_area.hpp"
#include "updater/src/update/updater_files.hpp"

namespace talo_updater {
namespace {

namespace fs = std::filesystem;
namespace log = talo::log;

constexpr std::string_view kTarget = "talo_updater::self_update";

void stage_self_update_blocking(const fs::path& data_dir,
                                const talo::Result<fs::path>& executable_path) {
  const std::optional<fs::path> candidate = choose_self_update_source(data_dir);
  if (!candidate) return;
  if (!executable_path) {
    log::warn(kTarget, "Cannot determine exe path for self-update staging",
              {log::plain("error", executable_path.error())});
    return;
  }
  const fs::path executable_dir = executable_path->parent_path();
  // An executable path without a parent directory stages nothing and logs nothing.
  if (executable_dir.empty()) return;
  const fs::path pending = executable_dir / kPendingUpdaterExeName;
  // An existing pending binary is never overwritten; it stays until apply renames it to the
  // current name.
  if (path_exists(pending)) return;
  // A copy of the running executable would be swapped in at every other start.
  if (talo::same_file_contents(*candidate, *executable_path)) {
    log::debug(kTarget, "Self-update candidate is the running binary, not staged",
               {log::Field{"path", talo::quoted_path(*candidate)}});
    return;
  }
  if (auto copied = talo::copy_file_replacing(*candidate, pending); !copied) {
    // A partial copy must not be swapped in at the next start.
    (void)talo::remove_file(pending);
    log::warn(kTarget, "Failed to stage self-update binary", {log::plain("error", copied.error())});
    return;
  }
  log::info(kTarget, fmt::format("Self-update staged: {} \xE2\x86\x92 {}",
                                 talo::path_to_utf8(*candidate), talo::path_to_utf8(pending)));
}

}  // namespace

asio::awaitable<void> stage_self_update(fs::path data_dir, talo::Result<fs::path> executable_path,
                                        asio::any_io_executor blocking_pool) {
  // The lambda returns 0 only to give run_blocking a value. The by-reference captures rely on this
  // coroutine's frame, which stays suspended at the co_await until the lambda finishes.
  co_await talo::run_blocking(std::move(blocking_pool), [&] {
    stage_self_update_blocking(data_dir, executable_path);
    return 0;
  });
}

talo::Result<bool> apply_pending_self_update(const talo::Result<fs::path>& executable_path) {
  // Fails without touching any file when the executable path is unknown or has no directory.
  if (!executable_path) return talo::fail(executable_path.error());
  const fs::path executable_dir = executable_path->parent_path();
  if (executable_dir.empty()) return talo::fail("Cannot determine exe directory");
  return detail::apply_pending_self_update(executable_dir, talo::rename_file);
}

namespace detail {

talo::Result<bool> apply_pending_self_update(const fs::path& executable_dir,
                                             const RenameFile& rename) {
  const fs::path current = executable_dir / kUpdaterExeName;
  const fs::path pending = executable_dir / kPendingUpdaterExeName;
  const fs::path old = executable_dir / kOldUpdaterExeName;

  // The old binary from an earlier apply is removed first; a failure is only logged, and the apply
  // goes on.
  if (path_exists(old)) {
    if (auto removed = talo::remove_file(old); !removed) {
      log::warn(kTarget, "Failed to remove old updater binary (non-fatal)",
                {log::plain("error", removed.error())});
    } else {
      log::info(kTarget, fmt::format("Removed old updater binary: {}", kOldUpdaterExeName));
    }
  }
  // Returns false, with no error, when nothing is pending, and true only once the pending binary
  // sits at the current name.
  if (!path_exists(pending)) return false;
  log::info(kTarget, "Pending self-update found, applying...");

  bool moved_aside = false;
  // Windows lets a running executable be renamed, though not replaced in place. When no current
  // binary exists, the pending one is simply renamed in and nothing needs restoring.
  if (path_exists(current)) {
    if (auto renamed = rename(current, old); !renamed) {
      return talo::fail(
          fmt::format("Failed to rename current updater to old: {}", renamed.error().message()));
    }
    moved_aside = true;
  }
  if (auto renamed = rename(pending, current); !renamed) {
    // The service's binary path names talo-updater.exe: without it the service cannot start.
    if (moved_aside) {
      // A failed restore is only logged; the rename failure that caused it is what gets returned.
      if (auto restored = rename(old, current); !restored) {
        log::warn(kTarget, "Failed to restore current updater binary",
                  {log::plain("error", restored.error())});
      }
    }
    return talo::fail(
        fmt::format("Failed to rename pending updater to current: {}", renamed.error().message()));
  }
  log::info(kTarget, "Self-update applied. Process will restart with new binary.");
  return true;
}

}  // namespace detail

}  // namespace talo_updater
