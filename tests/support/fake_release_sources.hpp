// Release sources and an update application for tests: scripted answers, recorded calls.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "updater/src/update/update_check.hpp"

namespace talo_test {

// Returns a release of `version` with a download address and `size`.
inline talo_updater::UpdateInfo release_of(std::string version, std::uint64_t size = 0) {
  std::string url = "http://127.0.0.1/talo-" + version + "-windows-x64.zip";
  return {.version = std::move(version), .download_url = std::move(url), .size = size};
}

// Answers every call with the scripted values.
class FakeReleaseSources {
 public:
  std::string installed = "0.4.22";
  // No manifest configured unless scripted.
  talo::Result<std::optional<talo_updater::UpdateInfo>> manifest = std::nullopt;
  talo::Result<talo_updater::UpdateInfo> latest = talo::fail("no release scripted");

  std::vector<std::filesystem::path> version_reads;
  int manifest_calls = 0;
  int latest_calls = 0;

  // Returns sources that answer from this script; it must outlive them.
  talo_updater::ReleaseSources sources() {
    return {
        .current_version = [this](std::filesystem::path data_dir) -> asio::awaitable<std::string> {
          version_reads.push_back(std::move(data_dir));
          co_return installed;
        },
        .manifest = [this](const talo_updater::UpdaterConfig&)
            -> asio::awaitable<talo::Result<std::optional<talo_updater::UpdateInfo>>> {
          ++manifest_calls;
          co_return manifest;
        },
        .latest_release = [this](const talo_updater::UpdaterConfig&)
            -> asio::awaitable<talo::Result<talo_updater::UpdateInfo>> {
          ++latest_calls;
          co_return latest;
        },
    };
  }
};

// An update application that records what it was given and answers `result`.
class FakeApplyUpdate {
 public:
  struct Call {
    std::filesystem::path install_dir;
    std::string current_version;
    talo_updater::UpdateInfo release;
  };

  talo::Result<bool> result = true;
  std::vector<Call> calls;

  // Returns the application; this object must outlive it.
  talo_updater::ApplyUpdate apply() {
    return [this](const talo_updater::UpdaterConfig&, const std::filesystem::path& install_dir,
                  const std::string& current,
                  const talo_updater::UpdateInfo& release) -> asio::awaitable<talo::Result<bool>> {
      calls.push_back({install_dir, current, release});
      co_return result;
    };
  }
};

}  // namespace talo_test
