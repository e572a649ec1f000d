// The first half of the helper's update run: the latest release fetched, checked and extracted,
// and the directories the new files are copied from.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/net/http_client.hpp"

namespace talo_helper {

// The User-Agent and the request time-out of the helper's HTTP client.
inline constexpr const char* kHelperUserAgent = "talo-update-helper/1.0";
inline constexpr std::uint64_t HELPER_HTTP_TIMEOUT_SECS = 300;

// The path of the release query below the releases API base.
inline constexpr std::string_view kLatestReleasePath =
    "/repos/drumet/talo-zyr-releases/releases/latest";
// The largest release archive accepted; a larger body fails the download.
inline constexpr std::uint64_t kMaxArchiveBytes = std::uint64_t{2} << 30;

// Writes one line of progress to the helper's log.
using LogLine = std::function<void(std::string_view message)>;

// Builds the blocking HTTP client of a run.
using BlockingHttpFactory =
    std::function<talo::Result<talo::BlockingHttpClient>(talo::HttpClientSettings settings)>;

// What fetching a release uses of the system.
struct ReleaseDownloadPlatform {
  BlockingHttpFactory http;
  std::string api_base;  // talo::releases_api_base
};

// The answer of the releases API as the helper reads it: a key that is absent, holds a value
// of another type, or is looked up in a value that is not an object is missing (an element of
// `assets` that is not an object has every key missing); other keys are skipped whatever
// their value, and of a key given twice the later value counts.
struct ReleaseAsset {
  std::optional<std::string> name;
  std::optional<std::string> browser_download_url;
};
struct ReleaseRecord {
  std::optional<std::string> tag_name;
  std::optional<std::vector<ReleaseAsset>> assets;
};

// Reads `body` as a release record; fails only when it is not one JSON value, with the JSON
// reader's error and the line and column where it stopped.
[[nodiscard]] talo::Result<ReleaseRecord> read_release_record(std::string_view body);

// Returns the version that a release tag names: the tag without its leading lower-case "v"s.
std::string release_version(std::string_view tag);

// What the helper downloads of a release.
struct ChosenRelease {
  std::string version;       // release_version of the tag; a single file name
  std::string asset_name;    // the archive's name; a single file name
  std::string download_url;  // the archive's browser_download_url
  // The browser_download_url of the first asset named "<asset_name>.sha256", when that asset
  // has one.
  std::optional<std::string> companion_url;
};

// Chooses the archive of `release`: the first asset whose name contains "windows" and "x64"
// and ends with ".zip" (case-sensitive), assets without a name skipped. Fails, in this order
// of the checks, with "No tag_name in release", "Invalid version {:?} in release tag" (a
// version that is empty, "." or "..", or holds a separator, a drive colon or NUL), "No assets
// in release", "No windows-x64 ZIP asset found", "No download URL" (later assets are not
// tried) and "Invalid asset name {:?}" (by the same rule as the version).
[[nodiscard]] talo::Result<ChosenRelease> choose_release(const ReleaseRecord& release);

// Downloads the archive of `release` with `client` into <work_dir>\<version>\<asset name>,
// written as it arrives and bounded by kMaxArchiveBytes, and checks it against the digest of
// its companion when the companion gives one. Returns the archive's path. Logs "Downloading
// {} ...", "Downloaded {} bytes" and the outcome of the digest check. Fails with "Failed to
// download ZIP" over the client's error when no response arrives, with "SHA256 mismatch:
// expected {}, got {}", and otherwise with the client's or the system's error, no context.
[[nodiscard]] talo::Result<std::filesystem::path> download_release(
    talo::BlockingHttpClient& client, const ChosenRelease& release,
    const std::filesystem::path& work_dir, const LogLine& log);

// Extracts `archive` into the directory `extracted` beside it, made with its parents, and
// returns that directory's path. Logs "Extracting..." and "Extracted {} files" with the count
// of the archive's entries. Fails with the system's or the ZIP reader's error, no context
// ("invalid Zip archive: Invalid file path" for a name that would leave the directory);
// entries written before a failure stay.
[[nodiscard]] talo::Result<std::filesystem::path> extract_release(
    const std::filesystem::path& archive, const LogLine& log);

// Downloads the latest release into <work_dir>\<version>, checks it against its digest
// companion when the release lists one, extracts it into its `extracted` directory and returns
// that directory's path. Logs each step through `log` (the tag and the version of "Latest
// release: {} ({})" cut at talo::kMaxShownVersionBytes). Blocks the calling thread; the HTTP
// client is built here and released before returning. Fails with the helper's texts ("Failed
// to fetch release info", "Failed to parse release JSON", the texts of choose_release,
// download_release and extract_release) and with the client's error. What was written before
// a failure stays, but for a partial download, which the client removes.
[[nodiscard]] talo::Result<std::filesystem::path> fetch_and_extract_release(
    const std::filesystem::path& work_dir, const LogLine& log,
    const ReleaseDownloadPlatform& platform);

// Returns the directory in which a release's content starts inside `source`: the only entry of
// `source` when that is a directory holding `bin` or a file named *.exe, else `source`; never
// fails.
std::filesystem::path find_archive_root(const std::filesystem::path& source);

// Returns <root>\bin when that is a directory, otherwise `root`.
std::filesystem::path bin_source(const std::filesystem::path& root);

}  // namespace talo_helper
