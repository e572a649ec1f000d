// The WinHTTP client against local servers (tests/support/http_test_server.py): statuses,
// redirects, time-outs, streamed downloads, proxies from the environment and HTTPS with a test
// authority trusted only inside this Wine prefix (tests/fixtures/trust_ca.cpp).
//
// The suite starts the server itself (tests/win/support/http_test_server.hpp).
#include <gtest/gtest.h>
#include <windows.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/net/http_client.hpp"
#include "common/system/command_line.hpp"
#include "common/system/system.hpp"
#include "common/system/tool_runner.hpp"
#include "common/win/text_win.hpp"
#include "tests/support/run_task.hpp"
#include "tests/win/support/agent_service.hpp"
#include "tests/win/support/http_test_server.hpp"
#include "tests/win/support/scoped_env.hpp"
#include "tests/win/support/shared_servers_test.hpp"

namespace talo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using talo_test::from_unix;

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Returns the bytes the server's /large and /drip routes send: byte i is i % 251.
std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i % 251);
  return out;
}

class HttpClientWin : public talo_test::SharedServersTest {
 protected:
  static void SetUpTestSuite() {
    SharedServersTest::SetUpTestSuite();
    if (servers_ == nullptr) return;
    work_unix_ = &servers_->work_unix;
    http_port_ = servers_->http;
    https_port_ = servers_->https;
    untrusted_port_ = servers_->https_untrusted;
    proxy_port_ = servers_->proxy;
  }

  static std::string http(std::string_view target) {
    return fmt::format("http://127.0.0.1:{}{}", http_port_, target);
  }
  static std::string https(std::string_view target) {
    return fmt::format("https://localhost:{}{}", https_port_, target);
  }

  static BlockingHttpClient client(std::optional<std::chrono::milliseconds> timeout = 30s,
                                   std::string user_agent = "talo-update-helper/1.0") {
    auto built = system_blocking_http_client({.user_agent = user_agent, .timeout = timeout});
    EXPECT_TRUE(built) << format_chain(built.error());
    return std::move(*built);
  }

  static std::string proxy_log() {
    auto log = client().get(http("/proxy-log"), {});
    EXPECT_TRUE(log) << format_chain(log.error());
    return log ? log->body : std::string();
  }

  std::filesystem::path temp_file(std::string_view name) {
    auto dir = from_unix(*work_unix_) / "files";
    std::filesystem::create_directories(dir);
    return dir / name;
  }

  static inline const std::string* work_unix_ = nullptr;
  static inline int http_port_ = 0;
  static inline int https_port_ = 0;
  static inline int untrusted_port_ = 0;
  static inline int proxy_port_ = 0;
};

TEST_F(HttpClientWin, ReturnsEveryStatusWithItsBody) {
  auto c = client();
  for (std::uint16_t code : {200, 201, 204, 400, 404, 418, 500, 503, 599}) {
    auto response = c.get(http(fmt::format("/status/{}", code)), {});
    ASSERT_TRUE(response) << code << ": " << format_chain(response.error());
    EXPECT_EQ(response->status, code);
    EXPECT_EQ(response->body, code == 204 ? "" : fmt::format("status {}", code));
  }
  // An error status still gives its body, as the releases API's rate-limit answer needs.
  auto forbidden = c.get(http("/status/403?body=%7B%22message%22%3A%22API+rate+limit%22%7D"), {});
  ASSERT_TRUE(forbidden) << format_chain(forbidden.error());
  EXPECT_EQ(status_text(forbidden->status), "403 Forbidden");
  EXPECT_EQ(forbidden->text(), "{\"message\":\"API rate limit\"}");
}

