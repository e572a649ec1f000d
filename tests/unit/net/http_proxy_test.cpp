/*
 * Tests the proxy lookup for outgoing HTTP requests: reading proxy variables from an environment,
 * matching a URL's host against a no_proxy list, and picking the proxy server for a parsed URL.
 * read_proxy_environment fills a ProxyEnvironment. choose_proxy combines its fields with
 * no_proxy_matches over a URL from parse_url. Each table-driven test walks its cases and streams
 * the failing input into the assertion message.
 */
#include "common/net/http_proxy.hpp"

#include <gtest/gtest.h>

#include "tests/support/fake_environment.hpp"

namespace talo {
namespace {

using talo_test::env_of;

// When both spellings are set, the lower-case one wins. An empty lower-case value falls back to
// the upper-case one, so all_proxy comes from ALL_PROXY here, and https_proxy comes from
// HTTPS_PROXY because no lower-case variant is given.
TEST(ReadProxyEnvironment, PrefersTheLowerCaseVariable) {
  auto env = read_proxy_environment(env_of({
      {"http_proxy", "http://lower:1"},
      {"HTTP_PROXY", "http://upper:1"},
      {"HTTPS_PROXY", "http://upper:2"},
      {"all_proxy", ""},  // empty counts as unset
      {"ALL_PROXY", "http://upper:3"},
      {"no_proxy", "lower.example"},
  }));
  EXPECT_EQ(env.http_proxy, "http://lower:1");
  EXPECT_EQ(env.https_proxy, "http://upper:2");
  EXPECT_EQ(env.all_proxy, "http://upper:3");
  EXPECT_EQ(env.no_proxy, "lower.example");
  // An environment with none of the variables leaves the fields empty rather than failing.
  EXPECT_EQ(read_proxy_environment(env_of({})).http_proxy, "");
}

TEST(NoProxyMatches, MatchesHostsDomainsAddressesAndPorts) {
  // Entries are comma-separated, trimmed, and empty ones skipped. A name matches itself and its
  // subdomains but not a longer name ending in it (badexample.com). A leading dot is ignored and
  // case does not matter. An entry with a port matches only that effective port, so
  // example.com:443 matches https with no explicit port but not http. IPv6 entries match with or
  // without brackets, and * matches only on its own.
  struct Case {
    std::string_view no_proxy, url;
    bool matches;
  } cases[] = {
      {"", "http://example.com/", false},
      {"*", "http://example.com/", true},
      {"example.com", "http://example.com/", true},
      {"example.com", "http://api.example.com/", true},
      {"example.com", "http://badexample.com/", false},
      {".example.com", "http://example.com/", true},
      {".example.com", "http://a.b.example.com/", true},
      {"EXAMPLE.com", "http://Example.COM/", true},
      {"other.org, example.com", "http://example.com/", true},
      {"other.org,,  example.com  ", "https://www.example.com/", true},
      {"other.org", "http://example.com/", false},
      {"127.0.0.1", "http://127.0.0.1:8080/", true},
      {"127.0.0.1", "http://127.0.0.10/", false},
      {"localhost:8080", "http://localhost:8080/", true},
      {"localhost:8080", "http://localhost:9090/", false},
      {"example.com:443", "https://example.com/", true},
      {"example.com:443", "http://example.com/", false},
      {"::1", "http://[::1]:80/", true},
      {"[::1]", "http://[::1]/", true},
      {"[::1]:81", "http://[::1]/", false},
      {"*.example.com", "http://a.example.com/", false},  // "*" stands alone only
      {"example.com/path", "http://example.com/", false},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.url);
    // A URL that fails to parse stops the test at that URL instead of producing a confusing
    // mismatch.
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(no_proxy_matches(c.no_proxy, *url), c.matches) << c.no_proxy << " / " << c.url;
  }
}

TEST(ChooseProxy, TakesTheSchemesVariableThenAllProxyUnlessBypassed) {
  // The scheme's own variable comes first (http_proxy for http, https_proxy for https), then
  // all_proxy, and a no_proxy match bypasses both. A proxy value may omit its scheme, its host is
  // lower-cased, a missing port becomes 80, and an IPv6 host keeps its brackets.
  struct Case {
    ProxyEnvironment env;
    std::string_view url;
    // nullopt means a direct connection, which is distinct from an error.
    std::optional<ProxyServer> proxy;
  } cases[] = {
      {{}, "http://h/", std::nullopt},
      {{.http_proxy = "http://p:3128"}, "http://h/", ProxyServer{"p", 3128}},
      {{.http_proxy = "http://p:3128"}, "https://h/", std::nullopt},
      {{.https_proxy = "http://s:8443"}, "https://h/", ProxyServer{"s", 8443}},
      {{.https_proxy = "http://s:8443"}, "http://h/", std::nullopt},
      {{.all_proxy = "http://a:2"}, "http://h/", ProxyServer{"a", 2}},
      {{.all_proxy = "http://a:2"}, "https://h/", ProxyServer{"a", 2}},
      {{.http_proxy = "http://p:1", .all_proxy = "http://a:2"}, "http://h/", ProxyServer{"p", 1}},
      {{.http_proxy = "http://p:1", .all_proxy = "http://a:2"}, "https://h/", ProxyServer{"a", 2}},
      {{.http_proxy = "p.corp:8080"}, "http://h/", ProxyServer{"p.corp", 8080}},
      {{.http_proxy = "http://P.Corp/"}, "http://h/", ProxyServer{"p.corp", 80}},
      {{.http_proxy = "http://[::1]:3128"}, "http://h/", ProxyServer{"[::1]", 3128}},
      {{.http_proxy = "http://p:1", .no_proxy = "h"}, "http://h/", std::nullopt},
      {{.http_proxy = "http://p:1", .no_proxy = "*"}, "http://h/", std::nullopt},
      {{.all_proxy = "http://a:2", .no_proxy = "other"}, "https://h/", ProxyServer{"a", 2}},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.url);
    ASSERT_TRUE(url);
    auto proxy = choose_proxy(c.env, *url);
    // choose_proxy returns a Result holding an optional, so every case here must succeed even when
    // no proxy is chosen.
    ASSERT_TRUE(proxy) << c.url << ": " << format_chain(proxy.error());
    EXPECT_EQ(*proxy, c.proxy) << c.env.http_proxy << " " << c.env.all_proxy << " " << c.url;
  }
}

