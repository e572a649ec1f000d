/*
 * Defines the record types that the release sources hand to talo::read_json. Each getter builds
 * its table of fields once, in a function-local static, and returns a reference that lives for the
 * rest of the program. The manifest type reads each value of its platforms map through
 * platform_asset_type. The release type reads each asset through github_asset_type. The nested
 * getter is called inside the outer static's initializer, so it is built first.
 */
#include "updater/src/update/release_records.hpp"

namespace talo_updater {

using talo::field;

const talo::RecordType<PlatformAsset>& platform_asset_type() {
  // Accepts either "binary" or "filename", and either "size" or "size_bytes". When the optional
  // fields are absent, size stays 0 and the installer fields stay empty.
  static const talo::RecordType<PlatformAsset> type{
      "PlatformAsset",
      {
          field("binary", &PlatformAsset::binary).alias("filename"),
          field("download_url", &PlatformAsset::download_url),
          field("sha256", &PlatformAsset::sha256),
          field("size", &PlatformAsset::size).alias("size_bytes").optional(),
          field("installer", &PlatformAsset::installer).optional(),
          field("installer_url", &PlatformAsset::installer_url).optional(),
      }};
  return type;
}

const talo::RecordType<Manifest>& manifest_type() {
  // platforms is keyed by platform name; fetch_manifest reads only its windows_x64 entry.
  static const talo::RecordType<Manifest> type{
      "Manifest",
      {
          field("version", &Manifest::version),
          field("released_at", &Manifest::released_at).optional(),
          field("platforms", &Manifest::platforms, platform_asset_type()),
          field("changelog", &Manifest::changelog).optional(),
      }};
  return type;
}

const talo::RecordType<GitHubAsset>& github_asset_type() {
  static const talo::RecordType<GitHubAsset> type{
      "GitHubAsset",
      {
          field("name", &GitHubAsset::name),
          field("size", &GitHubAsset::size),
          field("browser_download_url", &GitHubAsset::browser_download_url),
      }};
  return type;
}

const talo::RecordType<GitHubRelease>& github_release_type() {
  // All four fields are required, so a release without html_url or published_at fails decoding
  // even though fetch_latest_release reads neither.
  static const talo::RecordType<GitHubRelease> type{
      "GitHubRelease",
      {
          field("tag_name", &GitHubRelease::tag_name),
          field("html_url", &GitHubRelease::html_url),
          field("published_at", &GitHubRelease::published_at),
          field("assets", &GitHubRelease::assets, github_asset_type()),
      }};
  return type;
}

}  // namespace talo_updater