TEST_F(HttpClientWin, SendsOnlyTheUserAgentAndAccept) {
  auto response = client(30s, "talo-updater").get(http("/headers"), {});
  ASSERT_TRUE(response) << format_chain(response.error());
  EXPECT_NE(response->body.find("User-Agent: talo-updater\n"), std::string::npos) << response->body;
  EXPECT_NE(response->body.find("Accept: */*\n"), std::string::npos) << response->body;
  // Beside them only what HTTP itself needs: the host and the connection's handling.
  std::istringstream lines(response->body);
  for (std::string line; std::getline(lines, line);) {
    std::string name = line.substr(0, line.find(':'));
    EXPECT_TRUE(name == "User-Agent" || name == "Accept" || name == "Host" || name == "Connection")
        << line;
  }
}

TEST_F(HttpClientWin, FollowsTenRedirectsInARowButNotEleven) {
  auto c = client();
  auto ten = c.get(http("/redirect/10"), {});
  ASSERT_TRUE(ten) << format_chain(ten.error());
  EXPECT_EQ(ten->status, 200);
  EXPECT_EQ(ten->body, "redirects done");

  auto eleven = c.get(http("/redirect/11"), {});
  ASSERT_FALSE(eleven);
  EXPECT_EQ(format_chain(eleven.error()),
            fmt::format("error following redirect for url ({}): too many redirects",
                        http("/redirect/1")));
  EXPECT_EQ(http_error_kind(eleven.error()), HttpErrorKind::redirect);

  // A redirect may lead to another server and scheme, relative Locations are resolved.
  auto across = c.get(http("/redirect-to?location=" + https("/status/200?body=across")), {});
  ASSERT_TRUE(across) << format_chain(across.error());
  EXPECT_EQ(across->body, "across");
  auto relative = c.get(http("/redirect-to?location=../status/202"), {});
  ASSERT_TRUE(relative) << format_chain(relative.error());
  EXPECT_EQ(relative->status, 202);
}

TEST_F(HttpClientWin, TheTotalTimeOutEndsAStalledRequest) {
  auto started = Clock::now();
  auto stalled = client(2s).get(http("/stall"), {});
  ASSERT_FALSE(stalled);
  EXPECT_EQ(format_chain(stalled.error()),
            fmt::format("error sending request for url ({}): operation timed out", http("/stall")));
  EXPECT_EQ(http_error_kind(stalled.error()), HttpErrorKind::send_timed_out);
  EXPECT_LT(Clock::now() - started, 20s);  // the server would stall for 60 s

  // Data that keeps coming does not extend the total time-out.
  started = Clock::now();
  auto dripping = client(2s).get(http("/drip?chunks=100&interval=100&size=10"), {});
  ASSERT_FALSE(dripping);
  EXPECT_EQ(format_chain(dripping.error()),
            fmt::format("error reading response body for url ({}): operation timed out",
                        http("/drip?chunks=100&interval=100&size=10")));
  EXPECT_EQ(http_error_kind(dripping.error()), HttpErrorKind::body_timed_out);
  EXPECT_LT(Clock::now() - started, 8s);  // the whole body would take 10 s
}

