/*
 * Unpacks a ZIP archive onto disk. The archive is read through a read-only file, and each entry's
 * name is checked to stay inside the destination and mapped to a native path. The entry then
 * becomes a directory, or its data is streamed to a file in 8 KiB pieces.
 */
#include "updater/src/updater_extract.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include "common/output_file.hpp"
#include "common/path_text.hpp"
#include "common/read_only_file.hpp"
#include "common/zip_reader.hpp"

namespace talo_updater {
namespace {

constexpr std::size_t piece_size = 8 * 1024;

talo::Error filesystem_error(const std::error_code& ec) { return talo::os_error(ec); }

talo::Result<> make_directories(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return talo::fail(filesystem_error(ec));
  return {};
}

// Returns `dest` joined with the entry's relative path, both separators of the name taken as
// separators of this platform.
std::filesystem::path output_path(const std::filesystem::path& dest, std::string_view relative) {
  std::string name(relative);
  for (char& c : name) {
    // Names may use either slash; turning backslashes into forward slashes lets path_from_utf8
    // split them, and make_preferred then gives native separators, so `bin\a.exe` becomes
    // `<dest>\bin\a.exe` on Windows.
    if (c == '\\') c = '/';
  }
  return (dest / talo::path_from_utf8(name)).make_preferred();
}

talo::Result<> write_file(talo::ZipEntryReader& data, const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    // Parents are created first because an archive need not list a file's directories before the
    // file.
    if (auto r = make_directories(path.parent_path()); !r) return r;
  }
  talo::Result<talo::OutputFile> file = talo::OutputFile::create(path);
  if (!file) return std::unexpected(std::move(file.error()));
  std::array<std::uint8_t, piece_size> piece;
  for (;;) {
    talo::Result<std::size_t> n = data.read(piece);
    if (!n) return std::unexpected(std::move(n.error()));
    // A read of zero bytes marks the end of the entry's data.
    if (*n == 0) break;
    if (auto r = file->write(std::span(piece.data(), *n)); !r) return r;
  }
  // close's result is returned, so a failure while closing fails the entry.
  return file->close();
}

}  // namespace

talo::Result<> extract_zip(const std::filesystem::path& archive,
                           const std::filesystem::path& dest) {
  talo::Result<talo::ReadOnlyFile> file = talo::ReadOnlyFile::open(archive);
  if (!file) return std::unexpected(std::move(file.error()).context("Failed to open ZIP"));
  talo::Result<talo::ZipArchive> zip =
      talo::ZipArchive::open(std::make_unique<talo::ReadOnlyFile>(std::move(*file)));
  if (!zip) return std::unexpected(std::move(zip.error()).context("Invalid ZIP"));

  for (std::size_t i = 0; i < zip->size(); ++i) {
    // The entry's reader is opened before its name is checked, so a reader error is reported ahead
    // of an unsafe name.
    talo::Result<talo::ZipEntryReader> data = zip->open_entry(i);
    if (!data) return std::unexpected(std::move(data.error()));
    const talo::ZipEntry& entry = zip->entry(i);
    std::optional<std::string_view> relative = entry.safe_relative_path();
    if (!relative) return talo::fail("Invalid ZIP entry");
    std::filesystem::path path = output_path(dest, *relative);
    if (entry.is_directory()) {
      if (auto r = make_directories(path); !r) return r;
    } else {
      if (auto r = write_file(*data, path); !r) return r;
    }
  }
  return {};
}

}  // namespace talo_updater
