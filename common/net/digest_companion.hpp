// The digest companion of a release archive: the asset "<archive name>.sha256" beside it, whose
// first word is the archive's SHA-256 digest in hexadecimal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talo {

// The largest companion body read: a digest and a file name need far less.
inline constexpr std::uint64_t kMaxCompanionBytes = 64 * 1024;

// Returns the name of the companion of the asset `asset_name`: the name followed by ".sha256".
std::string digest_companion_name(std::string_view asset_name);

// Returns the digest that a companion's body gives: the body decoded as UTF-8 (invalid bytes
// replaced by U+FFFD), its first token between Unicode white space, lower-cased by the Unicode
// mapping (to_lower). Nothing when the body holds no token. The token's length and characters
// are not checked, so "DIGEST  name" gives the digest.
std::optional<std::string> companion_digest(std::string_view body);

}  // namespace talo
