/*
 * Unit tests for the HTTP helpers. They cover status-line text, absolute URL parsing and
 * normalization, resolution of references against a base URL, proxy choice from environment
 * variables with no_proxy bypass rules, response helpers, the releases API base lookup, and a
 * blocking client wrapper driven by a fake HTTP backend. Table-driven cases pair each input with
 * its exact expected output or error chain, and format_chain joins nested causes into one string.
 * env_of stands in for the process environment, so the proxy and API-base lookups see only the
 * variables a case supplies. The blocking client tests build a client through a factory lambda
 * that returns the fake's client, then inspect what the fake recorded.
 */
#include "common/http_client.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "tests/support/fake_http_client.hpp"

namespace talo {
namespace {

// Builds an EnvironmentLookup from a fixed map. The transparent comparator std::less<> lets find
// take the string_view name without building a std::string. A name absent from the map yields
// nullopt, while a name mapped to an empty string yields an engaged empty value, so the callers
// under test decide whether empty counts as unset.
EnvironmentLookup env_of(std::map<std::string, std::string, std::less<>> vars) {
  // The map is moved into the capture, so the returned lookup owns its data and outlives the
  // argument it was built from.
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Each case pairs a code with its full text. A known code gets its phrase after the number. A code
// with no phrase, including one outside 1xx to 5xx such as 999, gets the number followed by a
// fixed placeholder.
TEST(StatusText, GivesTheCodeAndTheRegisteredPhrase) {
  struct Case {
    std::uint16_t code;
    std::string_view text;
  } cases[] = {
      {100, "100 Continue"},
      {200, "200 OK"},
      {203, "203 Non Authoritative Information"},
      {207, "207 Multi-Status"},
      {226, "226 IM Used"},
      {301, "301 Moved Permanently"},
      {308, "308 Permanent Redirect"},
      {403, "403 Forbidden"},
      {404, "404 Not Found"},
      {413, "413 Payload Too Large"},
      {418, "418 I'm a teapot"},
      {429, "429 Too Many Requests"},
      {451, "451 Unavailable For Legal Reasons"},
      {500, "500 Internal Server Error"},
      {511, "511 Network Authentication Required"},
      // Codes without a phrase.
      {103, "103 <unknown status code>"},
      {306, "306 <unknown status code>"},
      {425, "425 <unknown status code>"},
      {599, "599 <unknown status code>"},
      {999, "999 <unknown status code>"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_text(c.code), c.text);
}

// The cases cover the default port of each scheme and the lowercasing of scheme and host but not
// of the path. They also cover dropping the fragment, trimming white space around the input, an
// empty port after the colon, a query with no path, bracketed IPv6 hosts and removal of dot
// segments. Finally they cover percent-encoding of spaces, non-ASCII bytes and the apostrophe with
// upper-case hex, while existing escapes are left as they are.
TEST(ParseUrl, NormalizesHttpAndHttpsUrls) {
  struct Case {
    std::string_view in;
    UrlScheme scheme;
    std::string_view host;
    std::uint16_t port;
    std::string_view target, text;
  } cases[] = {
      {"https://api.github.com/repos/a/b/releases/latest", UrlScheme::https, "api.github.com", 443,
       "/repos/a/b/releases/latest", "https://api.github.com/repos/a/b/releases/latest"},
      {"http://127.0.0.1:8080", UrlScheme::http, "127.0.0.1", 8080, "/", "http://127.0.0.1:8080/"},
      {"HTTP://Updates.Talo.LOCAL:80/Manifest.json", UrlScheme::http, "updates.talo.local", 80,
       "/Manifest.json", "http://updates.talo.local/Manifest.json"},
      {"https://h:443/a?b=c&d#frag", UrlScheme::https, "h", 443, "/a?b=c&d", "https://h/a?b=c&d"},
      {"  http://h/x  \n", UrlScheme::http, "h", 80, "/x", "http://h/x"},
      {"http://h:/x", UrlScheme::http, "h", 80, "/x", "http://h/x"},
      {"http://h?q", UrlScheme::http, "h", 80, "/?q", "http://h/?q"},
      {"http://[::1]:9000/p", UrlScheme::http, "[::1]", 9000, "/p", "http://[::1]:9000/p"},
      {"http://h/a/./b/../c", UrlScheme::http, "h", 80, "/a/c", "http://h/a/c"},
      {"http://h/a b/\xc3\xa9?x y'", UrlScheme::http, "h", 80, "/a%20b/%C3%A9?x%20y%27",
       "http://h/a%20b/%C3%A9?x%20y%27"},
      {"http://h/already%20encoded", UrlScheme::http, "h", 80, "/already%20encoded",
       "http://h/already%20encoded"},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.in);
    // ASSERT rather than EXPECT, because the checks below dereference url. On failure the whole
    // error chain is printed next to the input.
    ASSERT_TRUE(url) << c.in << ": " << format_chain(url.error());
    EXPECT_EQ(url->scheme, c.scheme) << c.in;
    EXPECT_EQ(url->host, c.host) << c.in;
    EXPECT_EQ(url->port, c.port) << c.in;
    EXPECT_EQ(url->target, c.target) << c.in;
    // to_string omits the port when it equals the scheme's default. The 8080 and 9000 cases keep
    // it, while the http case on 80 and the https case on 443 print with no port.
    EXPECT_EQ(url->to_string(), c.text) << c.in;
  }
}

// Each refusal wraps a specific cause under an "invalid URL" message that quotes the raw input,
// and format_chain joins the two with ": ". Port 0, port 65536 and a port with a letter all give
// the same cause. User information is refused outright, not stripped.
TEST(ParseUrl, RefusesWhatIsNotAnAbsoluteHttpUrl) {
  struct Case {
    std::string_view in, chain;
  } cases[] = {
      {"", "invalid URL \"\": relative URL without a base"},
      {"/repos/x", "invalid URL \"/repos/x\": relative URL without a base"},
      {"api.github.com/x", "invalid URL \"api.github.com/x\": relative URL without a base"},
      {"ftp://h/x", "invalid URL \"ftp://h/x\": unsupported URL scheme \"ftp\""},
      {"http:/h/x", "invalid URL \"http:/h/x\": missing \"//\" after the scheme"},
      {"http://", "invalid URL \"http://\": empty host"},
      {"http://:80/x", "invalid URL \"http://:80/x\": empty host"},
      {"http://h:0/", "invalid URL \"http://h:0/\": invalid port number"},
      {"http://h:65536/", "invalid URL \"http://h:65536/\": invalid port number"},
      {"http://h:8o/", "invalid URL \"http://h:8o/\": invalid port number"},
      {"http://user:pw@h/",
       "invalid URL \"http://user:pw@h/\": user information in URLs is "
       "not supported"},
      {"http://h st/", "invalid URL \"http://h st/\": invalid host \"h st\""},
      {"http://[::1/", "invalid URL \"http://[::1/\": invalid IPv6 address"},
      {"http://[zz]/", "invalid URL \"http://[zz]/\": invalid IPv6 address"},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.in);
    ASSERT_FALSE(url) << c.in;
    EXPECT_EQ(format_chain(url.error()), c.chain);
  }
}

TEST(ResolveUrl, FollowsTheReferenceResolutionRules) {
  // The examples of RFC 3986, section 5.4, with the base http://a/b/c/d;p?q.
  auto base = parse_url("http://a/b/c/d;p?q");
  // The base must parse, or every case below would dereference an empty result.
  ASSERT_TRUE(base);
  struct Case {
    std::string_view ref, out;
  } cases[] = {
      {"g", "http://a/b/c/g"},      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},    {"/g", "http://a/g"},
      {"//g", "http://g/"},         {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},  {"#s", "http://a/b/c/d;p?q"},
      {"g#s", "http://a/b/c/g"},    {";x", "http://a/b/c/;x"},
      {"", "http://a/b/c/d;p?q"},   {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},     {"../..", "http://a/"},
      {"../../g", "http://a/g"},    {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},       {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},    {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},   {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"}, {"https://other:8443/x", "https://other:8443/x"},
      {"HTTP://A/Q", "http://a/Q"},
  };
  // A fragment in the reference is dropped, as "#s" and "g#s" show. "../../../g" stops at the root
  // instead of climbing above it. An absolute reference replaces the base entirely, with its
  // scheme and host lowercased but its path case kept.
  for (const auto& c : cases) {
    auto url = resolve_url(*base, c.ref);
    ASSERT_TRUE(url) << c.ref << ": " << format_chain(url.error());
    EXPECT_EQ(url->to_string(), c.out) << c.ref;
  }

  auto https_base = parse_url("https://h:8443/a/b");
  ASSERT_TRUE(https_base);
  // A relative path keeps the base's scheme and its non-default port. A network-path reference
  // "//x/y" keeps only the scheme and so takes the default https port, which to_string then omits.
  EXPECT_EQ(resolve_url(*https_base, "c")->to_string(), "https://h:8443/a/c");
  EXPECT_EQ(resolve_url(*https_base, "//x/y")->to_string(), "https://x/y");

  // A reference with an unsupported scheme is refused in the same wording parse_url gives, and the
  // message quotes the reference, not the base.
  auto bad = resolve_url(*base, "ftp://a/x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(format_chain(bad.error()), "invalid URL \"ftp://a/x\": unsupported URL scheme \"ftp\"");
}

TEST(ReadProxyEnvironment, PrefersTheLowerCaseVariable) {
  auto env = read_proxy_environment(env_of({
      {"http_proxy", "http://lower:1"},
      {"HTTP_PROXY", "http://upper:1"},
      {"HTTPS_PROXY", "http://upper:2"},
      {"all_proxy", ""},  // empty counts as unset
      {"ALL_PROXY", "http://upper:3"},
      {"no_proxy", "lower.example"},
  }));
  // The lower-case http_proxy wins over HTTP_PROXY. HTTPS_PROXY is taken because no lower-case
  // https_proxy is set. The empty all_proxy counts as unset, so ALL_PROXY supplies the value.
  EXPECT_EQ(env.http_proxy, "http://lower:1");
  EXPECT_EQ(env.https_proxy, "http://upper:2");
  EXPECT_EQ(env.all_proxy, "http://upper:3");
  EXPECT_EQ(env.no_proxy, "lower.example");
  // With no variables at all, every field comes back as an empty string.
  EXPECT_EQ(read_proxy_environment(env_of({})).http_proxy, "");
}

// Entries are separated by commas, and surrounding spaces and empty entries are ignored. Names
// compare without regard to case. A bare domain matches itself and its subdomains but not a longer
// name that merely ends in the same letters, and a leading dot gives the same result.
TEST(NoProxyMatches, MatchesHostsDomainsAddressesAndPorts) {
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
  // An entry with a port matches only that port, compared with the URL's effective port, so
  // "example.com:443" matches an https URL written without a port but not the http one on 80. IPv6
  // entries match with or without brackets, while a "*." prefix or a path makes an entry match
  // nothing.
  for (const auto& c : cases) {
    auto url = parse_url(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(no_proxy_matches(c.no_proxy, *url), c.matches) << c.no_proxy << " / " << c.url;
  }
}

// The variable for the URL's scheme is tried first, then all_proxy. http_proxy never serves https
// URLs, nor https_proxy http ones. A value with no scheme is read as http, its host is lowercased,
// and a missing port becomes 80. no_proxy is applied first, so a matching entry or "*" gives no
// proxy at all.
TEST(ChooseProxy, TakesTheSchemesVariableThenAllProxyUnlessBypassed) {
  struct Case {
    ProxyEnvironment env;
    std::string_view url;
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
    // choose_proxy fails only for an unusable proxy value. Success is therefore asserted apart
    // from whether a proxy was chosen, which the optional then shows.
    ASSERT_TRUE(proxy) << c.url << ": " << format_chain(proxy.error());
    EXPECT_EQ(*proxy, c.proxy) << c.env.http_proxy << " " << c.env.all_proxy << " " << c.url;
  }
}

TEST(ChooseProxy, RefusesAProxyItCannotUse) {
  auto url = parse_url("http://h/");
  ASSERT_TRUE(url);
  struct Case {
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
    auto proxy = choose_proxy({.http_proxy = std::string(c.value)}, *url);
    ASSERT_FALSE(proxy) << c.value;
    EXPECT_EQ(format_chain(proxy.error()), c.chain);
  }
  // A bypassed host does not need the proxy, so its value is not looked at.
  EXPECT_TRUE(choose_proxy({.http_proxy = "socks5://p", .no_proxy = "h"}, *url));
}

TEST(HttpResponse, TextReplacesInvalidUtf8) {
  // text() keeps the valid multi-byte sequence and replaces both the stray byte and the incomplete
  // sequence at the end with the replacement bytes shown. success() holds for 2xx only, so 199 and
  // 300 both fail.
  HttpResponse response{.status = 200, .body = "ok \xff caf\xc3\xa9 \xe2\x82"};
  EXPECT_EQ(response.text(), "ok \xEF\xBF\xBD caf\xc3\xa9 \xEF\xBF\xBD");
  EXPECT_TRUE(response.success());
  EXPECT_FALSE((HttpResponse{.status = 300}).success());
  EXPECT_FALSE((HttpResponse{.status = 199}).success());
}

TEST(ReleasesApiBase, TakesTheEnvironmentVariableOverTheDefault) {
  EXPECT_EQ(releases_api_base(env_of({})), "https://api.github.com");
  EXPECT_EQ(releases_api_base(env_of({{"TALO_RELEASES_API_URL", ""}})), "https://api.github.com");
  EXPECT_EQ(releases_api_base(env_of({{"TALO_RELEASES_API_URL", "http://127.0.0.1:8123"}})),
            "http://127.0.0.1:8123");
  EXPECT_EQ(releases_api_base(env_of({{"TALO_RELEASES_API_URL", "https://mirror.corp/gh//"}})),
            "https://mirror.corp/gh");
  EXPECT_EQ(releases_api_base(env_of({{"talo_releases_api_url", "http://ignored"}})),
            "https://api.github.com");
}

TEST(BlockingHttpClient, WaitsForTheClientsOperations) {
  talo_test::FakeHttp http;
  http.respond("http://h/a", 403, "{\"message\":\"rate limited\"}");
  HttpClientSettings settings{.user_agent = "talo-update-helper/1.0",
                              .timeout = std::chrono::seconds(300)};
  // The factory receives the client's thread pool but ignores it, and returns the fake's client
  // built with these settings. get then blocks until the fake has answered.
  auto client =
      BlockingHttpClient::create([&](asio::thread_pool&) { return http.factory()(settings); });
  ASSERT_TRUE(client) << format_chain(client.error());

  auto response = client->get("http://h/a");
  ASSERT_TRUE(response) << format_chain(response.error());
  // A 403 is still a successful get: HTTP error statuses come back as responses, not as errors.
  EXPECT_EQ(response->status, 403);
  EXPECT_EQ(response->body, "{\"message\":\"rate limited\"}");

  // A URL the fake holds no response for becomes an error whose message names the URL.
  auto missing = client->get("http://h/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "error sending request for url (http://h/none)");

  // Both requests went through one built client, and that client carries the user agent from the
  // settings. The fake recorded both requests in order, the failed one included.
  ASSERT_EQ(http.clients_built.size(), 1u);
  EXPECT_EQ(http.clients_built[0].user_agent, "talo-update-helper/1.0");
  ASSERT_EQ(http.requests.size(), 2u);
  EXPECT_EQ(http.requests[1].url, "http://h/none");
}

TEST(BlockingHttpClient, PassesTheConstructionErrorOn) {
  talo_test::FakeHttp http;
  // The construction error is returned from create unchanged, with its message followed by the OS
  // error code in parentheses.
  http.fail_construction(Error::os(12004, "An internal error occurred"));
  auto client = BlockingHttpClient::create(
      [&](asio::thread_pool&) { return http.factory()(HttpClientSettings{}); });
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(), "An internal error occurred (os error 12004)");
}

TEST(FakeHttpClient, DownloadsLikeTheRealClient) {
  auto dir = std::filesystem::path(::testing::TempDir()) / "fake_http_download";
  std::filesystem::create_directories(dir);
  talo_test::FakeHttp http;
  http.respond("http://h/pkg.zip", 200, "archive bytes");
  http.respond("http://h/missing.zip", 404, "not here");
  auto client = BlockingHttpClient::create(
      [&](asio::thread_pool&) { return http.factory()(HttpClientSettings{}); });
  ASSERT_TRUE(client);

  // download writes the body to the path and reports the byte count: "archive bytes" is 13 bytes,
  // under the limit of 100.
  auto ok = client->download("http://h/pkg.zip", dir / "a.zip", {.max_bytes = 100});
  ASSERT_TRUE(ok) << format_chain(ok.error());
  EXPECT_EQ(ok->bytes, 13u);
  {
    // The stream is scoped so that it closes before the directory is removed at the end of the
    // test.
    std::ifstream in(dir / "a.zip", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "archive bytes");
  }

  // With a limit of 5 the 13-byte body is refused, with the limit named in the message, and no
  // file is left behind.
  auto too_large = client->download("http://h/pkg.zip", dir / "b.zip", {.max_bytes = 5});
  ASSERT_FALSE(too_large);
  EXPECT_EQ(format_chain(too_large.error()),
            "error reading response body for url (http://h/pkg.zip): response body is larger "
            "than the limit of 5 bytes");
  EXPECT_FALSE(std::filesystem::exists(dir / "b.zip"));

  // With require_success set, a 404 comes back as a result carrying its status, but nothing is
  // written to disk.
  auto refused = client->download("http://h/missing.zip", dir / "c.zip",
                                  {.max_bytes = 100, .require_success = true});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 404);
  EXPECT_FALSE(std::filesystem::exists(dir / "c.zip"));
  // The error_code overload keeps a failed cleanup from throwing at the end of the test.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace talo