// Servers that drip their status line and headers a byte a second, or send header lines
// without end: WinHTTP's blocked call under Wine goes on for as long as bytes keep coming, yet
// each operation ends at its total time-out, and the request's work ends soon after on its own
// (the pool that ran it can be joined, the download's file is gone).
TEST_F(HttpClientWin, TheTotalTimeOutHoldsWhileTheHeadersTrickleIn) {
  enum class Call { get, download, blocking_get, blocking_download };
  const struct Case {
    const char* what;
    Call call;
    std::string url;
  } cases[] = {
      {"get, headers dripping", Call::get, http("/drip-head")},
      {"get over HTTPS, headers dripping", Call::get, https("/drip-head")},
      {"get, endless headers", Call::get, http("/endless-head")},
      {"download, headers dripping", Call::download, http("/drip-head")},
      {"download, endless headers", Call::download, http("/endless-head")},
      {"blocking get, headers dripping", Call::blocking_get, http("/drip-head")},
      {"blocking download, endless headers", Call::blocking_download, http("/endless-head")},
  };
  const HttpClientSettings settings{.user_agent = "talo-updater", .timeout = 2s};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = temp_file("trickle.bin");
    const DownloadOptions options{.max_bytes = 1000};
    auto started = Clock::now();
    std::optional<Error> failure;
    Clock::duration returned{}, ended{};
    if (c.call == Call::get || c.call == Call::download) {
      asio::thread_pool pool(1);
      auto built = system_http_client(settings, pool);
      ASSERT_TRUE(built) << format_chain(built.error());
      if (c.call == Call::get) {
        auto got = talo_test::run_task((*built)->get(c.url, {}));
        if (!got) failure = got.error();
      } else {
        auto got = talo_test::run_task((*built)->download(c.url, path, options));
        if (!got) failure = got.error();
      }
      returned = Clock::now() - started;
      built->reset();  // the work may outlive the client
      pool.join();
    } else {
      auto client = system_blocking_http_client(settings);
      ASSERT_TRUE(client) << format_chain(client.error());
      if (c.call == Call::blocking_get) {
        auto got = client->get(c.url, {});
        if (!got) failure = got.error();
      } else {
        auto got = client->download(c.url, path, options);
        if (!got) failure = got.error();
      }
      returned = Clock::now() - started;
    }  // the blocking client's destruction joins its pool
    ended = Clock::now() - started;
    ASSERT_TRUE(failure);
    EXPECT_EQ(format_chain(*failure),
              fmt::format("error sending request for url ({}): operation timed out", c.url));
    EXPECT_EQ(http_error_kind(*failure), HttpErrorKind::send_timed_out);
    EXPECT_GE(returned, 1900ms);
    EXPECT_LT(returned, 3s);  // the dripping answer would take 38 s, the endless one 60 s
    EXPECT_LT(ended, 6s);
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

TEST_F(HttpClientWin, WaitsWithoutBlockingTheAwaitingThread) {
  asio::thread_pool pool(1);
  auto built = system_http_client({.user_agent = "talo-updater", .timeout = 2s}, pool);
  ASSERT_TRUE(built) << format_chain(built.error());
  asio::io_context io;
  int ticks = 0;
  bool done = false;
  std::optional<Result<HttpResponse>> outcome;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        outcome.emplace(co_await (*built)->get(http("/stall"), {}));
        done = true;
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (!done) {
          timer.expires_after(100ms);
          co_await timer.async_wait(asio::use_awaitable);
          ++ticks;
        }
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().causes()[0], "operation timed out");
  EXPECT_GE(ticks, 10);  // the io_context ran its timer all along the 2-second wait
}

// A cancelled wait returns at once; the request's work ends on its own within the total
// time-out (under Wine at the end of its per-step time-out) and the client serves the next.
TEST_F(HttpClientWin, ACancelledWaitReturnsAtOnce) {
  using namespace asio::experimental::awaitable_operators;
  asio::thread_pool pool(1);
  auto built = system_http_client({.user_agent = "talo-updater", .timeout = 3s}, pool);
  ASSERT_TRUE(built) << format_chain(built.error());
  asio::io_context io;
  std::optional<std::size_t> winner;
  auto started = Clock::now();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 500ms);
        auto result =
            co_await ((*built)->get(http("/stall"), {}) || timer.async_wait(asio::use_awaitable));
        winner = result.index();
      },
      asio::detached);
  io.run();
  EXPECT_EQ(winner, 1u);
  EXPECT_LT(Clock::now() - started, 1500ms);  // the server would stall for 60 s

  // The client serves the next request as usual.
  std::optional<Result<HttpResponse>> after;
  io.restart();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        after.emplace(co_await (*built)->get(http("/status/200"), {}));
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(after && *after) << (after ? format_chain(after->error()) : "");
  EXPECT_EQ((*after)->status, 200);
}

TEST_F(HttpClientWin, StreamsALargeBodyIntoAFile) {
  auto c = client();
  for (std::string_view chunked : {"0", "1"}) {
    auto path = temp_file("large.bin");
    auto download = c.download(http(fmt::format("/large?size=3000000&chunked={}", chunked)), path,
                               {.max_bytes = 3000000});
    ASSERT_TRUE(download) << format_chain(download.error());
    EXPECT_EQ(download->status, 200);
    EXPECT_EQ(download->bytes, 3000000u);
    EXPECT_TRUE(read_all(path) == pattern(3000000)) << "chunked=" << chunked;
  }
}

