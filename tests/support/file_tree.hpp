// Directory trees for tests, written from and read into a map of relative paths: "a/b.txt"
// holds the file's contents, "a/" marks a directory (its value is empty).
#pragma once

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/error.hpp"
#include "common/files/file_copy.hpp"
#include "tests/support/temp_dir.hpp"

namespace talo_test {

using FileTree = std::map<std::string, std::string>;

// Creates every entry of `tree` below `root` (parents as needed); replaces existing files.
inline void make_tree(const std::filesystem::path& root, const FileTree& tree) {
  for (const auto& [relative, contents] : tree) {
    const std::filesystem::path path = root / std::filesystem::path(relative).make_preferred();
    if (relative.ends_with('/')) {
      std::filesystem::create_directories(path);
      continue;
    }
    std::filesystem::create_directories(path.parent_path());
    talo_test::write_file(path, contents);
  }
}

// Removes `root` with its contents and makes it again, holding the entries of `tree` alone.
inline void remake_tree(const std::filesystem::path& root, const FileTree& tree) {
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  make_tree(root, tree);
}

// Returns every entry below `root` (empty when it does not exist); links are not followed.
inline FileTree read_tree(const std::filesystem::path& root) {
  FileTree tree;
  if (!std::filesystem::exists(root)) return tree;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    std::u8string generic = entry.path().lexically_relative(root).generic_u8string();
    std::string relative(generic.begin(), generic.end());
    if (entry.is_directory()) {
      tree[relative + "/"] = "";
    } else {
      tree[relative] = talo_test::read_file(entry.path());
    }
  }
  return tree;
}

// Makes `link` a symbolic link to the directory `target`; returns false where none can be made
// (MinGW's std::filesystem makes no link; tests/win makes Windows' own).
inline bool make_directory_link(const std::filesystem::path& target,
                                const std::filesystem::path& link) {
  std::error_code ec;
  std::filesystem::create_directory_symlink(target, link, ec);
  return !ec;
}

// Returns the names in `dir` in the order in which the system lists them.
inline std::vector<std::string> listing_order(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::u8string name = entry.path().filename().u8string();
    names.emplace_back(name.begin(), name.end());
  }
  return names;
}

// Returns the position of the entry `name` in listing_order(dir), or the number of entries
// when `dir` holds none of that name.
inline std::size_t listing_position(const std::filesystem::path& dir, std::string_view name) {
  const std::vector<std::string> names = listing_order(dir);
  return static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin());
}

// Calls `make(name)`, which makes the entry `name` in `dir`, for the names `stem`, `stem`-1,
// `stem`-2, ... (at most `tries` of them) until the entry made is listed before the entry
// `before`, and returns the names made: the last of them is listed before `before` unless
// `tries` names did not do (which the caller checks). A stem beginning with "0" lists before
// letters where the listing is sorted; where it is in hash order, a few names do.
inline std::vector<std::string> make_listed_before(
    const std::filesystem::path& dir, std::string_view before, const std::string& stem,
    const std::function<void(const std::string&)>& make, int tries = 16) {
  std::vector<std::string> made;
  for (int i = 0; i < tries; ++i) {
    made.push_back(i == 0 ? stem : stem + "-" + std::to_string(i));
    make(made.back());
    if (listing_position(dir, made.back()) < listing_position(dir, before)) break;
  }
  return made;
}

// Returns the error chain (talo::format_chain) of copying the file `from` over `to` with
// talo::copy_file_replacing, where the copy is meant to fail (`to` a directory, say); a copy
// that succeeds gives "(copied)", which no error reads.
inline std::string copy_error(const std::filesystem::path& from, const std::filesystem::path& to) {
  auto copied = talo::copy_file_replacing(from, to);
  return copied ? std::string("(copied)") : talo::format_chain(copied.error());
}

}  // namespace talo_test
