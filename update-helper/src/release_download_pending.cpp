// Stand-ins for the release download until it lands: the download is refused and the staging
// directory is used as it stands.
#include <system_error>

#include "update-helper/src/release_download.hpp"

namespace talo_helper {

talo::Result<std::filesystem::path> fetch_and_extract_release(const std::filesystem::path&,
                                                              const LogLine& log,
                                                              const ReleaseDownloadPlatform&) {
  log("Downloading latest release from GitHub...");
  return talo::fail("The download is not available in this build");
}

std::filesystem::path find_archive_root(const std::filesystem::path& source) { return source; }

std::filesystem::path bin_source(const std::filesystem::path& root) {
  std::error_code ec;
  if (std::filesystem::is_directory(root / "bin", ec)) return root / "bin";
  return root;
}

std::uint64_t count_entries(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return 0;
  std::uint64_t count = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) ++count;
  return count;
}

}  // namespace talo_helper
