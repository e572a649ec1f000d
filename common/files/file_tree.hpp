// Removal and copy of directory trees that decide by each entry's own attributes and never
// follow a link: a symbolic link, and on Windows a reparse point that is a name surrogate
// (symbolic links and junctions), which MinGW's std::filesystem takes for what it points to.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "common/error.hpp"

namespace talo {

// Removes what is at `path`: a file, a link itself (never what it points to), or a directory
// with everything below it, where each link is likewise removed as itself. Succeeds when
// nothing is there. Stops at the first failure with the system's error; what was removed
// before it stays removed.
[[nodiscard]] Result<> remove_tree(const std::filesystem::path& path);

// What copy_tree does with the entries it does not copy.
struct TreeCopyOptions {
  // Returns whether the file (not a directory) of this name is left out; none when empty.
  std::function<bool(const std::filesystem::path& file_name)> skip_file;
  // Called with the path of each link found below the source, which is neither copied nor
  // descended into.
  std::function<void(const std::filesystem::path& link)> on_link;
};

// Copies the entries of the directory `source` into `target` (created with its missing
// parents) in listing order: directories recursively, files over what is there
// (copy_file_replacing). A link below `source` is passed to `options.on_link` and skipped;
// `source` itself is listed as the caller names it. Returns the first error, the system's own
// without context; entries not yet reached are not copied, what was copied stays.
[[nodiscard]] Result<> copy_tree(const std::filesystem::path& source,
                                 const std::filesystem::path& target,
                                 const TreeCopyOptions& options = {});

// Returns whether copy_tree(source, ..., options) would copy at least one file: whether a file
// that `options.skip_file` does not leave out lies below `source`, links not followed. What
// cannot be listed or told counts as nothing. Never fails.
bool tree_holds_file(const std::filesystem::path& source, const TreeCopyOptions& options = {});

namespace detail {

// Returns whether a Windows reparse point with the tag `reparse_tag` is a link: a name
// surrogate (bit 0x20000000 of the tag: symbolic links, junctions, ...), or a tag of 0, which
// no reparse point has and which stands for one whose tag could not be read (Wine gives it for
// its links). Any other reparse point (a deduplicated file, a cloud file placeholder, ...) is
// the file or directory that its attributes say.
constexpr bool is_link_reparse_tag(std::uint32_t reparse_tag) {
  constexpr std::uint32_t kNameSurrogate = 0x20000000;
  return reparse_tag == 0 || (reparse_tag & kNameSurrogate) != 0;
}

// The kind of a directory entry by its own attributes.
enum class EntryKind { missing, link, directory, file };

// Returns the kind of the entry at `path` without following a link; missing when nothing is
// there; the system's error when it cannot tell.
[[nodiscard]] Result<EntryKind> entry_kind(const std::filesystem::path& path);

// Removes the file, the empty directory or the link itself at `path`; on Windows clears its
// read-only attribute first, which would make the system refuse.
[[nodiscard]] Result<> remove_entry(const std::filesystem::path& path);

}  // namespace detail

}  // namespace talo
