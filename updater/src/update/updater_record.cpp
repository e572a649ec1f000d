#include "updater/src/update/updater_record.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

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

void write_update_result_blocking(const fs::path& data_dir, const UpdateResult& result) {
  (void)talo::create_dirs(updates_dir(data_dir));
  auto text = serialize_update_result(result);
  if (!text) return;
  auto file = talo::OutputFile::create(update_result_file(data_dir));
  if (!file) return;
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
  if (!file->write(bytes)) return;
  (void)file->close();
}

// Copies the backed-up file `source` over `destination`. A file that could not be replaced
// (held open) but holds the backup's bytes already needs no restore.
talo::Result<> restore_file(const fs::path& source, const fs::path& destination) {
  auto copied = talo::copy_file_replacing(source, destination);
  if (!copied && talo::same_file_contents(source, destination)) return {};
  return copied;
}

// Restores every entry that can be restored: the plain files first (the executables, which a
// file held open in a tree must not keep from their place), then the directories, each group in
// listing order. Returns the first error: the listing's, else the first entry's that failed.
talo::Result<> restore_entries(const fs::path& install, const fs::path& backup) {
  std::vector<fs::path> files;
  std::vector<fs::path> dirs;
  auto listed =
      talo::for_each_entry(backup, [&](const fs::directory_entry& entry) -> talo::Result<> {
        const fs::path& source = entry.path();
        if (talo::is_backup_marker(source.filename())) return {};
        std::error_code type_ec;
        (fs::is_directory(source, type_ec) ? dirs : files).push_back(source);
        return {};
      });
  std::optional<talo::Error> first;
  if (!listed) first = std::move(listed.error());
  auto keep_first = [&](talo::Result<> step) {
    if (!step && !first) first = std::move(step.error());
  };
  const fs::path target = executables_dir(install);
  for (const fs::path& source : files) {
    keep_first(restore_file(source, target / source.filename()));
  }
  for (const fs::path& source : dirs) {
    const fs::path destination = install / source.filename();
    (void)talo::remove_tree(destination);
    keep_first(detail::copy_dir_recursive_blocking(source, destination));
  }
  if (first) return talo::fail(std::move(*first));
  return {};
}

// Restores the backup and records its state: kept after a failure (the installation may now
// be partly new, and only the backup holds what ran), released after a success.
talo::Result<> rollback_blocking(const fs::path& install, const fs::path& backup) {
  auto restored = restore_entries(install, backup);
  if (restored) {
    (void)talo::release_backup(backup);
    return restored;
  }
  if (auto marked = talo::mark_backup_kept(backup, fmt::format("{:#}", restored.error()));
      !marked) {
    log::warn(kTarget, "Failed to mark the backup as kept", {log::plain("error", marked.error())});
  }
  return restored;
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
    return json.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return talo::fail(e.what());
  }
}

std::string unix_timestamp_string(std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  std::int64_t seconds = 0;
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
