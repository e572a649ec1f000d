/*
 * Extracts every entry of a ZIP archive below a destination directory, in the archive's order. The
 * archive file is opened and handed to ZipArchive. Each file entry's reader is streamed into a new
 * file in 8 KiB pieces, and directory entries are only created. The first entry that fails, or
 * that has no safe relative path, stops the extraction, and entries written before it stay on
 * disk. On success the result is the number of entries, directories included.
 */
#include "common/zip_extract.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include "common/directories.hpp"
#include "common/output_file.hpp"
#include "common/path_text.hpp"
#include "common/read_only_file.hpp"
#include "common/zip_reader.hpp"

namespace talo {
namespace {

constexpr std::size_t kPieceSize = 8 * 1024;

// Returns `dest` joined with the entry's relative path, both separators of the name taken as
// separators of this platform.
std::filesystem::path output_path(const std::filesystem::path& dest, std::string_view relative) {
  std::string name(relative);
  for (char& c : name) {
    // A backslash in the name is taken as a separator on every platform. For example, "a\b.txt"
    // becomes the file b.txt inside a.
    if (c == '\\') c = '/';
  }
  return (dest / path_from_utf8(name)).make_preferred();
}

Result<> write_file(ZipEntryReader& data, const std::filesystem::path& path) {
  // Parent directories are created first, because a file entry may come before any directory entry
  // for its folder, or without one.
  if (path.has_parent_path()) {
    if (auto r = create_dirs(path.parent_path()); !r) return r;
  }
  Result<OutputFile> file = OutputFile::create(path);
  if (!file) return fail(std::move(file.error()));
  std::array<std::uint8_t, kPieceSize> piece;
  for (;;) {
    Result<std::size_t> n = data.read(piece);
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) break;
    if (auto r = file->write(std::span(piece.data(), *n)); !r) return r;
  }
  // The result of close() is returned, so a failure at close fails the entry too.
  return file->close();
}

// Returns `error` under `context`, or unchanged when there is no context.
Error with_text(Error error, std::string_view context) {
  // With empty context the error passes through unchanged.
  if (context.empty()) return error;
  return std::move(error).context(std::string(context));
}

}  // namespace

Result<std::size_t> extract_zip(const std::filesystem::path& archive,
                                const std::filesystem::path& dest, const ZipExtractTexts& texts) {
  Result<ReadOnlyFile> file = ReadOnlyFile::open(archive);
  if (!file) return fail(with_text(std::move(file.error()), texts.open_failed));
  Result<ZipArchive> zip = ZipArchive::open(std::make_unique<ReadOnlyFile>(std::move(*file)));
  if (!zip) return fail(with_text(std::move(zip.error()), texts.invalid_archive));

  for (std::size_t i = 0; i < zip->size(); ++i) {
    // Each entry is opened before its path is checked. An entry that cannot be opened stops the
    // extraction, even if it is a directory.
    Result<ZipEntryReader> data = zip->open_entry(i);
    if (!data) return fail(std::move(data.error()));
    const ZipEntry& entry = zip->entry(i);
    std::optional<std::string_view> relative = entry.safe_relative_path();
    // An unsafe name fails the whole extraction instead of being skipped.
    if (!relative) return fail(std::string(texts.unsafe_entry));
    std::filesystem::path path = output_path(dest, *relative);
    if (entry.is_directory()) {
      if (auto r = create_dirs(path); !r) return fail(std::move(r.error()));
    } else {
      if (auto r = write_file(*data, path); !r) return fail(std::move(r.error()));
    }
  }
  return zip->size();
}

}  // namespace talo
