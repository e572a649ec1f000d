// Stand-ins for the release sources until their implementation is built: every fetch fails.
#include "updater/src/release_sources.hpp"
#include "updater/src/version.hpp"

namespace talo_updater {

// Ignores the path and always returns the version built into this program.
asio::awaitable<std::string> read_current_version(std::filesystem::path) {
  co_return std::string(UPDATER_VERSION);
}

// Always fails with the same message and sends no request; neither the configuration nor the
// factory is used.
asio::awaitable<talo::Result<std::optional<UpdateInfo>>> fetch_manifest(
    const UpdaterConfig&, const talo::HttpClientFactory&) {
  co_return talo::fail("release sources not built yet");
}

// Likewise fails whatever configuration, factory and text it is given.
asio::awaitable<talo::Result<UpdateInfo>> fetch_latest_release(const UpdaterConfig&,
                                                               const talo::HttpClientFactory&,
                                                               std::string) {
  co_return talo::fail("release sources not built yet");
}

}  // namespace talo_updater