TEST_F(HttpClientWin, ABodyOverTheBoundFailsAndLeavesNoFile) {
  auto c = client();
  for (std::string_view chunked : {"0", "1"}) {
    auto path = temp_file("bounded.bin");
    { std::ofstream(path) << "an older file"; }
    std::string url = http(fmt::format("/large?size=3000000&chunked={}", chunked));
    auto download = c.download(url, path, {.max_bytes = 1000000});
    ASSERT_FALSE(download) << "chunked=" << chunked;
    EXPECT_EQ(format_chain(download.error()),
              fmt::format("error reading response body for url ({}): response body is larger "
                          "than the limit of 1000000 bytes",
                          url));
    EXPECT_EQ(http_error_kind(download.error()), HttpErrorKind::body_too_large);
    EXPECT_FALSE(std::filesystem::exists(path)) << "chunked=" << chunked;
  }
}

// The body that get keeps in memory is bounded like a download's, with and without a
// Content-Length; a body of exactly the bound is read whole.
TEST_F(HttpClientWin, TheBodyOfAGetIsBounded) {
  auto c = client();
  for (std::string_view chunked : {"0", "1"}) {
    SCOPED_TRACE(fmt::format("chunked={}", chunked));
    const std::string url = http(fmt::format("/large?size=1000001&chunked={}", chunked));
    auto over = c.get(url, {.max_bytes = 1000000});
    ASSERT_FALSE(over);
    EXPECT_EQ(format_chain(over.error()),
              fmt::format("error reading response body for url ({}): response body is larger "
                          "than the limit of 1000000 bytes",
                          url));
    EXPECT_EQ(http_error_kind(over.error()), HttpErrorKind::body_too_large);

    auto whole =
        c.get(http(fmt::format("/large?size=1000000&chunked={}", chunked)), {.max_bytes = 1000000});
    ASSERT_TRUE(whole) << format_chain(whole.error());
    EXPECT_TRUE(whole->body == pattern(1000000));
  }
}

// A server that sends a body without end fails a get at the default bound long before the
// total time-out, also when the body is an error status's; a required success leaves an
// error status's body unread and returns at once.
TEST_F(HttpClientWin, ABodyWithoutEndEndsAtTheDefaultBound) {
  auto c = client(20s);
  const struct Case {
    const char* what;
    std::string url;
  } cases[] = {
      {"chunked", http("/endless-body")},
      {"a Content-Length that is never reached", http("/endless-body?length=100000000")},
      {"an error status", http("/endless-body?status=404")},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    auto endless = c.get(cs.url, {});
    ASSERT_FALSE(endless);
    EXPECT_EQ(format_chain(endless.error()),
              fmt::format("error reading response body for url ({}): response body is larger "
                          "than the limit of 16777216 bytes",
                          cs.url));
    EXPECT_EQ(http_error_kind(endless.error()), HttpErrorKind::body_too_large);
  }

  auto unread = c.get(http("/endless-body?status=404"), {.require_success = true});
  ASSERT_TRUE(unread) << format_chain(unread.error());
  EXPECT_EQ(unread->status, 404);
  EXPECT_EQ(unread->body, "");
  auto small = c.get(http("/status/500"), {.require_success = true});
  ASSERT_TRUE(small) << format_chain(small.error());
  EXPECT_EQ(small->status, 500);
  EXPECT_EQ(small->body, "");
}

