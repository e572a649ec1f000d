/*
 * Fetches, checks and unpacks the latest release, then finds the directory its files are copied
 * from. fetch_and_extract_release builds one HTTP client and queries the release API.
 * read_release_record parses the reply leniently, and choose_release picks the archive and its
 * digest companion. download_release writes the archive into <work_dir>/<version>/<asset name>
 * with that same client and verifies it when a digest is available. extract_release unpacks it
 * into a sibling "extracted" directory. find_archive_root and bin_source then take a directory
 * tree as it stands and never fail.
 */
#include "update-helper/src/release_download.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "common/archive/zip_extract.hpp"
#include "common/files/directories.hpp"
#include "common/files/path_text.hpp"
#include "common/json/record_reader.hpp"
#include "common/net/digest_companion.hpp"
#include "common/sha256.hpp"
#include "common/text/printable.hpp"

namespace talo_helper {
namespace {

namespace fs = std::filesystem;
using talo::Error;
using talo::fail;
using talo::Result;

// The helper's words for extraction: the system's and the reader's errors pass up unchanged.
constexpr talo::ZipExtractTexts kExtractTexts{
    .open_failed = "",
    .invalid_archive = "",
    .unsafe_entry = "invalid Zip archive: Invalid file path",
};

// The releases API's answer as the helper looks at it (see ReleaseRecord).
const talo::RecordType<ReleaseAsset> kReleaseAsset{
    "ReleaseAsset",
    {
        talo::field("name", &ReleaseAsset::name),
        talo::field("browser_download_url", &ReleaseAsset::browser_download_url),
    },
    talo::RecordMode::lenient};
const talo::RecordType<ReleaseRecord> kReleaseRecord{
    "ReleaseRecord",
    {
        talo::field("tag_name", &ReleaseRecord::tag_name),
        talo::field("assets", &ReleaseRecord::assets, kReleaseAsset),
    },
    talo::RecordMode::lenient};

// All three tests are case-sensitive and the first two may match anywhere:
// "talo-1.2-windows-x64.zip" matches, while "talo-1.2-windows-x64.ZIP" and "talo-1.2-win-x64.zip"
// do not.
bool is_release_archive(std::string_view name) {
  return name.find("windows") != std::string_view::npos &&
         name.find("x64") != std::string_view::npos && name.ends_with(".zip");
}

// Returns whether `name` may stand as one file name below the work directory: not empty, not
// "." or "..", and without separators, drives or NUL, so that a release record cannot place
// files elsewhere.
bool is_single_name(std::string_view name) {
  // The view is built with an explicit length of 4 so that the NUL is part of the searched set; a
  // plain literal would end the set at it.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

// Returns the digest that the companion at `url` gives, or nothing when it cannot be fetched,
// answers with an error status or holds no token (a release without a usable companion).
std::optional<std::string> fetch_companion_digest(talo::BlockingHttpClient& client,
                                                  const std::string& url) {
  // The companion body is bounded by kMaxCompanionBytes, and any failure maps to nullopt, so the
  // caller cannot tell a missing companion from a broken one.
  auto response = client.get(url, {.max_bytes = talo::kMaxCompanionBytes, .require_success = true});
  if (!response || !response->success()) return std::nullopt;
  return talo::companion_digest(response->body);
}

}  // namespace

Result<ReleaseRecord> read_release_record(std::string_view body) {
  // kReleaseRecord is lenient, so only text that is not one JSON value makes this fail; wrong or
  // missing keys become empty optionals.
  return talo::read_json(body, kReleaseRecord);
}

std::string release_version(std::string_view tag) {
  while (tag.starts_with('v')) tag.remove_prefix(1);
  return std::string(tag);
}

Result<ChosenRelease> choose_release(const ReleaseRecord& release) {
  if (!release.tag_name) return fail("No tag_name in release");
  std::string version = release_version(*release.tag_name);
  // The version becomes a directory below work_dir in download_release, so a tag such as "v../x"
  // must be refused here before any path is built from it.
  if (!is_single_name(version)) {
    return fail(fmt::format("Invalid version {} in release tag", talo::quoted(version)));
  }

  if (!release.assets) return fail("No assets in release");
  const std::vector<ReleaseAsset>& assets = *release.assets;
  // The first matching asset wins even if a later one would also match; assets without a name are
  // passed over.
  auto chosen = std::ranges::find_if(
      assets, [](const ReleaseAsset& a) { return a.name && is_release_archive(*a.name); });
  if (chosen == assets.end()) return fail("No windows-x64 ZIP asset found");
  if (!chosen->browser_download_url) return fail("No download URL");
  const std::string& name = *chosen->name;
  if (!is_single_name(name)) {
    return fail(fmt::format("Invalid asset name {}", talo::quoted(name)));
  }
  // The digest companion: the first asset named exactly "<name>.sha256".
  const std::string companion_name = talo::digest_companion_name(name);
  // Comparing an optional with a string is false for nullopt, so nameless assets can never be
  // taken as the companion.
  auto companion =
      std::ranges::find_if(assets, [&](const ReleaseAsset& a) { return a.name == companion_name; });
  // A companion that exists but has no URL gives nullopt, the same as no companion at all, and
  // download_release then skips verification.
  return ChosenRelease{
      .version = std::move(version),
      .asset_name = name,
      .download_url = *chosen->browser_download_url,
      .companion_url = companion == assets.end() ? std::nullopt : companion->browser_download_url,
  };
}

Result<fs::path> download_release(talo::BlockingHttpClient& client, const ChosenRelease& release,
                                  const fs::path& work_dir, const LogLine& log) {
  log(fmt::format("Downloading {} ...", release.asset_name));
  const fs::path version_dir = work_dir / talo::path_from_utf8(release.version);
  if (auto made = talo::create_dirs(version_dir); !made) return fail(std::move(made.error()));
  const fs::path archive = version_dir / talo::path_from_utf8(release.asset_name);
  auto downloaded =
      client.download(release.download_url, archive,
                      {.max_bytes = kMaxArchiveBytes,
                       .idle_timeout = std::chrono::seconds(HELPER_HTTP_TIMEOUT_SECS)});
  if (!downloaded) {
    // Only errors where no response arrived get the "Failed to download ZIP" context; size or
    // status errors pass up with the client's own wording.
    if (talo::is_no_response_error(downloaded.error())) {
      return fail(std::move(downloaded.error()).context("Failed to download ZIP"));
    }
    return fail(std::move(downloaded.error()));
  }
  log(fmt::format("Downloaded {} bytes", downloaded->bytes));

  const std::optional<std::string> expected =
      release.companion_url ? fetch_companion_digest(client, *release.companion_url) : std::nullopt;
  if (!expected) {
    log("No SHA256 checksum — skipping verification");
  } else {
    // The digest is computed over the file as written to disk, after the download has completed.
    auto checked = talo::check_sha256_file(archive, *expected);
    if (!checked) return fail(std::move(checked.error()));
    log("SHA256 checksum verified");
  }
  return archive;
}

Result<fs::path> extract_release(const fs::path& archive, const LogLine& log) {
  log("Extracting...");
  // For example, an archive at <work_dir>/1.2/a.zip is extracted into <work_dir>/1.2/extracted.
  const fs::path extracted = archive.parent_path() / "extracted";
  if (auto made = talo::create_dirs(extracted); !made) return fail(std::move(made.error()));
  auto entries = talo::extract_zip(archive, extracted, kExtractTexts);
  if (!entries) return fail(std::move(entries.error()));
  log(fmt::format("Extracted {} files", *entries));
  return extracted;
}

Result<fs::path> fetch_and_extract_release(const fs::path& work_dir, const LogLine& log,
                                           const ReleaseDownloadPlatform& platform) {
  log("Downloading latest release from GitHub...");
  // This client is the only one built in a run; download_release borrows it by reference, and it
  // lives until this function returns.
  auto client = platform.http(
      {.user_agent = kHelperUserAgent, .timeout = std::chrono::seconds(HELPER_HTTP_TIMEOUT_SECS)});
  if (!client) return fail(std::move(client.error()));

  log("Fetching release info from GitHub...");
  auto response = client->get(platform.api_base + std::string(kLatestReleasePath), {});
  if (!response) {
    // An error while reading the body is reported as a parse failure, and any other transport
    // error as a fetch failure.
    const char* context = talo::is_body_read_error(response.error())
                              ? "Failed to parse release JSON"
                              : "Failed to fetch release info";
    return fail(std::move(response.error()).context(context));
  }
  auto release = read_release_record(response->body);
  if (!release) return fail(std::move(release.error()).context("Failed to parse release JSON"));

  auto chosen = choose_release(*release);
  // The tag is logged once it is known, before any refusal of what follows it.
  if (release->tag_name) {
    log(fmt::format(
        "Latest release: {} ({})", talo::cut_text(*release->tag_name, talo::kMaxShownVersionBytes),
        talo::cut_text(release_version(*release->tag_name), talo::kMaxShownVersionBytes)));
  }
  if (!chosen) return fail(std::move(chosen.error()));

  auto archive = download_release(*client, *chosen, work_dir, log);
  if (!archive) return fail(std::move(archive.error()));
  return extract_release(*archive, log);
}

fs::path find_archive_root(const fs::path& source) {
  // Listings that cannot be opened, or fail part-way, count the entries read before.
  std::optional<fs::path> only;
  std::size_t kept = 0;
  (void)talo::for_each_entry(source, [&](const fs::directory_entry& entry) -> Result<> {
    only = entry.path();
    ++kept;
    return {};
  });
  std::error_code ec;
  // The check on `kept` short-circuits, so `*only` is read only when exactly one entry was listed.
  if (kept != 1 || !fs::is_directory(*only, ec)) return source;
  const fs::path& dir = *only;
  // For example, source holding only "talo-1.2/" with "talo-1.2/bin/" inside gives
  // source/talo-1.2.
  if (fs::is_directory(dir / "bin", ec)) return dir;
  bool has_executable = false;
  (void)talo::for_each_entry(dir, [&](const fs::directory_entry& entry) -> Result<talo::Listing> {
    // The listing stops at the first *.exe; a name that differs only in case, such as "A.EXE",
    // does not count.
    if (entry.path().extension() != fs::path(".exe").native()) return talo::Listing::next;
    has_executable = true;
    return talo::Listing::stop;
  });
  return has_executable ? dir : source;
}

fs::path bin_source(const fs::path& root) {
  std::error_code ec;
  fs::path bin = root / "bin";
  // The error code is ignored, so an unreadable "bin" counts as absent and the root is used
  // instead.
  if (fs::is_directory(bin, ec)) return bin;
  return root;
}

}  // namespace talo_helper
