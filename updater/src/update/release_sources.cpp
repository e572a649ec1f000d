/*
 * Implements the three release sources. The installed version comes from the staging area's
 * version file, read on a blocking pool. The other two are the release a configured manifest
 * describes and the latest release of the configured repository from the releases API. Each
 * fetcher builds its own HTTP client with the updater's user agent and its own time-out, sends a
 * GET, and decodes the JSON body through the record types. It then narrows the record to an
 * UpdateInfo for the Windows build. release_sources binds the three to the given HTTP factory, API
 * base and pool as the ReleaseSources callables.
 */
#include "updater/src/update/release_sources.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <utility>

#include "common/blocking_pool.hpp"
#include "common/files/file_handle.hpp"
#include "common/json/record_reader.hpp"
#include "common/net/digest_companion.hpp"
#include "common/text/printable.hpp"
#include "common/text/unicode_text.hpp"
#include "common/text/utf8.hpp"
#include "updater/src/update/release_records.hpp"
#include "updater/src/update/staging_area.hpp"
#include "updater/src/version.hpp"

namespace talo_updater {
namespace {

namespace fs = std::filesystem;

// The other platforms' entries are decoded but ignored.
constexpr std::string_view kPlatformKey = "windows_x64";

// Returns the whole file at `path`, or nothing when it cannot be read.
std::optional<std::string> read_whole_file(const fs::path& path) {
  auto file = talo::open_file(path, talo::FileMode::read);
  if (!file) return std::nullopt;
  std::string bytes;
  std::array<std::uint8_t, 4096> buffer{};
  for (;;) {
    // Each read starts at the offset equal to the bytes gathered so far, so every 4096-byte chunk
    // continues where the last one ended. A zero-byte read marks the end, and any read error
    // discards what was gathered.
    auto got = talo::read_at(*file, bytes.size(), buffer);
    if (!got) return std::nullopt;
    if (*got == 0) return bytes;
    bytes.append(reinterpret_cast<const char*>(buffer.data()), *got);
  }
}

talo::Result<std::unique_ptr<talo::HttpClient>> build_client(const talo::HttpClientFactory& http,
                                                             std::uint64_t timeout_secs) {
  // A failing factory becomes the fetcher's error before any request is sent.
  return http(talo::HttpClientSettings{.user_agent = kUpdaterUserAgent,
                                       .timeout = std::chrono::seconds(timeout_secs)});
}

}  // namespace

asio::awaitable<std::string> read_current_version(fs::path data_dir,
                                                  asio::any_io_executor blocking_pool) {
  const fs::path path = current_version_file(data_dir);
  std::optional<std::string> text = co_await talo::run_blocking(
      std::move(blocking_pool), [&path] { return read_whole_file(path); });
  // A missing, unreadable or non-UTF-8 file falls back to the running build's compiled version,
  // which is then reported as installed.
  if (!text || !talo::is_valid_utf8(*text)) co_return std::string(UPDATER_VERSION);
  // Example: "1.4.2\r\n" gives "1.4.2".
  co_return std::string(talo::trim_white_space(*text));
}

asio::awaitable<talo::Result<std::optional<UpdateInfo>>> fetch_manifest(
    const UpdaterConfig& config, const talo::HttpClientFactory& http) {
  const std::string& url = config.update.manifest_url;
  // An empty URL means no manifest, and run_check_command then asks the releases API instead.
  if (url.empty()) co_return std::nullopt;
  auto client = build_client(http, MANIFEST_HTTP_TIMEOUT_SECS);
  if (!client) co_return talo::fail(std::move(client.error()));

  // The body of an answer outside 2xx is not read.
  auto response = co_await (*client)->get(url, {.require_success = true});
  // With require_success, an answer outside 2xx comes back as an error. Only a body that fails
  // after the status arrived is labelled a parse failure.
  if (!response) {
    // The status had arrived when the body failed: that is a body that cannot be read.
    const bool body = talo::is_body_read_error(response.error());
    co_return talo::fail(
        std::move(response.error())
            .context(body ? "Failed to parse manifest JSON" : "Failed to fetch manifest"));
  }
  // A response outside 2xx that still comes back without an error is turned into a failure here,
  // naming its status.
  if (!response->success()) {
    co_return talo::fail(fmt::format("Manifest returned {}", talo::status_text(response->status)));
  }
  // A decoding failure gets the same context as an unreadable body, so both read as "Failed to
  // parse manifest JSON".
  auto manifest = talo::read_json(response->body, manifest_type());
  if (!manifest) {
    co_return talo::fail(talo::body_decoding_error(std::move(manifest.error()))
                             .context("Failed to parse manifest JSON"));
  }
  // The key is copied into a std::string because the map's default comparator takes only its key
  // type.
  auto entry = manifest->platforms.find(std::string(kPlatformKey));
  if (entry == manifest->platforms.end()) {
    co_return talo::fail("No windows_x64 platform in manifest");
  }
  // The entry's strings are moved out because the manifest is dropped right after. The asset's
  // binary and installer fields are not carried into UpdateInfo.
  PlatformAsset& asset = entry->second;
  co_return UpdateInfo{.version = std::move(manifest->version),
                       .download_url = std::move(asset.download_url),
                       .sha256 = std::move(asset.sha256),
                       .size = asset.size};
}

asio::awaitable<talo::Result<UpdateInfo>> fetch_latest_release(const UpdaterConfig& config,
                                                               const talo::HttpClientFactory& http,
                                                               std::string api_base) {
  // With api_base B and repository "o/r", the URL is B/repos/o/r/releases/latest.
  const std::string url =
      fmt::format("{}/repos/{}/releases/latest", api_base, config.update.releases_repo);
  auto client = build_client(http, RELEASES_HTTP_TIMEOUT_SECS);
  if (!client) co_return talo::fail(std::move(client.error()));

  // An error status whose body cannot be read comes back with the empty body.
  auto response = co_await (*client)->get(url, {.error_body_optional = true});
  if (!response) co_return talo::fail(std::move(response.error()));
  // The error carries the status and at most kMaxErrorBodyBytes of the body text.
  if (!response->success()) {
    co_return talo::fail(fmt::format("GitHub API returned {}: {}",
                                     talo::status_text(response->status),
                                     talo::cut_text(response->text(), kMaxErrorBodyBytes)));
  }
  auto release = talo::read_json(response->body, github_release_type());
  if (!release) co_return talo::fail(talo::body_decoding_error(std::move(release.error())));

  // Strips every leading 'v', so "v1.2.0" and "vv1.2.0" both give "1.2.0". The view points into
  // release, which lives until it is copied into the returned string.
  std::string_view version = release->tag_name;
  while (version.starts_with('v')) version.remove_prefix(1);

  const std::vector<GitHubAsset>& assets = release->assets;
  // The first match in the API's asset order wins, for example "talo-windows-x64.zip". The match
  // is case-sensitive, so a name with "Windows" or ".ZIP" is not found.
  auto archive = std::find_if(assets.begin(), assets.end(), [](const GitHubAsset& a) {
    return a.name.find("windows") != std::string::npos && a.name.ends_with(".zip");
  });
  if (archive == assets.end()) co_return talo::fail("No windows ZIP asset found");

  std::optional<std::string> digest;
  const std::string companion_name = talo::digest_companion_name(archive->name);
  auto companion = std::find_if(assets.begin(), assets.end(),
                                [&](const GitHubAsset& a) { return a.name == companion_name; });
  // The digest is optional. A missing companion, a failed or non-2xx fetch, or a body that
  // companion_digest rejects all leave sha256 empty, and the release is still returned. The
  // companion request reuses the client and is capped at kMaxCompanionBytes.
  if (companion != assets.end()) {
    auto answer =
        co_await (*client)->get(companion->browser_download_url,
                                {.max_bytes = talo::kMaxCompanionBytes, .require_success = true});
    if (answer && answer->success()) digest = talo::companion_digest(answer->body);
  }
  co_return UpdateInfo{.version = std::string(version),
                       .download_url = archive->browser_download_url,
                       .sha256 = std::move(digest),
                       .size = archive->size};
}

// The pool is moved into the first callable, and the factory is copied into the other two.
// fetch_manifest and fetch_latest_release keep a reference to that copied factory, so the
// std::function must outlive each awaitable it returns.
ReleaseSources release_sources(talo::HttpClientFactory http, std::string releases_api,
                               asio::any_io_executor blocking_pool) {
  return ReleaseSources{
      .current_version =
          [pool = std::move(blocking_pool)](fs::path data_dir) {
            return read_current_version(std::move(data_dir), pool);
          },
      .manifest = [http](const UpdaterConfig& config) { return fetch_manifest(config, http); },
      .latest_release =
          [http, api = std::move(releases_api)](const UpdaterConfig& config) {
            return fetch_latest_release(config, http, api);
          },
  };
}

}  // namespace talo_updater
