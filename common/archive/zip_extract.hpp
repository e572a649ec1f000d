// Extraction of a ZIP archive below a directory, by the same rules in both programs; each
// program supplies the texts that its errors carry.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "common/error.hpp"

namespace talo {

// The calling program's texts for the failures that extraction reports in its own words.
struct ZipExtractTexts {
  // The context over the system error when the archive file cannot be opened; none if empty.
  std::string_view open_failed;
  // The context over the reader's error when the file cannot be read as a ZIP archive (no
  // end record, a damaged central directory, an I/O error); none if empty.
  std::string_view invalid_archive;
  // The error, without a cause, for an entry whose name would leave the destination.
  std::string_view unsafe_entry;
};

// Unpacks every entry of the ZIP archive `archive` below the directory `dest`, in the order of
// its central directory: directory entries become directories, file entries files (replacing
// files of the same name; parents created as needed); backslashes in names are separators
// too. Returns the number of entries in the central directory. Blocks the calling thread;
// logs nothing. Fails with the texts of `texts` as they say, and otherwise with the failing
// entry's reader or system error unchanged. Each file is written beside its path (its name
// with ".partial" appended) and renamed into place only once its data was read to the end,
// CRC-32 checked, and the file closed; a failure removes that file (ignoring a failure of the
// removal), so the failing entry's path holds what was there before or nothing. Stops at the
// first failure; the entries already written stay, and nothing else is removed.
[[nodiscard]] Result<std::size_t> extract_zip(const std::filesystem::path& archive,
                                              const std::filesystem::path& dest,
                                              const ZipExtractTexts& texts);

}  // namespace talo
