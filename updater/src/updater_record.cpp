/*
 * Writes the outcome of an update as indented JSON under the data directory, and restores an
 * install from a backup directory. Both are blocking file work that the awaitable wrappers hand to
 * the blocking pool. serialize_update_result builds the text the record writer stores, and
 * unix_timestamp_string gives a value for its timestamp. Failures of the record write are dropped,
 * while the rollback returns its result.
 */
#include "updater/src/updater_record.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <system_error>

#include "common/blocking_pool.hpp"
#include "common/directories.hpp"
#include "common/file_copy.hpp"
#include "common/file_tree.hpp"
#include "common/log.hpp"
#include "common/output_file.hpp"
#include "updater/src/staging_area.hpp"
#include "updater/src/updater_files.hpp"

namespace talo_updater {
namespace {

namespace fs = std::filesystem;
namespace log = talo::log;

constexpr std::string_view kTarget = "talo_updater::updater";

// Best effort: a failed serialization, file creation or write ends the call silently with nothing
// returned, and the updates directory is created first so that the file can be made.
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

talo::Result<> rollback_blocking(const fs::path& install, const fs::path& backup) {
  const fs::path target = executables_dir(install);
  return talo::for_each_entry(backup, [&](const fs::directory_entry& entry) -> talo::Result<> {
    const fs::path& source = entry.path();
    const fs::path name = source.filename();
    std::error_code type_ec;
    // A directory in the backup replaces the whole directory of the same name at the install root,
    // while every other entry is copied over the file of its name in the executables directory. An
    // error while checking the type goes to type_ec, and the entry is then handled as a file.
    if (fs::is_directory(source, type_ec)) {
      const fs::path destination = install / name;
      (void)talo::remove_tree(destination);
      return detail::copy_dir_recursive_blocking(source, destination);
    }
    return talo::copy_file_replacing(source, target / name);
  });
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
    // Uses an indent of two spaces and keeps non-ASCII text as it is. Invalid UTF-8 is replaced
    // instead of throwing, and any other exception from building the JSON comes back as a failure.
    return json.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return talo::fail(e.what());
  }
}

std::string unix_timestamp_string(std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  std::int64_t seconds = 0;
  // Times at or before the epoch give 0, and later ones are truncated to whole seconds, so 12.9 s
  // after the epoch gives "12s_since_epoch".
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
  // The parameters live by value in the coroutine frame, which stays alive while it awaits, so the
  // lambda may capture them by reference.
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
