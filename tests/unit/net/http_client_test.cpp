/*
 * Tests the HTTP client layer: status phrases, UTF-8 decoding of bodies and the success range, the
 * error kinds that http_error marks on an error, the releases API base read from the environment,
 * and BlockingHttpClient running a client built by a factory that receives an asio::thread_pool.
 * The client tests go through talo_test::FakeHttp. respond() registers a canned status and body
 * per URL, and factory() builds the clients. The fake records each built client's settings and
 * each request, so tests can check what was sent. A URL with no registered response fails with the
 * send-phase message.
 */
#include "common/net/http_client.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/fake_environment.hpp"
#include "tests/support/fake_http_client.hpp"

namespace talo {
namespace {

using talo_test::env_of;

// Codes without a phrase still print their number, with "<unknown status code>" in place of the
// phrase. This holds even for 999, outside the usual range.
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

// text() decodes the body as UTF-8 and puts one U+FFFD for each invalid sequence. The lone 0xFF
// and the truncated 0xE2 0x82 at the end each become one replacement, while the valid é is kept.
TEST(HttpResponse, TextReplacesInvalidUtf8) {
  HttpResponse response{.status = 200, .body = "ok \xff caf\xc3\xa9 \xe2\x82"};
  EXPECT_EQ(response.text(), "ok \xEF\xBF\xBD caf\xc3\xa9 \xEF\xBF\xBD");
  EXPECT_TRUE(response.success());
  // success() is false at 300 and at 199, the codes just outside 2xx on either side.
  EXPECT_FALSE((HttpResponse{.status = 300}).success());
  EXPECT_FALSE((HttpResponse{.status = 199}).success());
}

// Each case pairs a kind with the phase message put over the cause, and with whether the kind
// counts as a body-read error or as getting no response. sink and internal add no phase, so their
// chain is the cause alone.
TEST(HttpError, PutsTheKindsPhaseOverTheCauseAndMarksIt) {
  using K = HttpErrorKind;
  const std::string url = "http://h/r";
  struct Case {
    K kind;
    std::string chain;
    bool body;
    bool no_response;
  } cases[] = {
      {K::invalid_url, "invalid URL \"x\": bad", false, true},
      {K::send, "error sending request for url (http://h/r): bad", false, true},
      {K::send_timed_out, "error sending request for url (http://h/r): bad", false, true},
      {K::redirect, "error following redirect for url (http://h/r): bad", false, true},
      {K::body_read, "error reading response body for url (http://h/r): bad", true, false},
      {K::body_timed_out, "error reading response body for url (http://h/r): bad", true, false},
      {K::body_too_large, "error reading response body for url (http://h/r): bad", true, false},
      {K::sink, "bad", false, false},
      {K::internal, "bad", false, false},
  };
  for (const auto& c : cases) {
    // For invalid_url the expected chain comes from the context already on the cause. http_error
    // adds no URL phase of its own for that kind.
    Error cause =
        c.kind == K::invalid_url ? Error("bad").context("invalid URL \"x\"") : Error("bad");
    Error e = http_error(c.kind, url, std::move(cause));
    SCOPED_TRACE(c.chain);
    EXPECT_EQ(format_chain(e), c.chain);
    EXPECT_EQ(http_error_kind(e), c.kind);
    EXPECT_EQ(is_body_read_error(e), c.body);
    EXPECT_EQ(is_no_response_error(e), c.no_response);
    // A caller's context keeps the kind.
    EXPECT_EQ(http_error_kind(Error(e).context("Failed to fetch manifest")), c.kind);
  }
  // An error of the same words that the client did not make has no kind.
  Error words = Error("operation timed out").context("error reading response body for url (x)");
  // The kind is a mark carried on the error, not read from its text. An error built with the same
  // words has no kind, and neither predicate matches it.
  EXPECT_EQ(http_error_kind(words), std::nullopt);
  EXPECT_FALSE(is_body_read_error(words));
  EXPECT_FALSE(is_no_response_error(words));
}

// An empty value falls back to the default, and trailing slashes are stripped ("gh//" becomes
// "gh"). The lower-case variable name does not match.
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

// get() blocks until the client's operation ends. A 403 comes back as a response with its body,
// not as an error.
TEST(BlockingHttpClient, WaitsForTheClientsOperations) {
  talo_test::FakeHttp http;
  http.respond("http://h/a", 403, "{\"message\":\"rate limited\"}");
  HttpClientSettings settings{.user_agent = "talo-update-helper/1.0",
                              .timeout = std::chrono::seconds(300)};
  auto client =
      BlockingHttpClient::create([&](asio::thread_pool&) { return http.factory()(settings); });
  ASSERT_TRUE(client) << format_chain(client.error());

  auto response = client->get("http://h/a", {});
  ASSERT_TRUE(response) << format_chain(response.error());
  EXPECT_EQ(response->status, 403);
  EXPECT_EQ(response->body, "{\"message\":\"rate limited\"}");

  auto missing = client->get("http://h/none", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "error sending request for url (http://h/none)");

  // Both requests went through the one client built at create(), and that client carries the user
  // agent from the settings given to the factory.
  ASSERT_EQ(http.clients_built.size(), 1u);
  EXPECT_EQ(http.clients_built[0].user_agent, "talo-update-helper/1.0");
  ASSERT_EQ(http.requests.size(), 2u);
  EXPECT_EQ(http.requests[1].url, "http://h/none");
}

// create() passes the factory's error on, and Error::os formats it as the message followed by "(os
// error N)".
TEST(BlockingHttpClient, PassesTheConstructionErrorOn) {
  talo_test::FakeHttp http;
  http.fail_construction(Error::os(12004, "An internal error occurred"));
  auto client = BlockingHttpClient::create(
      [&](asio::thread_pool&) { return http.factory()(HttpClientSettings{}); });
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(), "An internal error occurred (os error 12004)");
}

TEST(FakeHttpClient, GetsLikeTheRealClient) {
  talo_test::FakeHttp http;
  http.respond("http://h/a", 200, "0123456789");
  http.respond("http://h/gone", 404, "not here");
  auto client = BlockingHttpClient::create(
      [&](asio::thread_pool&) { return http.factory()(HttpClientSettings{}); });
  ASSERT_TRUE(client);

  // A limit equal to the body length (10) is accepted. One byte less (9) fails with the
  // body_too_large kind.
  auto whole = client->get("http://h/a", {.max_bytes = 10});
  ASSERT_TRUE(whole) << format_chain(whole.error());
  EXPECT_EQ(whole->body, "0123456789");

  auto too_large = client->get("http://h/a", {.max_bytes = 9});
  ASSERT_FALSE(too_large);
  EXPECT_EQ(format_chain(too_large.error()),
            "error reading response body for url (http://h/a): response body is larger than "
            "the limit of 9 bytes");
  EXPECT_EQ(http_error_kind(too_large.error()), HttpErrorKind::body_too_large);

  // With require_success a 404 still returns its status, but the body is left unread and comes
  // back empty. Without the option the body is read.
  auto unread = client->get("http://h/gone", {.require_success = true});
  ASSERT_TRUE(unread);
  EXPECT_EQ(unread->status, 404);
  EXPECT_EQ(unread->body, "");
  auto read = client->get("http://h/gone", {});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->body, "not here");