// With error_body_optional, an error status whose body cannot be read (it stalls past the total
// time-out, ends early, has no end or passes the bound) comes back with the empty body; a body
// that can be read comes whole, and the body of a success fails as ever.
TEST_F(HttpClientWin, AnErrorStatusWhoseBodyFailsMayComeWithoutIt) {
  auto c = client(2s);
  const GetOptions optional{.error_body_optional = true};
  const struct Case {
    const char* what;
    std::string url;
    std::uint16_t status;
  } cases[] = {
      {"stalls", http("/error-body/403/stall"), 403},
      {"ends early", http("/error-body/503/cut"), 503},
      {"has no end", http("/error-body/403/endless"), 403},
      {"passes the bound", http("/error-body/404/large"), 404},
      {"passes the bound, chunked", http("/large?size=16777217&chunked=1&status=403"), 403},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    const auto started = Clock::now();
    auto got = c.get(cs.url, optional);
    ASSERT_TRUE(got) << format_chain(got.error());
    EXPECT_EQ(got->status, cs.status);
    EXPECT_EQ(got->body, "");
    EXPECT_LT(Clock::now() - started, 5s);
    // Without the option the body's error is the answer.
    auto failed = c.get(cs.url, {});
    ASSERT_FALSE(failed);
    EXPECT_TRUE(is_body_read_error(failed.error())) << format_chain(failed.error());
  }

  auto readable = c.get(http("/status/403?body=limited"), optional);
  ASSERT_TRUE(readable) << format_chain(readable.error());
  EXPECT_EQ(readable->status, 403);
  EXPECT_EQ(readable->body, "limited");

  for (const std::string& url : {http("/error-body/200/cut"), http("/endless-body")}) {
    SCOPED_TRACE(url);
    auto success = c.get(url, optional);
    ASSERT_FALSE(success);
    EXPECT_TRUE(is_body_read_error(success.error())) << format_chain(success.error());
  }
}

TEST_F(HttpClientWin, TheIdleTimeOutEndsADownloadThatStopsSending) {
  auto c = client(std::nullopt);
  auto path = temp_file("idle.bin");
  auto started = Clock::now();
  std::string url = http("/stall-body?head=1000");
  auto stopped = c.download(url, path, {.max_bytes = 1 << 20, .idle_timeout = 1s});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(format_chain(stopped.error()),
            fmt::format("error reading response body for url ({}): operation timed out", url));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(http_error_kind(stopped.error()), HttpErrorKind::body_timed_out);
  EXPECT_LT(Clock::now() - started, 20s);

  // A body that ends before its length.
  const std::string cut = http("/cut-body?head=10");
  auto broken = c.download(cut, path, {.max_bytes = 1 << 20});
  ASSERT_FALSE(broken);
  EXPECT_EQ(format_chain(broken.error()),
            fmt::format("error reading response body for url ({}): connection closed after 10 "
                        "of 20 bytes of the body",
                        cut));
  EXPECT_EQ(http_error_kind(broken.error()), HttpErrorKind::body_read);
  EXPECT_FALSE(std::filesystem::exists(path));

  // Pauses shorter than the idle time-out are fine, however long the whole transfer takes.
  auto steady = c.download(http("/drip?chunks=8&interval=300&size=1000"), path,
                           {.max_bytes = 1 << 20, .idle_timeout = 1500ms});
  ASSERT_TRUE(steady) << format_chain(steady.error());
  EXPECT_EQ(steady->bytes, 8000u);
  EXPECT_TRUE(read_all(path) == pattern(8000));
}

TEST_F(HttpClientWin, ARequiredSuccessLeavesTheFileAloneOnAnErrorStatus) {
  auto path = temp_file("kept.bin");
  { std::ofstream(path) << "an older file"; }
  auto download =
      client().download(http("/status/404"), path, {.max_bytes = 1000, .require_success = true});
  ASSERT_TRUE(download) << format_chain(download.error());
  EXPECT_EQ(download->status, 404);
  EXPECT_EQ(read_all(path), "an older file");

  auto written = client().download(http("/status/404"), path, {.max_bytes = 1000});
  ASSERT_TRUE(written) << format_chain(written.error());
  EXPECT_EQ(read_all(path), "status 404");
}

