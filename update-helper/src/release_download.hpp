// The first half of the helper's update run: the latest release fetched, checked and extracted,
// and the directories the new files are copied from.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/http_client.hpp"

namespace talo_helper {

// The User-Agent and the request time-out of the helper's HTTP client.
inline constexpr const char* HELPER_USER_AGENT = "talo-update-helper/1.0";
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

// Downloads the latest release into <work_dir>\<version>, checks it against its digest
// companion when the release lists one, extracts it into its `extracted` directory and returns
// that directory's path. Logs each step through `log`. Blocks the calling thread; the HTTP
// client is built here and released before returning. Fails with the helper's texts ("Failed
// to fetch release info", "No tag_name in release", "SHA256 mismatch: expected {}, got {}",
// ...) and with the client's, the system's and the ZIP reader's errors ("invalid Zip archive:
// Invalid file path" for a name that would leave the extraction directory). What was written
// before a failure stays, but for a partial download, which the client removes.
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
