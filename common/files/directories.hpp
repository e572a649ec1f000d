// Directory listing and creation with the system's errors, as every directory step needs them.
#pragma once

#include <filesystem>
#include <system_error>
#include <type_traits>
#include <utility>

#include "common/error.hpp"

namespace talo {

// Creates `dir` and any missing parents; an existing directory is success. Fails with the
// system's error.
[[nodiscard]] Result<> create_dirs(const std::filesystem::path& dir);

// What a visitor of for_each_entry tells the listing: go on with the next entry, or end the
// listing with success.
enum class Listing { next, stop };

// Calls `visit(entry)` (a const std::filesystem::directory_entry&, returning Result<> or
// Result<Listing>) for each entry of `dir` in the order the system lists them. Fails with the
// system's error when the listing cannot be opened or read further, or with the first failure
// of `visit`, which ends the listing; Listing::stop ends it with success. A caller that stops
// quietly where the listing fails drops the result.
template <class Visit>
[[nodiscard]] Result<> for_each_entry(const std::filesystem::path& dir, Visit&& visit) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return fail(os_error(ec));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    auto visited = visit(*it);
    if (!visited) return fail(std::move(visited.error()));
    if constexpr (std::is_same_v<decltype(visited), Result<Listing>>) {
      if (*visited == Listing::stop) return {};
    }
  }
  if (ec) return fail(os_error(ec));
  return {};
}

}  // namespace talo