  // Each request records the options it was sent with. A get given {} is sent with
  // kMaxResponseBytes as its limit.
  ASSERT_EQ(http.requests.size(), 4u);
  ASSERT_TRUE(http.requests[1].get_options);
  EXPECT_EQ(http.requests[1].get_options->max_bytes, 9u);
  EXPECT_EQ(http.requests[3].get_options->max_bytes, kMaxResponseBytes);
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

  auto ok = client->download("http://h/pkg.zip", dir / "a.zip", {.max_bytes = 100});
  ASSERT_TRUE(ok) << format_chain(ok.error());
  // download() reports the bytes written: 13 for "archive bytes".
  EXPECT_EQ(ok->bytes, 13u);
  {
    std::ifstream in(dir / "a.zip", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "archive bytes");
  }

  auto too_large = client->download("http://h/pkg.zip", dir / "b.zip", {.max_bytes = 5});
  ASSERT_FALSE(too_large);
  EXPECT_EQ(format_chain(too_large.error()),
            "error reading response body for url (http://h/pkg.zip): response body is larger "
            "than the limit of 5 bytes");
  // A body over the limit leaves no file at the target path.
  EXPECT_FALSE(std::filesystem::exists(dir / "b.zip"));

  auto refused = client->download("http://h/missing.zip", dir / "c.zip",
                                  {.max_bytes = 100, .require_success = true});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 404);
  // With require_success a 404 is returned as a status, and no file is created.
  EXPECT_FALSE(std::filesystem::exists(dir / "c.zip"));
  // The error_code overload keeps a failed cleanup from throwing inside the test.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace talo
