/*
 * Parses and resolves http and https URLs into a scheme, a lower-case host, a port and an encoded
 * request target. It also chooses a proxy from the proxy environment variables, names status
 * codes, and runs the asynchronous HttpClient to completion for blocking callers. parse_url and
 * resolve_url both end in parse_absolute, which splits the authority, drops the fragment, removes
 * dot segments and percent-encodes the path and query. choose_proxy checks no_proxy before parsing
 * the proxy value. BlockingHttpClient owns a one-thread asio pool and the client made on it, and
 * each call runs its own io_context until the operation finishes.
 */
#include "common/http_client.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <exception>
#include <utility>

#include "common/ascii_case.hpp"
#include "common/utf8.hpp"

namespace talo {
namespace {

// These tests are ASCII-only, so the bytes of a multi-byte UTF-8 character never pass as letters,
// digits or hex digits.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (ascii_lower(c) >= 'a' && ascii_lower(c) <= 'f'); }

// Strips every byte up to 0x20 (space and all C0 controls) from both ends; a text made only of
// such bytes becomes empty.
std::string_view trim_controls(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  return text;
}

// Strips only spaces and tabs, as used around no_proxy entries.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Returns the length of a leading "scheme:" (the scheme's length), or 0 when there is none.
std::size_t scheme_length(std::string_view text) {
  if (text.empty() || !is_alpha(text[0])) return 0;
  for (std::size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == ':') return i;
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

// Appends `text`, percent-encoding the bytes that may not stand in a request target. The path
// also encodes the characters that would end it or start a query.
void append_encoded(std::string& out, std::string_view text, bool query) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    // Every byte at or below space and at or above DEL is escaped in both parts (so each byte of a
    // non-ASCII character is too), as are quote, angle brackets and backslash. The path also
    // escapes backtick and braces, and the query the apostrophe. '%' passes through, so escapes
    // already present stay as they are. Example: "a b" becomes "a%20b".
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
  // Example: "/a/b/../c" appends "/a", then "/b", then the "/.." step erases "/b" and leaves "/c"
  // to append, giving "/a/c".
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
      // A ".." segment removes the last written segment with its slash; at the root there is
      // nothing to remove, so "/../x" gives "/x".
      path = path.size() == 3 ? std::string_view("/") : path.substr(3);
      auto slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (path == "." || path == "..") {
      path = {};
    } else {
      // An ordinary segment is copied with its leading slash, up to the next slash.
      std::size_t end = path.find('/', 1);
      if (end == std::string_view::npos) end = path.size();
      out.append(path.substr(0, end));
      path.remove_prefix(end);
    }
  }
  return out;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // More than five digits is refused before the loop, so value cannot overflow; 0 and values above
  // 65535 are refused after it. Examples: "8080" gives 8080, "080" gives 80, and "65536" fails.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool valid_ipv6(std::string_view text) {
  // Checks only the character set (hex digits, colons, and dots for an embedded IPv4 part) and
  // that at least one colon occurs.
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_hex(c) && c != ':' && c != '.') return false;
  }
  return text.find(':') != std::string_view::npos;
}

bool valid_host_name(std::string_view text) {
  for (char c : text) {
    if (!is_alpha(c) && !is_digit(c) && c != '-' && c != '.' && c != '_' && c != '~') {
      return false;
    }
  }
  return true;
}

// Splits "host[:port]" or "[v6][:port]" into the host (lower case, brackets kept) and the port
// text (empty when none is given). Fails with the reason.
Result<std::pair<std::string, std::string_view>> split_host_port(std::string_view authority) {
  std::string_view host, port;
  if (authority.starts_with('[')) {
    // Example: "[::1]:8080" gives host "[::1]" and port text "8080". Text after ']' must be empty
    // or start with ':'.
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("invalid IPv6 address");
    host = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return fail("invalid IPv6 address");
      port = rest.substr(1);
    }
    if (!valid_ipv6(host.substr(1, host.size() - 2))) return fail("invalid IPv6 address");
  } else {
    // The first colon ends the host. "host:" leaves an empty port text, which parse_absolute
    // treats as no port.
    std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    if (host.empty()) return fail("empty host");
    if (!valid_host_name(host)) return fail(fmt::format("invalid host {}", talo::quoted(host)));
  }
  return std::pair{ascii_lower(host), port};
}

