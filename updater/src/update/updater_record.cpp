/*
 * Keeps the outcome record and the restore: serialize_update_result and unix_timestamp_string
 * build the record's text, write_update_result stores it, and rollback_from_backup copies the
 * backup back through talo::restore_backup, which calls back for each file, each directory and a
 * failed attempt to mark the backup as kept. Both awaitables run their file work on the blocking
 * pool, but they report differently: the record's failures are swallowed, while the restore's are
 * returned.
 */
#include "updater/src/update/updater_record.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <nlohmann/json.hpp>

#include "common/blocking_pool.hpp"
#include "common/files/backup_state.hpp"
#include "common/files/directories.hpp"
#include "common/files/file_compare.hpp"
#include "common/files/file_copy.hpp"
#include "common/files/file_tree.hpp"
#include "common/files/output_file.hpp"
#include "common/log.hpp"
#include "updater/src/update/staging_area.hpp"
#include "updater/src/update/updater_files.hpp"

namespace talo_updater {
namespace {

namespace fs = std::filesystem;
namespace log = talo::log;

constexpr std::string_view kTarget = "talo_updater::updater";

// Each step's failure is dropped; when serializing fails nothing is written, and any earlier
// record stays.
void write_update_result_blocking(const fs::path& data_dir, const UpdateResult& result) {
  (void)talo::create_dirs(updates_dir(data_dir));
  auto text = serialize_update_result(result);
  if (!text) return;
  (void)talo::write_whole_file(update_result_file(data_dir), *text);
}

// Copies the backed-up file `source` over `destination`. A file that could not be replaced
// (held open) but holds the backup's bytes already needs no restore.
talo::Result<> restore_file(const fs::path& source, const fs::path& destination) {
  auto copied = talo::copy_file_replacing(source, destination);
  // The contents are compared only after a failed copy; if they differ, the copy's own error is
  // returned.
  if (!copied && talo::same_file_contents(source, destination)) return {};
  return copied;
}

// Restores the backup's files into the executables directory and its directories into the
// installation, and records the backup's state (talo::restore_backup).
talo::Result<> rollback_blocking(const fs::path& install, const fs::path& backup) {
  const fs::path executables = executables_dir(install);
  return talo::restore_backup(
      backup, {.file =
                   [&](const fs::path& source) {
                     // Files go to the executables directory, which is bin when the installation
                     // has one, matching where the backup took them from.
                     return restore_file(source, executables / source.filename());
                   },
               .directory =
                   [&](const fs::path& source) {
                     const fs::path destination = install / source.filename();
                     (void)talo::remove_tree(destination);
                     return detail::copy_dir_recursive_blocking(source, destination);
                   },
               .mark_failed =
                   [](const talo::Error& error) {
                     log::warn(kTarget, "Failed to mark the backup as kept",
                               {log::plain("error", error)});
                   }});
}

}  // namespace

talo::Result<std::string> serialize_update_result(const UpdateResult& result) {
  try {
    nlohmann::ordered_json json;
    json["status"] = result.status;
    json["from_version"] = result.from_version;
    json["to_version"] = result.to_version;
    json["message"] = result.message;
    json["timestamp"] = result.timestamp;
    // ordered_json keeps the fields in insertion order, and the replace handler writes invalid
    // UTF-8 as the replacement character instead of throwing.
    return json.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return talo::fail(e.what());
  }
}

std::string unix_timestamp_string(std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  std::int64_t seconds = 0;
  // Zero and earlier times give 0; a positive duration is truncated, so 1.9 seconds past the epoch
  // gives 1s_since_epoch.
  if (since_epoch > std::chrono::system_clock::duration::zero()) {
    seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  }
  return fmt::format("{}s_since_epoch", seconds);
}

std::string unix_timestamp_string() {
  return unix_timestamp_string(std::chrono::system_clock::now());
}

asio::awaitable<void> write_update_result(fs::path data_dir, UpdateResult result,
                                          asio::any_io_executor blocking_pool) {
  co_await talo::run_blocking(std::move(blocking_pool), [&] {
    write_update_result_blocking(data_dir, result);
    // The value is discarded; only the file work matters.
    return true;
  });
}

asio::awaitable<talo::Result<>> rollback_from_backup(fs::path install, fs::path backup,
                                                     asio::any_io_executor blocking_pool) {
  log::info(kTarget, "Rolling back update from backup");
  co_return co_await talo::run_blocking(std::move(blocking_pool),
                                        [&] { return rollback_blocking(install, backup); });
}

}  // namespace talo_updater
