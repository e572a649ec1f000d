#include "common/net/http_proxy.hpp"

#include <utility>

#include "common/text/ascii_case.hpp"

namespace talo {
namespace {

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string env_value(const EnvironmentLookup& env, std::string_view lower_name,
                      std::string_view upper_name) {
  // The lower-case variable wins, and a variable that is set but empty counts as unset, so an
  // empty http_proxy falls through to HTTP_PROXY.
  if (auto value = env(lower_name); value && !value->empty()) return *value;
  if (auto value = env(upper_name); value && !value->empty()) return *value;
  return {};
}

Result<ProxyServer> parse_proxy(std::string_view value) {
  std::string text(trim_controls(value));
  if (detail::scheme_length(text) == 0 || text.find("://") == std::string::npos) {
    text.insert(0, "http://");
  }
  auto fail_with = [&](Error reason) {
    return fail(
        std::move(reason).context(fmt::format("invalid proxy URL {}", talo::quoted(value))));
  };
  std::size_t scheme_len = detail::scheme_length(text);
  if (!equals_ignoring_ascii_case(std::string_view(text).substr(0, scheme_len), "http")) {
    return fail_with(Error("only http:// proxies are supported"));
  }
  // Any '@' after the scheme is refused, even one in the path.
  if (std::string_view(text).substr(scheme_len).find('@') != std::string_view::npos) {
    return fail_with(Error("proxy credentials are not supported"));
  }
  auto url = detail::parse_absolute(text);
  if (!url) return fail_with(std::move(url.error()));
  // Only the host and port are kept; a path in the value is parsed and dropped, and a missing port
  // leaves http's 80.
  return ProxyServer{url->host, url->port};
}

}  // namespace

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
  if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
  while (!no_proxy.empty()) {
    std::size_t comma = no_proxy.find(',');
    std::string_view entry = trim_blanks(no_proxy.substr(0, comma));
    no_proxy = comma == std::string_view::npos ? std::string_view() : no_proxy.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;

    std::string_view name = entry, port;
    // A bracketed entry takes its port from after ']'. An unbracketed entry with two or more
    // colons is a bare IPv6 address and stays whole as the name.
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
    if (!port.empty()) {
      auto wanted = detail::parse_port(port);
      // An unreadable or different port skips the entry instead of matching it.
      if (!wanted || *wanted != url.port) continue;
    }
    if (name.starts_with('.')) name.remove_prefix(1);
    if (name.empty()) continue;
    if (equals_ignoring_ascii_case(host, name)) return true;
    // A suffix matches only at a label boundary: "example.com" matches "api.example.com" but not
    // "badexample.com".
    if (host.size() > name.size() && host[host.size() - name.size() - 1] == '.' &&
        equals_ignoring_ascii_case(host.substr(host.size() - name.size()), name)) {
      return true;
    }
  }
  return false;
}

Result<std::optional<ProxyServer>> choose_proxy(const ProxyEnvironment& env, const Url& url) {
  const std::string& own = url.scheme == UrlScheme::https ? env.https_proxy : env.http_proxy;
  const std::string& value = own.empty() ? env.all_proxy : own;
  // A host that NO_PROXY bypasses never has the proxy value parsed, so a malformed value goes
  // unreported for that URL.
  if (value.empty() || no_proxy_matches(env.no_proxy, url)) return std::optional<ProxyServer>();
  auto proxy = parse_proxy(value);
  if (!proxy) return fail(std::move(proxy.error()));
  return std::optional<ProxyServer>(std::move(*proxy));
}

}  // namespace talo