Result<Url> parse_absolute(std::string_view text) {
  std::size_t scheme_len = scheme_length(text);
  if (scheme_len == 0) return fail("relative URL without a base");
  std::string_view scheme = text.substr(0, scheme_len);
  Url url;
  // The scheme is compared ignoring case. The default port is set here so that an explicit port in
  // the authority can override it.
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

  // The authority runs to the first '/', '?' or '#'; whatever follows, possibly nothing, holds the
  // path, query and fragment.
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

  // The fragment is never part of the target, so it is cut off before the query is split from the
  // path.
  rest = rest.substr(0, rest.find('#'));
  std::size_t question = rest.find('?');
  std::string_view path = rest.substr(0, question);
  url.target.clear();
  append_encoded(url.target, remove_dot_segments(path.empty() ? std::string_view("/") : path),
                 false);
  // Guarantees that the target begins with '/'.
  if (url.target.empty() || url.target[0] != '/') url.target.insert(0, "/");
  if (question != std::string_view::npos) {
    url.target += '?';
    append_encoded(url.target, rest.substr(question + 1), true);
  }
  return url;
}

std::string_view scheme_name(UrlScheme scheme) {
  return scheme == UrlScheme::https ? "https" : "http";
}

std::string env_value(const EnvironmentLookup& env, std::string_view lower_name,
                      std::string_view upper_name) {
  // The lower-case name wins, and a variable set to an empty value counts as unset, so
  // "HTTP_PROXY" is used when "http_proxy" is empty.
  if (auto value = env(lower_name); value && !value->empty()) return *value;
  if (auto value = env(upper_name); value && !value->empty()) return *value;
  return {};
}

Result<ProxyServer> parse_proxy(std::string_view value) {
  std::string text(trim_controls(value));
  if (scheme_length(text) == 0 || text.find("://") == std::string::npos) {
    text.insert(0, "http://");
  }
  // Every error is given the original value in quotes, not the prefixed text.
  auto fail_with = [&](Error reason) {
    return fail(
        std::move(reason).context(fmt::format("invalid proxy URL {}", talo::quoted(value))));
  };
  std::size_t scheme_len = scheme_length(text);
  if (!equals_ignoring_ascii_case(std::string_view(text).substr(0, scheme_len), "http")) {
    return fail_with(Error("only http:// proxies are supported"));
  }
  // '@' is searched for only after the scheme, anywhere in the rest.
  if (std::string_view(text).substr(scheme_len).find('@') != std::string_view::npos) {
    return fail_with(Error("proxy credentials are not supported"));
  }
  auto url = parse_absolute(text);
  if (!url) return fail_with(std::move(url.error()));
  // A proxy without a port gets 80 from parse_absolute; its path and query are not kept.
  return ProxyServer{url->host, url->port};
}

// The phrases of the status registry.
constexpr std::pair<std::uint16_t, std::string_view> kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// Runs `op` to its end on a private io_context of the calling thread.
template <class T>
Result<T> wait_for(asio::awaitable<Result<T>> op) {
  // The io_context is local to this call, so io.run() returns once op and the work it put on io
  // have finished. out stays empty only if the completion handler never ran.
  asio::io_context io;
  std::optional<Result<T>> out;
  // An exception that escapes the coroutine arrives as failure and becomes a failed Result, so
  // callers of wait_for get errors, not throws.
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr failure, Result<T> result) {
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        out.emplace(fail(fmt::format("HTTP request failed: {}", e.what())));
      } catch (...) {
        out.emplace(fail("HTTP request failed"));
      }
    } else {
      out.emplace(std::move(result));
    }
  });
  io.run();
  if (!out) return fail("HTTP request did not complete");
  return std::move(*out);
}

}  // namespace

bool Url::default_port() const { return port == (scheme == UrlScheme::https ? 443 : 80); }

std::string Url::to_string() const {
  std::string out = fmt::format("{}://{}", scheme_name(scheme), host);
  if (!default_port()) out += fmt::format(":{}", port);
  out += target;
  return out;
}

