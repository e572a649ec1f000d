/*
 * Tests parse_url, which turns an absolute http or https URL into a scheme, a lower-cased host, a
 * port and a request target, and resolve_url, which resolves a reference against such a base.
 * to_string rebuilds the text and leaves out the port when it is the scheme's default. Errors come
 * back as chains, and the failure tests compare their whole formatted text.
 */
#include "common/net/url.hpp"

#include <gtest/gtest.h>

namespace talo {
namespace {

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
    ASSERT_TRUE(url) << c.in << ": " << format_chain(url.error());
    EXPECT_EQ(url->scheme, c.scheme) << c.in;
    EXPECT_EQ(url->host, c.host) << c.in;
    EXPECT_EQ(url->port, c.port) << c.in;
    EXPECT_EQ(url->target, c.target) << c.in;
    EXPECT_EQ(url->to_string(), c.text) << c.in;
  }
}

TEST(ParseUrl, RefusesWhatIsNotAnAbsoluteHttpUrl) {
  struct Case {
    // A reference without a scheme, even a bare host with a path, counts as relative. Port 0,
    // ports above 65535 and non-numeric ports are refused, user information is refused outright,
    // and a host with a space or a malformed bracketed IPv6 literal is invalid.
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
  for (const auto& c : cases) {
    auto url = resolve_url(*base, c.ref);
    ASSERT_TRUE(url) << c.ref << ": " << format_chain(url.error());
    EXPECT_EQ(url->to_string(), c.out) << c.ref;
  }

  // With an https base, a relative reference keeps the scheme and port 8443. A network-path
  // reference //x/y keeps only the scheme, so it gets https's default port and prints without one.
  auto https_base = parse_url("https://h:8443/a/b");
  ASSERT_TRUE(https_base);
  EXPECT_EQ(resolve_url(*https_base, "c")->to_string(), "https://h:8443/a/c");
  EXPECT_EQ(resolve_url(*https_base, "//x/y")->to_string(), "https://x/y");

  // An absolute reference with an unsupported scheme fails with the same message parse_url gives
  // for that text.
  auto bad = resolve_url(*base, "ftp://a/x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(format_chain(bad.error()), "invalid URL \"ftp://a/x\": unsupported URL scheme \"ftp\"");
}

}  // namespace
}  // namespace talo
