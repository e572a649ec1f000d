// Where the updater learns which version is installed and which release is the newest on offer.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/net/http_client.hpp"
#include "updater/src/config/config.hpp"

namespace talo_updater {

// Total time-outs of the fetchers' requests, in seconds.
inline constexpr std::uint64_t MANIFEST_HTTP_TIMEOUT_SECS = 10;
inline constexpr std::uint64_t RELEASES_HTTP_TIMEOUT_SECS = 15;
// The User-Agent of every request of both fetchers.
inline constexpr const char* kUpdaterUserAgent = "talo-updater";
// The most bytes of an error answer's body that the releases API's error carries.
inline constexpr std::size_t kMaxErrorBodyBytes = 4 * 1024;

// The newest release on offer, as a release source describes it.
struct UpdateInfo {
  std::string version;
  std::string download_url;
  std::optional<std::string> sha256;
  std::uint64_t size = 0;
  friend bool operator==(const UpdateInfo&, const UpdateInfo&) = default;
};

// Returns the installed version: the text of <data_dir>\updates\current-version.txt without
// Unicode white space at both ends (a byte-order mark is kept), or UPDATER_VERSION when the
// file cannot be read as UTF-8. Reads the file on `blocking_pool`; never fails.
asio::awaitable<std::string> read_current_version(std::filesystem::path data_dir,
                                                  asio::any_io_executor blocking_pool);

// Returns the release that the configured manifest describes (its `windows_x64` entry), or
// nothing when no manifest URL is configured (then builds no client and sends nothing).
// Builds its own client through `http`. Fails with "Failed to fetch manifest" over the
// client's error, "Manifest returned {status}", "Failed to parse manifest JSON" over the
// decoding error, or "No windows_x64 platform in manifest".
asio::awaitable<talo::Result<std::optional<UpdateInfo>>> fetch_manifest(
    const UpdaterConfig& config, const talo::HttpClientFactory& http);

// Returns the latest release of the configured repository from the releases API at
// `api_base` (talo::releases_api_base): the first asset whose name holds "windows" and ends in
// ".zip", with the digest of its companion asset "<name>.sha256" when that can be fetched and
// holds a token. Builds its own client through `http`. Fails with the client's error,
// "GitHub API returned {status}: {body}" (the body cut at kMaxErrorBodyBytes by
// talo::cut_text, and empty when it cannot be read), the decoding error, or "No windows ZIP
// asset found".
asio::awaitable<talo::Result<UpdateInfo>> fetch_latest_release(const UpdaterConfig& config,
                                                               const talo::HttpClientFactory& http,
                                                               std::string api_base);

// Where the update check and the check command learn the installed version and the newest
// release. Each callable must stay valid while an operation it returned runs.
struct ReleaseSources {
  // The installed version text; never fails.
  std::function<asio::awaitable<std::string>(std::filesystem::path data_dir)> current_version;
  // The release the manifest describes; nothing when no manifest URL is configured.
  std::function<asio::awaitable<talo::Result<std::optional<UpdateInfo>>>(
      const UpdaterConfig& config)>
      manifest;
  // The latest release of the configured repository.
  std::function<asio::awaitable<talo::Result<UpdateInfo>>(const UpdaterConfig& config)>
      latest_release;
};

// Returns the sources over the functions above: read_current_version on `blocking_pool`,
// fetch_manifest with clients built through `http`, and fetch_latest_release likewise at
// `releases_api` (talo::releases_api_base).
ReleaseSources release_sources(talo::HttpClientFactory http, std::string releases_api,
                               asio::any_io_executor blocking_pool);

}  // namespace talo_updater
