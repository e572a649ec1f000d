#include "common/files/backup_state.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <span>
#include <system_error>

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
  auto file = OutputFile::create(marker_path(backup));
  if (!file) return fail(std::move(file.error()));
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (auto written = file->write(bytes); !written) return written;
  return file->close();
}

Result<> release_backup(const std::filesystem::path& backup) {
  const std::filesystem::path marker = marker_path(backup);
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(marker, ec))) return {};
  return remove_file(marker);
}

}  // namespace talo