Result<Url> parse_url(std::string_view text) {
  // Control and space bytes around the text are trimmed, but the error quotes the text as it was
  // given.
  std::string_view trimmed = trim_controls(text);
  auto url = parse_absolute(trimmed);
  if (!url)
    return fail(std::move(url.error()).context(fmt::format("invalid URL {}", talo::quoted(text))));
  return url;
}

Result<Url> resolve_url(const Url& base, std::string_view reference) {
  std::string_view ref = trim_controls(reference);
  // A reference with its own scheme is parsed alone; one starting with "//" takes only the base's
  // scheme.
  if (scheme_length(ref) != 0) return parse_url(ref);
  // The origin always states the port, so a base on a non-default port keeps it through
  // parse_absolute.
  std::string origin = fmt::format("{}://{}:{}", scheme_name(base.scheme), base.host, base.port);
  if (ref.starts_with("//")) return parse_url(fmt::format("{}:{}", scheme_name(base.scheme), ref));

  ref = ref.substr(0, ref.find('#'));
  std::size_t question = ref.find('?');
  std::string_view path = ref.substr(0, question);
  std::string_view base_path = std::string_view(base.target).substr(0, base.target.find('?'));
  std::string merged;
  // An empty path (a reference that is only a query, only a fragment, or nothing) keeps the base
  // path, with the reference's query if it has one and the base's otherwise.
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
      // A relative path replaces what follows the last '/' of the base path. With base target
      // "/a/b?q", "c?d" gives "/a/c?d", and "../c" gives "/a/../c", which parse_absolute reduces
      // to "/c".
      merged = base_path.substr(0, base_path.rfind('/') + 1);
      merged += path;
    }
    if (question != std::string_view::npos) merged += ref.substr(question);
  }
  // The merged text goes through parse_absolute, which removes dot segments and percent-encodes
  // the result.
  auto url = parse_absolute(origin + merged);
  if (!url) {
    return fail(
        std::move(url.error()).context(fmt::format("invalid URL {}", talo::quoted(reference))));
  }
  return url;
}

ProxyEnvironment read_proxy_environment(const EnvironmentLookup& env) {
  return ProxyEnvironment{
      .http_proxy = env_value(env, "http_proxy", "HTTP_PROXY"),
      .https_proxy = env_value(env, "https_proxy", "HTTPS_PROXY"),
      .all_proxy = env_value(env, "all_proxy", "ALL_PROXY"),
      .no_proxy = env_value(env, "no_proxy", "NO_PROXY"),
  };
}

bool no_proxy_matches(std::string_view no_proxy, const Url& url) {
  std::string_view host = url.host;
  // The brackets of an IPv6 host are dropped, so that entries can name the bare address.
  if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
  while (!no_proxy.empty()) {
    std::size_t comma = no_proxy.find(',');
    std::string_view entry = trim_blanks(no_proxy.substr(0, comma));
    no_proxy = comma == std::string_view::npos ? std::string_view() : no_proxy.substr(comma + 1);
    if (entry.empty()) continue;
    // Entries are separated by commas and trimmed of blanks, and empty ones are skipped. "*"
    // excludes every host.
    if (entry == "*") return true;

    // A bracketed entry may carry ":port" after ']'. An unbracketed entry with exactly one colon
    // is name:port, while more colons mean a bare IPv6 address, taken whole.
    std::string_view name = entry, port;
    if (entry.starts_with('[')) {
      std::size_t close = entry.find(']');
      if (close == std::string_view::npos) continue;
      name = entry.substr(1, close - 1);
      std::string_view rest = entry.substr(close + 1);
      if (rest.starts_with(':')) port = rest.substr(1);
    } else if (std::size_t colon = entry.find(':');
               colon != std::string_view::npos && entry.find(':', colon + 1) == std::string::npos) {
      name = entry.substr(0, colon);
      port = entry.substr(colon + 1);
    }
    // An entry with a port applies only to URLs on that port; a port text that does not parse
    // skips the entry.
    if (!port.empty()) {
      auto wanted = parse_port(port);
      if (!wanted || *wanted != url.port) continue;
    }
    // A leading dot is dropped, and the name then matches the host itself or any host ending in
    // '.' plus the name. ".example.com" matches "example.com" and "a.example.com", but not
    // "badexample.com".
    if (name.starts_with('.')) name.remove_prefix(1);
    if (name.empty()) continue;
    if (equals_ignoring_ascii_case(host, name)) return true;
    if (host.size() > name.size() && host[host.size() - name.size() - 1] == '.' &&
        equals_ignoring_ascii_case(host.substr(host.size() - name.size()), name)) {
      return true;
    }
  }
  return false;
}

