/*
 * Removes and copies directory trees. Each entry is classified by entry_kind, which never follows
 * a link, so a link is removed or reported as itself and never descended into. remove_tree lists a
 * directory in full before removing its children depth first, then removes the emptied directory.
 * copy_tree and tree_holds_file walk the source recursively with for_each_entry.
 */
#include "common/files/file_tree.hpp"

#include <system_error>
#include <utility>
#include <vector>

#include "common/files/directories.hpp"
#include "common/files/file_copy.hpp"

namespace talo {

namespace fs = std::filesystem;
using detail::EntryKind;

Result<> remove_tree(const fs::path& path) {
  auto kind = detail::entry_kind(path);
  if (!kind) return fail(std::move(kind.error()));
  // Nothing at the path counts as already removed.
  if (*kind == EntryKind::missing) return {};
  if (*kind == EntryKind::directory) {
    // Listed whole first: the listing does not see the removals made while it runs.
    std::vector<fs::path> entries;
    auto listed = for_each_entry(path, [&](const fs::directory_entry& entry) -> Result<> {
      entries.push_back(entry.path());
      return {};
    });
    // A failed listing stops everything before any child is removed.
    if (!listed) return listed;
    for (const fs::path& entry : entries) {
      // Each child may be a whole subtree. The first failure ends the removal, and the children
      // removed before it stay removed.
      if (auto removed = remove_tree(entry); !removed) return removed;
    }
  }
  // A directory is empty by now, so remove_entry can take it away like a file or a link.
  return detail::remove_entry(path);
}

Result<> copy_tree(const fs::path& source, const fs::path& target, const TreeCopyOptions& options) {
  // The target is created even when the source turns out to be empty, so an empty source still
  // gives an empty target.
  if (auto made = create_dirs(target); !made) return made;
  return for_each_entry(source, [&](const fs::directory_entry& entry) -> Result<> {
    const fs::path& from = entry.path();
    const fs::path name = from.filename();
    auto kind = detail::entry_kind(from);
    if (!kind) return fail(std::move(kind.error()));
    switch (*kind) {
      // A link is only reported to on_link and never copied. When on_link is empty, the link is
      // skipped silently.
      case EntryKind::link:
        if (options.on_link) options.on_link(from);
        return {};
      case EntryKind::directory:
        return copy_tree(from, target / name, options);
      // An entry that vanished after listing goes on to copy_file_replacing, so its failure to
      // open becomes the error that is returned.
      case EntryKind::missing:  // gone since it was listed: the copy reports it
      case EntryKind::file:
        if (options.skip_file && options.skip_file(name)) return {};
        return copy_file_replacing(from, target / name);
    }
    // This is reached only for a value outside EntryKind's four enumerators.
    return {};
  });
}

bool tree_holds_file(const fs::path& source, const TreeCopyOptions& options) {
  bool found = false;
  (void)for_each_entry(source, [&](const fs::directory_entry& entry) -> Result<Listing> {
    auto kind = detail::entry_kind(entry.path());
    // An entry that cannot be classified counts as nothing, and the search goes on.
    if (!kind) return Listing::next;
    if (*kind == EntryKind::directory) {
      // Once found becomes true, the listing stops, so a later entry never sets it back to false.
      found = tree_holds_file(entry.path(), options);
    } else if (*kind == EntryKind::file) {
      found = !(options.skip_file && options.skip_file(entry.path().filename()));
    }
    return found ? Listing::stop : Listing::next;
  });
  return found;
}

}  // namespace talo
