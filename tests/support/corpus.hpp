// The third-party test corpora: shared/corpora beside the repository, or the folder that the
// build option or the environment variable TALO_CORPORA_DIR names (the variable wins).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/files/path_text.hpp"

#ifndef TALO_CORPORA_DIR
#error "TALO_CORPORA_DIR names the folder of the test corpora"
#endif

namespace talo_test {

// Returns whether the tests run under CI (the environment variable CI is "true").
inline bool under_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

// Returns the corpus folder `name` when it holds `marker` (a file every copy of it has), also
// when the corpora are named by a Unix path in a Windows build under Wine (drive Z: is the
// Unix root). Otherwise returns nothing and skips the calling test, or fails it under CI, whose
// clone always has the corpora beside it: a test that returns on nothing is never lost silently.
inline std::optional<std::filesystem::path> corpus_dir(std::string_view name,
                                                       std::string_view marker) {
  const char* from_env = std::getenv("TALO_CORPORA_DIR");
  const std::string root = from_env != nullptr && *from_env != '\0' ? from_env : TALO_CORPORA_DIR;
  std::vector<std::string> candidates{root};
  if (root.starts_with('/')) candidates.push_back("Z:" + root);
  std::error_code ec;
  for (const std::string& base : candidates) {
    std::filesystem::path dir = talo::path_from_utf8(base) / talo::path_from_utf8(name);
    if (std::filesystem::is_regular_file(dir / talo::path_from_utf8(marker), ec)) return dir;
  }
  const std::string missing =
      "no corpus \"" + std::string(name) + "\" (with " + std::string(marker) + ") at " + root;
  if (under_ci()) {
    ADD_FAILURE() << missing << "; CI must have it";
  } else {
    [&] { GTEST_SKIP() << missing; }();
  }
  return std::nullopt;
}

}  // namespace talo_test
