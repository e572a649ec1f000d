// The JSON records of the release sources: the release manifest and the releases API's
// answer about a release, read through the typed-record reader.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/json/record_reader.hpp"

namespace talo_updater {

// One platform's entry of a release manifest.
struct PlatformAsset {
  std::string binary;
  std::string download_url;
  std::string sha256;
  std::uint64_t size = 0;
  std::string installer;
  std::string installer_url;
  friend bool operator==(const PlatformAsset&, const PlatformAsset&) = default;
};

// A release manifest.
struct Manifest {
  std::string version;
  std::string released_at;
  std::map<std::string, PlatformAsset> platforms;
  std::string changelog;
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// One asset of a release of the releases API.
struct GitHubAsset {
  std::string name;
  std::uint64_t size = 0;
  std::string browser_download_url;
  friend bool operator==(const GitHubAsset&, const GitHubAsset&) = default;
};

// A release of the releases API.
struct GitHubRelease {
  std::string tag_name;
  std::string html_url;
  std::string published_at;
  std::vector<GitHubAsset> assets;
  friend bool operator==(const GitHubRelease&, const GitHubRelease&) = default;
};

// Return the record types ("struct Manifest", ...): every field required but those with a
// default (`released_at`, `changelog`; `size`, `installer`, `installer_url`), `filename` an
// alias of `binary` and `size_bytes` one of `size`.
const talo::RecordType<PlatformAsset>& platform_asset_type();
const talo::RecordType<Manifest>& manifest_type();
const talo::RecordType<GitHubAsset>& github_asset_type();
const talo::RecordType<GitHubRelease>& github_release_type();

}  // namespace talo_updater
