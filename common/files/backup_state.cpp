/*
 * Keeps the restore-failed marker of a backup directory and drives a restore: the listing is split
 * into files and directories, each is handed to the caller's BackupRestore callbacks, and the
 * outcome either removes the marker or writes it with the first error.
 */
#include "common/files/backup_state.hpp"

#include <fmt/format.h>

#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "common/files/directories.hpp"
#include "common/files/file_moves.hpp"
#include "common/files/output_file.hpp"
#include "common/files/path_text.hpp"

namespace talo {
namespace {

std::filesystem::path marker_path(const std::filesystem::path& backup) {
  return backup / path_from_utf8(kRestoreFailedMarker);
}

}  // namespace

bool backup_is_kept(const std::filesystem::path& backup) {
  std::error_code ec;
  return std::filesystem::is_regular_file(marker_path(backup), ec);
}

bool is_backup_marker(const std::filesystem::path& name) {
  return name == path_from_utf8(kRestoreFailedMarker);
}

Result<> mark_backup_kept(const std::filesystem::path& backup, std::string_view reason) {
  const std::string text = fmt::format(
      "A restore of the installation from this backup failed: {}\n"
      "The backup is kept as it is until a restore from it succeeds or an update completes.\n",
      reason);
  return write_whole_file(marker_path(backup), text);
}

Result<> release_backup(const std::filesystem::path& backup) {
  const std::filesystem::path marker = marker_path(backup);
  std::error_code ec;
  // symlink_status makes a marker that is a link, even a dangling one, count as present; any error
  // querying it also counts as no marker.
  if (!std::filesystem::exists(std::filesystem::symlink_status(marker, ec))) return {};
  return remove_file(marker);
}

Result<> restore_backup(const std::filesystem::path& backup, const BackupRestore& restore) {
  std::vector<std::filesystem::path> files, dirs;
  auto listed = for_each_entry(backup, [&](const std::filesystem::directory_entry& entry) {
    if (is_backup_marker(entry.path().filename())) return Result<>{};
    // A failed type query counts the entry as a file, since is_directory then returns false.
    std::error_code type_ec;
    (entry.is_directory(type_ec) ? dirs : files).push_back(entry.path());
    return Result<>{};
  });

  std::optional<Error> first;
  if (!listed) first = std::move(listed.error());
  const auto keep_first = [&first](Result<> restored) {
    if (!restored && !first) first = std::move(restored.error());
  };
  // keep_first records an error only while none is held, so a listing failure, set earlier,
  // outranks every entry's.
  for (const auto& file : files) keep_first(restore.file(file));
  for (const auto& dir : dirs) keep_first(restore.directory(dir));

  if (!first) {
    (void)release_backup(backup);
    return {};
  }
  // The restore's own error is returned even when writing the marker fails.
  if (auto marked = mark_backup_kept(backup, format_chain(*first)); !marked) {
    restore.mark_failed(marked.error());
  }
  return fail(std::move(*first));
}

}  // namespace talo
