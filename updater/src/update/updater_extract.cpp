/*
 * Forwards to the shared ZIP extractor with the updater's error texts, keeping only success or the
 * extractor's error.
 */
#include "updater/src/update/updater_extract.hpp"

namespace talo_updater {

talo::Result<> extract_zip(const std::filesystem::path& archive,
                           const std::filesystem::path& dest) {
  auto extracted = talo::extract_zip(archive, dest, kUpdateArchiveTexts);
  if (!extracted) return talo::fail(std::move(extracted.error()));
  return {};
}

}  // namespace talo_updater
