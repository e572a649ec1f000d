#include "common/archive/zip_extract.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include "common/archive/zip_reader.hpp"
#include "common/files/directories.hpp"
#include "common/files/file_moves.hpp"
#include "common/files/output_file.hpp"
#include "common/files/path_text.hpp"
#include "common/files/read_only_file.hpp"

namespace talo {
namespace {

constexpr std::size_t kPieceSize = 8 * 1024;

// Returns `dest` joined with the entry's relative path, both separators of the name taken as
// separators of this platform.
std::filesystem::path output_path(const std::filesystem::path& dest, std::string_view relative) {
  std::string name(relative);
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  return (dest / path_from_utf8(name)).make_preferred();
}

// Returns a name beside `path` for the file while it is written: `path` with ".partial"
// appended, or with a number after that when an entry of that name is there already (a file
// of the archive itself, or one left by an extraction that was cut off).
std::filesystem::path partial_path(const std::filesystem::path& path) {
  constexpr int kTries = 100;
  std::filesystem::path partial = path;
  partial += ".partial";
  for (int n = 2; n <= kTries; ++n) {
    std::error_code ec;
    if (std::filesystem::symlink_status(partial, ec).type() ==
        std::filesystem::file_type::not_found) {
      break;
    }
    partial = path;
    partial += ".partial" + std::to_string(n);
  }
  return partial;
}

Result<> copy_data(ZipEntryReader& data, OutputFile& file) {
  std::array<std::uint8_t, kPieceSize> piece;
  for (;;) {
    Result<std::size_t> n = data.read(piece);
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) return file.close();
    if (auto r = file.write(std::span(piece.data(), *n)); !r) return r;
  }
}

// Writes the entry's data to a file beside `path` and renames that over `path` once the data
// was read to its end (its CRC-32 checked there) and the file closed, so that a failure leaves
// no partly written file under the entry's name; on a failure the file beside is removed.
Result<> write_file(ZipEntryReader& data, const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    if (auto r = create_dirs(path.parent_path()); !r) return r;
  }
  const std::filesystem::path partial = partial_path(path);
  Result<OutputFile> file = OutputFile::create(partial);
  if (!file) return fail(std::move(file.error()));
  Result<> written = copy_data(data, *file);
  if (written) written = rename_file(partial, path);
  if (!written) {
    (void)file->close();
    (void)remove_file(partial);
  }
  return written;
}

// Returns `error` under `context`, or unchanged when there is no context.
Error with_text(Error error, std::string_view context) {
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
    Result<ZipEntryReader> data = zip->open_entry(i);
    if (!data) return fail(std::move(data.error()));
    const ZipEntry& entry = zip->entry(i);
    std::optional<std::string_view> relative = entry.safe_relative_path();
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