TEST_F(HttpClientWin, AFileThatCannotBeMadeIsTheSinksError) {
  const auto path = temp_file("no-such-dir") / "x.bin";
  auto refused = client().download(http("/status/200"), path, {.max_bytes = 1000});
  ASSERT_FALSE(refused);
  EXPECT_EQ(http_error_kind(refused.error()), HttpErrorKind::sink);
  // The file's own error, without a context of the client.
  EXPECT_EQ(refused.error().chain().size(), 1u) << format_chain(refused.error());
  EXPECT_TRUE(refused.error().os_code()) << format_chain(refused.error());
}

TEST_F(HttpClientWin, UsesTheProxiesOfTheEnvironment) {
  // The proxy's host is named differently from the server's ("localhost" for 127.0.0.1 and the
  // other way round): Wine's WinHTTP goes through a proxy only when the two names differ.
  std::string proxy = fmt::format("http://localhost:{}", proxy_port_);
  std::string secure_proxy = fmt::format("http://127.0.0.1:{}", proxy_port_);
  {
    talo_test::ScopedEnv env{{"HTTP_PROXY", proxy}, {"HTTPS_PROXY", secure_proxy}};
    auto c = client();
    auto plain = c.get(http("/status/200?body=proxied"), {});
    ASSERT_TRUE(plain) << format_chain(plain.error());
    EXPECT_EQ(plain->body, "proxied");
    auto secure = c.get(https("/status/200?body=tunnelled"), {});
    ASSERT_TRUE(secure) << format_chain(secure.error());
    EXPECT_EQ(secure->body, "tunnelled");
  }
  {
    talo_test::ScopedEnv env{{"HTTP_PROXY", proxy}, {"NO_PROXY", "example.org, 127.0.0.1"}};
    auto direct = client().get(http("/status/200?body=direct"), {});
    ASSERT_TRUE(direct) << format_chain(direct.error());
    EXPECT_EQ(direct->body, "direct");
  }
  std::string log = proxy_log();
  EXPECT_NE(log.find("GET " + http("/status/200?body=proxied")), std::string::npos) << log;
  EXPECT_NE(log.find(fmt::format("CONNECT localhost:{}", https_port_)), std::string::npos) << log;
  EXPECT_EQ(log.find("body=direct"), std::string::npos) << log;
}

TEST_F(HttpClientWin, ChecksServerCertificatesAgainstTheSystemStore) {
  auto trusted = client().get(https("/status/200?body=secure"), {});
  ASSERT_TRUE(trusted) << format_chain(trusted.error());
  EXPECT_EQ(trusted->body, "secure");

  std::string url = fmt::format("https://localhost:{}/status/200", untrusted_port_);
  auto refused = client().get(url, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), fmt::format("error sending request for url ({})", url));
  EXPECT_EQ(http_error_kind(refused.error()), HttpErrorKind::send);
  // Windows reports 12175 (secure failure); Wine reports 12157 (secure channel error).
  ASSERT_TRUE(refused.error().os_code()) << format_chain(refused.error());
  EXPECT_TRUE(*refused.error().os_code() == 12175 || *refused.error().os_code() == 12157)
      << format_chain(refused.error());
}

TEST_F(HttpClientWin, ReportsUrlsThatDoNotParseAndServersThatDoNotAnswer) {
  auto bad = client().get("not a url", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(format_chain(bad.error()), "invalid URL \"not a url\": relative URL without a base");
  EXPECT_EQ(http_error_kind(bad.error()), HttpErrorKind::invalid_url);

  // Port 1 of the loopback address, where nothing listens.
  auto refused = client().get("http://127.0.0.1:1/", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "error sending request for url (http://127.0.0.1:1/)");
  EXPECT_EQ(http_error_kind(refused.error()), HttpErrorKind::send);
  EXPECT_EQ(refused.error().os_code(), 12029u) << format_chain(refused.error());
  EXPECT_TRUE(format_chain(refused.error()).ends_with("(os error 12029)"))
      << format_chain(refused.error());
}

}  // namespace
}  // namespace talo
