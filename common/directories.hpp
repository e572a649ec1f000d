// Directory listing with the system's errors, as every directory loop needs it.
#pragma once

#include <filesystem>
#include <system_error>

#include "common/error.hpp"

namespace talo {

// Calls `visit(entry)` (a const std::filesystem::directory_entry&, returning Result<>) for
// each entry of `dir` in the order the system lists them. Fails with the system's error when
// the listing cannot be opened or read further, or with the first failure of `visit`, which
// ends the listing.
template <class Visit>
[[nodiscard]] Result<> for_each_entry(const std::filesystem::path& dir, Visit&& visit) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return fail(os_error(ec));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (auto visited = visit(*it); !visited) return visited;
  }
  if (ec) return fail(os_error(ec));
  return {};
}

}  // namespace talo
