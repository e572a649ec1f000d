/*
 * Parses absolute http and https URLs into a scheme, a lower-case host, a port and an encoded
 * request target, prints them back, and resolves references against a base. Every entry point goes
 * through parse_absolute: parse_url trims the text and wraps its errors, and resolve_url builds an
 * absolute text from the base's origin and a merged path, then parses it. The target never carries
 * a fragment. It always starts with '/', has its dot segments removed and has its unsafe bytes
 * percent-encoded.
 */
#include "common/net/url.hpp"

#include <utility>

#include "common/text/ascii_case.hpp"

namespace talo {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (ascii_lower(c) >= 'a' && ascii_lower(c) <= 'f'); }

// Appends `text`, percent-encoding the bytes that may not stand in a request target. The path
// also encodes the characters that would end it or start a query.
void append_encoded(std::string& out, std::string_view text, bool query) {
  // '%' is never encoded, so escapes already in the text pass through and a target encoded twice
  // comes out the same as once. A space becomes "%20" and the byte 0xC3 becomes "%C3".
  static constexpr char hex[] = "0123456789ABCDEF";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    bool encode = c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' ||
                  (query ? c == '\'' : (c == '`' || c == '{' || c == '}'));
    if (encode) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      out += ch;
    }
  }
}

// Returns `path` with its "." and ".." segments removed (RFC 3986, 5.2.4).
std::string remove_dot_segments(std::string_view path) {
  std::string out;
  while (!path.empty()) {
    if (path.starts_with("../")) {
      path.remove_prefix(3);
    } else if (path.starts_with("./")) {
      path.remove_prefix(2);
    } else if (path.starts_with("/./")) {
      path.remove_prefix(2);
    } else if (path == "/.") {
      path = "/";
    } else if (path.starts_with("/../") || path == "/..") {
      // Drops the last segment already written. For "/a/b/../c", out is "/a/b" when "/../c" is
      // reached, becomes "/a", and "/c" is then appended to give "/a/c". At the root nothing is
      // left to drop, and out is emptied.
      path = path.size() == 3 ? std::string_view("/") : path.substr(3);
      auto slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (path == "." || path == "..") {
      path = {};
    } else {
      // An ordinary segment is copied up to the next '/', so its own leading '/' goes with it.
      std::size_t end = path.find('/', 1);
      if (end == std::string_view::npos) end = path.size();
      out.append(path.substr(0, end));
      path.remove_prefix(end);
    }
  }
  return out;
}

bool valid_ipv6(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_hex(c) && c != ':' && c != '.') return false;
  }
  // Only hex digits, ':' and '.' are accepted, with at least one ':'; the address's structure is
  // not checked further.
  return text.find(':') != std::string_view::npos;
}

bool valid_host_name(std::string_view text) {
  for (char c : text) {
    if (!is_alpha(c) && !is_digit(c) && c != '-' && c != '.' && c != '_' && c != '~') {
      return false;
    }
  }
  // An empty name passes here; split_host_port rejects it before calling this.
  return true;
}

// Splits "host[:port]" or "[v6][:port]" into the host (lower case, brackets kept) and the port
// text (empty when none is given). Fails with the reason.
Result<std::pair<std::string, std::string_view>> split_host_port(std::string_view authority) {
  std::string_view host, port;
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("invalid IPv6 address");
    // The host keeps its brackets: "[::1]:8080" gives host "[::1]" and port text "8080". Anything
    // after ']' other than ":port" fails.
    host = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return fail("invalid IPv6 address");
      port = rest.substr(1);
    }
    if (!valid_ipv6(host.substr(1, host.size() - 2))) return fail("invalid IPv6 address");
  } else {
    // Splits at the first ':', so "a:b:c" leaves the port text "b:c", which parse_port later
    // refuses. "host:" gives empty port text, which keeps the scheme's default port.
    std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    if (host.empty()) return fail("empty host");
    if (!valid_host_name(host)) return fail(fmt::format("invalid host {}", talo::quoted(host)));
  }
  return std::pair{ascii_lower(host), port};
}

std::string_view scheme_name(UrlScheme scheme) {
  return scheme == UrlScheme::https ? "https" : "http";
}

}  // namespace

// Strips the space and every control byte at or below 0x20 from both ends; bytes inside are left
// for the encoder.
std::string_view trim_controls(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  return text;
}

