// Semantic versions (Semantic Versioning 2.0.0, strict) and the order the updater compares
// releases by: precedence first, then build metadata as the last tie-break.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talo_updater {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  // The dot-separated identifiers after "-" and after "+", without their sign; empty when
  // absent. Their identifiers are valid by construction through parse_semver.
  std::string pre;
  std::string build;

  // Orders by major, minor, patch, then pre-release (a version without one is greater), then
  // build metadata (a version without one is lower). Distinct texts never compare equal.
  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
  friend bool operator==(const SemVer& a, const SemVer& b) = default;
};

// Parses `text` exactly: no prefix, no white space, no leading zeros in numbers, components
// that fit in 64 bits. Returns nothing for any other text.
std::optional<SemVer> parse_semver(std::string_view text);

// Returns the parsed version, or 0.0.0 when `text` does not parse.
SemVer parse_semver_or_zero(std::string_view text);

// Orders names of staging directories: names that parse as versions sort above all that do
// not and among themselves by the version order; the others sort by their bytes. The newest
// release's directory sorts last.
std::strong_ordering compare_staging_names(std::string_view a, std::string_view b);

}  // namespace talo_updater
