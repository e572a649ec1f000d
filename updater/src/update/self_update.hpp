// The updater's replacement of its own executable in two starts: a running updater stages the
// newest release's talo-updater.exe beside itself as talo-updater-pending.exe, and the next
// start swaps it in (the running file becomes talo-updater-old.exe, removed at the start
// after) and ends the process for a restart.
//
// All three files lie in the directory of the running executable, whatever that file's own
// name. The executable's path comes in as the system reported it (talo::query_executable_path),
// so that tests can point these functions at a temporary directory.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <string_view>

#include "common/error.hpp"

namespace talo_updater {

inline constexpr std::string_view kPendingUpdaterExeName = "talo-updater-pending.exe";
inline constexpr std::string_view kOldUpdaterExeName = "talo-updater-old.exe";

// Copies the talo-updater.exe of the newest staging directory of `<data_dir>\updates`
// (choose_self_update_source of staging_area.hpp) to talo-updater-pending.exe beside
// `executable_path`. Copies nothing when a pending file is already there or when the
// candidate's bytes equal the running executable's. Never fails: the outcome is only logged.
// Its file work runs on `blocking_pool`.
asio::awaitable<void> stage_self_update(std::filesystem::path data_dir,
                                        talo::Result<std::filesystem::path> executable_path,
                                        asio::any_io_executor blocking_pool);

// Removes a talo-updater-old.exe left by the previous swap (a failure is only logged), then
// swaps a talo-updater-pending.exe in: the current talo-updater.exe becomes
// talo-updater-old.exe, the pending file becomes talo-updater.exe. Returns true when it
// swapped (the process must end now), false when nothing was pending, or the error of the
// executable's path or of a rename. When the pending file cannot be renamed after the current
// one was, renames that one back first, so that talo-updater.exe still exists. Blocking.
[[nodiscard]] talo::Result<bool> apply_pending_self_update(
    const talo::Result<std::filesystem::path>& executable_path);

namespace detail {

// Renames a file, replacing one at the destination.
using RenameFile =
    std::function<talo::Result<>(const std::filesystem::path&, const std::filesystem::path&)>;

// The swap of apply_pending_self_update in `executable_dir`, renaming through `rename`.
[[nodiscard]] talo::Result<bool> apply_pending_self_update(
    const std::filesystem::path& executable_dir, const RenameFile& rename);

}  // namespace detail

}  // namespace talo_updater