namespace detail {

std::size_t scheme_length(std::string_view text) {
  if (text.empty() || !is_alpha(text[0])) return 0;
  for (std::size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == ':') return i;
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // Five digits at most keeps the value below 100000, so it cannot overflow before the range
  // check; "0" and "65536" are refused.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

Result<Url> parse_absolute(std::string_view text) {
  std::size_t scheme_len = scheme_length(text);
  if (scheme_len == 0) return fail("relative URL without a base");
  std::string_view scheme = text.substr(0, scheme_len);
  Url url;
  if (equals_ignoring_ascii_case(scheme, "http")) {
    url.scheme = UrlScheme::http;
    url.port = 80;
  } else if (equals_ignoring_ascii_case(scheme, "https")) {
    url.scheme = UrlScheme::https;
    url.port = 443;
  } else {
    return fail(fmt::format("unsupported URL scheme {}", talo::quoted(ascii_lower(scheme))));
  }
  std::string_view rest = text.substr(scheme_len + 1);
  if (!rest.starts_with("//")) return fail("missing \"//\" after the scheme");
  rest.remove_prefix(2);

  std::size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (authority.find('@') != std::string_view::npos) {
    return fail("user information in URLs is not supported");
  }
  auto host_port = split_host_port(authority);
  if (!host_port) return fail(std::move(host_port.error()));
  url.host = std::move(host_port->first);
  if (!host_port->second.empty()) {
    auto port = parse_port(host_port->second);
    if (!port) return fail("invalid port number");
    url.port = *port;
  }

  // The fragment is cut off before the query is looked for, so a '?' inside the fragment starts no
  // query.
  rest = rest.substr(0, rest.find('#'));
  std::size_t question = rest.find('?');
  std::string_view path = rest.substr(0, question);
  url.target.clear();
  // Dot segments are removed before encoding, so "%2E%2E" stays as text and is not treated as
  // "..".
  append_encoded(url.target, remove_dot_segments(path.empty() ? std::string_view("/") : path),
                 false);
  if (url.target.empty() || url.target[0] != '/') url.target.insert(0, "/");
  if (question != std::string_view::npos) {
    url.target += '?';
    append_encoded(url.target, rest.substr(question + 1), true);
  }
  return url;
}

}  // namespace detail

bool Url::default_port() const { return port == (scheme == UrlScheme::https ? 443 : 80); }

std::string Url::to_string() const {
  std::string out = fmt::format("{}://{}", scheme_name(scheme), host);
  if (!default_port()) out += fmt::format(":{}", port);
  out += target;
  return out;
}

Result<Url> parse_url(std::string_view text) {
  std::string_view trimmed = trim_controls(text);
  auto url = detail::parse_absolute(trimmed);
  // The error quotes the text as given, before trimming.
  if (!url)
    return fail(std::move(url.error()).context(fmt::format("invalid URL {}", talo::quoted(text))));
  return url;
}

Result<Url> resolve_url(const Url& base, std::string_view reference) {
  std::string_view ref = trim_controls(reference);
  // A reference with a scheme is parsed on its own, and the base is not used.
  if (detail::scheme_length(ref) != 0) return parse_url(ref);
  // The origin always spells out the port; parse_absolute reads it back, and to_string drops it
  // again when it is the default.
  std::string origin = fmt::format("{}://{}:{}", scheme_name(base.scheme), base.host, base.port);
  // A network-path reference such as "//host/p" takes only the scheme from the base.
  if (ref.starts_with("//")) return parse_url(fmt::format("{}:{}", scheme_name(base.scheme), ref));

  ref = ref.substr(0, ref.find('#'));
  std::size_t question = ref.find('?');
  std::string_view path = ref.substr(0, question);
  std::string_view base_path = std::string_view(base.target).substr(0, base.target.find('?'));
  std::string merged;
  // An empty path keeps the base path, with the reference's query if it has one and the base's
  // otherwise. Against base "/a/b?x", "?y" gives "/a/b?y" and "" gives "/a/b?x".
  if (path.empty()) {
    merged = base_path;
    if (question != std::string_view::npos) {
      merged += ref.substr(question);
    } else if (auto q = base.target.find('?'); q != std::string::npos) {
      merged += std::string_view(base.target).substr(q);
    }
  } else {
    if (path.starts_with('/')) {
      merged = path;
    } else {
      // A relative path replaces the base's last segment: base "/a/b?x" with "c?y" gives "/a/c?y".
      // "../d" against "/a/b/c" becomes "/a/b/../d", which parse_absolute reduces to "/a/d".
      merged = base_path.substr(0, base_path.rfind('/') + 1);
      merged += path;
    }
    if (question != std::string_view::npos) merged += ref.substr(question);
  }
  // The merged text is encoded again, which leaves the base's already encoded target as it was.
  auto url = detail::parse_absolute(origin + merged);
  if (!url) {
    return fail(
        std::move(url.error()).context(fmt::format("invalid URL {}", talo::quoted(reference))));
  }
  return url;
}

}  // namespace talo
