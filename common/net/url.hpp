// URLs as the HTTP client requests them and follows redirects: absolute http and https URLs,
// parsed and normalized, and references resolved against them. Pure functions, tested
// natively.
//
// Error texts (outermost first):
//   "invalid URL {:?}"                                    : the reason
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace talo {

enum class UrlScheme { http, https };

// An absolute http or https URL, normalized: scheme and host in lower case, the port always
// known, the fragment dropped, bytes that may not stand in a request target percent-encoded.
struct Url {
  UrlScheme scheme = UrlScheme::http;
  std::string host;  // a name, an IPv4 address, or an IPv6 address in brackets
  std::uint16_t port = 80;
  std::string target = "/";  // path and query; starts with "/"

  // Returns whether the port is the scheme's default (80 or 443).
  bool default_port() const;
  // Returns "scheme://host[:port]target", the port left out when it is the default.
  std::string to_string() const;
  friend bool operator==(const Url&, const Url&) = default;
};

// Parses an absolute http or https URL. Blanks and control characters around it are ignored.
// Fails with "invalid URL {:?}" over the reason (unsupported scheme, empty or invalid host,
// invalid port, user information).
[[nodiscard]] Result<Url> parse_url(std::string_view text);

// Returns the URL that `reference` (a redirect's Location) names relative to `base`, by the
// rules of RFC 3986: absolute, scheme-relative ("//host/p"), absolute path, relative path or
// query alone, with dot segments removed. Fails like parse_url.
[[nodiscard]] Result<Url> resolve_url(const Url& base, std::string_view reference);

// Returns `text` without the blanks and control characters (bytes up to 0x20) at both ends,
// as URLs given in the environment or in headers are read.
std::string_view trim_controls(std::string_view text);

namespace detail {

// The steps of parse_url that reading a proxy's URL shares.

// Returns the length of a leading "scheme:" (the scheme's length), or 0 when there is none.
std::size_t scheme_length(std::string_view text);
// Returns the port that `text` gives in decimal digits (1 to 65535), or nothing.
std::optional<std::uint16_t> parse_port(std::string_view text);
// Parses `text`, already trimmed, as parse_url does; fails with the reason alone.
[[nodiscard]] Result<Url> parse_absolute(std::string_view text);

}  // namespace detail
}  // namespace talo