Result<std::optional<ProxyServer>> choose_proxy(const ProxyEnvironment& env, const Url& url) {
  // The scheme's own variable is preferred, with all_proxy as the fallback. no_proxy is checked
  // before the value is parsed, so an invalid proxy value fails only for hosts it would apply to.
  const std::string& own = url.scheme == UrlScheme::https ? env.https_proxy : env.http_proxy;
  const std::string& value = own.empty() ? env.all_proxy : own;
  if (value.empty() || no_proxy_matches(env.no_proxy, url)) return std::optional<ProxyServer>();
  auto proxy = parse_proxy(value);
  if (!proxy) return fail(std::move(proxy.error()));
  return std::optional<ProxyServer>(std::move(*proxy));
}

std::string status_text(std::uint16_t code) {
  for (const auto& [number, phrase] : kReasons) {
    // The table is scanned in order. {:03} pads to three digits: 404 gives "404 Not Found", and 99
    // gives "099 <unknown status code>".
    if (number == code) return fmt::format("{:03} {}", code, phrase);
  }
  return fmt::format("{:03} <unknown status code>", code);
}

std::string HttpResponse::text() const { return utf8_lossy(body); }

bool is_body_read_error(const Error& error) {
  // The error is recognised only by the start of its message, so that message must begin with
  // exactly this text.
  return error.message().starts_with("error reading response body for url (");
}

Error body_decoding_error(Error cause) {
  return std::move(cause).context("error decoding response body");
}

Result<BlockingHttpClient> BlockingHttpClient::create(const Factory& make) {
  // The one-thread pool exists before the factory runs and is passed to it by reference; if the
  // factory fails, the pool is destroyed with it.
  auto pool = std::make_unique<asio::thread_pool>(1);
  auto client = make(*pool);
  if (!client) return fail(std::move(client.error()));
  return BlockingHttpClient(std::move(pool), std::move(*client));
}

BlockingHttpClient::BlockingHttpClient(std::unique_ptr<asio::thread_pool> pool,
                                       std::unique_ptr<HttpClient> client)
    : pool_(std::move(pool)), client_(std::move(client)) {}

BlockingHttpClient::BlockingHttpClient(BlockingHttpClient&&) noexcept = default;
BlockingHttpClient& BlockingHttpClient::operator=(BlockingHttpClient&& other) noexcept {
  if (this != &other) {
    // client_ is replaced before pool_, so this object's old client is destroyed while its old
    // pool still exists.
    client_ = std::move(other.client_);
    pool_ = std::move(other.pool_);
  }
  return *this;
}
BlockingHttpClient::~BlockingHttpClient() {
  // The client is destroyed before the pool, the same order that move assignment keeps.
  client_.reset();
  pool_.reset();
}

Result<HttpResponse> BlockingHttpClient::get(std::string url) {
  // Blocks the calling thread: wait_for runs the client's coroutine on a fresh io_context until it
  // completes, and download does the same.
  return wait_for(client_->get(std::move(url)));
}

Result<HttpDownload> BlockingHttpClient::download(std::string url, std::filesystem::path path,
                                                  DownloadOptions options) {
  return wait_for(client_->download(std::move(url), std::move(path), options));
}

std::string releases_api_base(const EnvironmentLookup& env) {
  std::string base(kDefaultReleasesApi);
  // A set variable overrides the default after control bytes and trailing slashes are trimmed;
  // "base//" gives "base". A value that is empty or only slashes leaves kDefaultReleasesApi.
  if (auto value = env(kReleasesApiEnv)) {
    std::string_view text = trim_controls(*value);
    while (text.ends_with('/')) text.remove_suffix(1);
    if (!text.empty()) base = text;
  }
  return base;
}

}  // namespace talo
