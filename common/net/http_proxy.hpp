// The HTTP proxy for a request, as the environment configures it: the proxy variables, their
// NO_PROXY bypass list, and the proxy server chosen for a URL. Pure functions, tested
// natively.
//
// Error texts (outermost first):
//   "invalid proxy URL {:?}"                              : the reason
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/net/url.hpp"
#include "common/system/environment.hpp"

namespace talo {

// The proxy variables as read from the environment: for each name the lower-case variable
// when it is set and not empty, else the upper-case one; empty when neither is set.
struct ProxyEnvironment {
  std::string http_proxy;   // http_proxy / HTTP_PROXY: for http URLs
  std::string https_proxy;  // https_proxy / HTTPS_PROXY: for https URLs
  std::string all_proxy;    // all_proxy / ALL_PROXY: for either, when the scheme's own is unset
  std::string no_proxy;     // no_proxy / NO_PROXY: hosts reached directly
};

// Reads the four variables through `env`.
ProxyEnvironment read_proxy_environment(const EnvironmentLookup& env);

// An HTTP proxy server.
struct ProxyServer {
  std::string host;
  std::uint16_t port = 80;
  friend bool operator==(const ProxyServer&, const ProxyServer&) = default;
};

// Returns whether `no_proxy` (a comma-separated list) names the host of `url`. Entries are
// trimmed and matched without regard to case: "*" matches every host; "name" matches that
// host and its sub-domains, ".name" the same; an IP address matches itself (IPv6 with or
// without brackets); "entry:port" matches only URLs whose port is that port.
bool no_proxy_matches(std::string_view no_proxy, const Url& url);

// Returns the proxy to reach `url` through, or nothing for a direct connection: the scheme's
// own variable, else ALL_PROXY, unless NO_PROXY names the host. A value is
// "[http://]host[:port][/]" (port 80 when left out); any other value is an error, so that a
// configured proxy is never passed by silently.
[[nodiscard]] Result<std::optional<ProxyServer>> choose_proxy(const ProxyEnvironment& env,
                                                              const Url& url);

}  // namespace talo