TEST(ChooseProxy, RefusesAProxyItCannotUse) {
  auto url = parse_url("http://h/");
  ASSERT_TRUE(url);
  struct Case {
    // chain is the whole text from format_chain: the invalid proxy URL message followed by its
    // cause, such as a non-http scheme, credentials, a port above 65535 or an empty host.
    std::string_view value, chain;
  } cases[] = {
      {"socks5://p:1080",
       "invalid proxy URL \"socks5://p:1080\": only http:// proxies are "
       "supported"},
      {"https://p:443", "invalid proxy URL \"https://p:443\": only http:// proxies are supported"},
      {"http://user:pw@p:3128",
       "invalid proxy URL \"http://user:pw@p:3128\": proxy credentials "
       "are not supported"},
      {"http://p:99999", "invalid proxy URL \"http://p:99999\": invalid port number"},
      {"http://", "invalid proxy URL \"http://\": empty host"},
  };
  for (const auto& c : cases) {
    // Only http_proxy is set and the URL is http, so the value under test is the one chosen and
    // must be validated.
    auto proxy = choose_proxy({.http_proxy = std::string(c.value)}, *url);
    ASSERT_FALSE(proxy) << c.value;
    EXPECT_EQ(format_chain(proxy.error()), c.chain);
  }
  // A bypassed host does not need the proxy, so its value is not looked at.
  EXPECT_TRUE(choose_proxy({.http_proxy = "socks5://p", .no_proxy = "h"}, *url));
}

}  // namespace
}  // namespace talo
