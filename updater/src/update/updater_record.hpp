// The record of an update's outcome (`last-update-result.json` in `<data_dir>\updates`) and the
// restore of the installation from the update's backup.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace talo_updater {

// The values of UpdateResult::status.
namespace update_status {
inline constexpr std::string_view completed = "completed";
inline constexpr std::string_view failed = "failed";
inline constexpr std::string_view rolled_back = "rolled_back";
}  // namespace update_status

// What an update that reached the copy of the new files did.
struct UpdateResult {
  std::string status;        // one of update_status
  std::string from_version;  // the installed version the update started from
  std::string to_version;    // the version being applied
  std::string message;       // a sentence on the outcome
  std::string timestamp;     // unix_timestamp_string()
  friend bool operator==(const UpdateResult&, const UpdateResult&) = default;
};

// Returns the record as pretty JSON: "{", one line per field in declaration order (two blanks,
// key, ": ", value, a comma on all but the last), "}" with no line end after it; lines end with
// a line feed. Strings are escaped as JSON requires (control characters as \b \f \n \r \t or
// \u00XX with lower-case digits), other characters are written as UTF-8, and bytes that are not
// UTF-8 as U+FFFD. Fails only with the JSON writer's error.
[[nodiscard]] talo::Result<std::string> serialize_update_result(const UpdateResult& result);

// Returns "<seconds since the Unix epoch>s_since_epoch" for `now`: whole seconds, the fraction
// dropped, 0 for a time before 1970.
std::string unix_timestamp_string(std::chrono::system_clock::time_point now);
// Returns the time stamp of the system's wall clock now.
std::string unix_timestamp_string();

// Writes the record to `<data_dir>\updates\last-update-result.json` (creating the directory
// when missing), replacing the file. Runs its file work on `blocking_pool`; logs nothing and
// reports no failure: the caller's outcome never depends on the record.
asio::awaitable<void> write_update_result(std::filesystem::path data_dir, UpdateResult result,
                                          asio::any_io_executor blocking_pool);

// Copies every entry of `backup` back over the installation: first each entry that is no
// directory over `<executables directory>\<name>` (executables_dir), then each directory (links
// followed) to `<install>\<name>` with copy_dir_recursive, skipping talo-updater.exe, after what
// was there was removed with talo::remove_tree (a link as itself, never what it points to; a
// failed removal is ignored); each group in listing order, the backup's marker
// (talo::is_backup_marker) never. An entry that fails does not stop the others; a file that
// cannot be replaced but holds the backup's bytes already counts as restored. Logs INFO
// "Rolling back update from backup" first. Returns the file system's first error unchanged
// (the listing's, else the first failing entry's in that order), after marking the backup as
// kept (talo::mark_backup_kept with the error's chain; a failure to mark it is logged as WARN
// "Failed to mark the backup as kept"); on success releases it (talo::release_backup). Runs
// its file work on `blocking_pool`.
asio::awaitable<talo::Result<>> rollback_from_backup(std::filesystem::path install,
                                                     std::filesystem::path backup,
                                                     asio::any_io_executor blocking_pool);

}  // namespace talo_updater
