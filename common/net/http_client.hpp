// HTTP GET as both programs fetch release information and archives.
//
// Shape:
// - `HttpClient` is the interface. Its operations are coroutines: `get` returns the final
//   response with its whole body in memory, bounded in size; `download` writes the final
//   response's body into a file as it arrives, bounded in size and by an idle time-out. The
//   Windows client (`system_http_client`) runs its blocking WinHTTP calls on a blocking pool
//   that the caller passes, so the awaiting thread is never blocked. Every blocking call gets
//   per-step time-outs within the time left. At the total deadline, whatever phase the request is
//   in and whatever the blocked call does (a server may drip its headers a byte at a time), the
//   operation returns the time-out error; cancelling the awaiting coroutine returns at once
//   too. The request's work then ends on its own at its next wait for data, owning what it
//   touches. The response headers are bounded in size (where the system honours the bound).
// - `BlockingHttpClient` is the same client waited on: it owns a pool of one thread and drives
//   each operation to its end on a private io_context of the calling thread.
// - Every request carries exactly `User-Agent` and `Accept: */*`; redirects are followed, at
//   most `kMaxRedirects` in a row; certificates are checked against the system's store;
//   proxies come from the environment (`choose_proxy`).
// - The parts that decide (URL parsing and redirect resolution, proxy choice, status texts,
//   the releases API base) are pure functions, tested natively.
//
// Error texts (outermost first), with the kind (HttpErrorKind) that each error carries:
//   "invalid URL {:?}": the reason                                       invalid_url
//   "error sending request for url (URL)": system error                  send
//       | "operation timed out"                                          send_timed_out
//   "error following redirect for url (URL)": "too many redirects"       redirect
//       | the reason
//   "error reading response body for url (URL)": system error            body_read
//       | "connection closed after ..."                                  body_read
//       | "operation timed out"                                          body_timed_out
//       | "response body is larger than the limit of N bytes"            body_too_large
//   the file's own error in `download`, unchanged                        sink
//   "HTTP request failed: ..."                                           internal
//   "error decoding response body": the reader's error (body_decoding_error; no kind)
// URL is the normalized URL (`Url::to_string`); system errors end in "(os error N)". A request
// stopped by its caller ends in "request cancelled" under the context of its phase (send or
// body_read).
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/system/environment.hpp"

namespace asio {
class thread_pool;
}

namespace talo {

// Redirects followed in a row; one more is an error.
inline constexpr int kMaxRedirects = 10;
// The largest body that `get` keeps in memory unless the caller names another bound: well
// above any release record or manifest.
inline constexpr std::uint64_t kMaxResponseBytes = 16 * 1024 * 1024;
// The releases API used when TALO_RELEASES_API_URL does not name another.
inline constexpr std::string_view kDefaultReleasesApi = "https://api.github.com";
inline constexpr std::string_view kReleasesApiEnv = "TALO_RELEASES_API_URL";

// ---- responses ----------------------------------------------------------------------------

// Returns the status in its text form: the three-digit code, a blank and its standard reason
// phrase ("404 Not Found"), or "<unknown status code>" in place of the phrase ("599 <unknown
// status code>").
std::string status_text(std::uint16_t code);

// A final response (after redirects), with its whole body.
struct HttpResponse {
  std::uint16_t status = 0;
  std::string body;  // the bytes as received

  // Returns whether the status is in 200 to 299.
  bool success() const { return status >= 200 && status <= 299; }
  // Returns the body decoded as UTF-8, each invalid sequence replaced by U+FFFD.
  std::string text() const;
};

// ---- failures ----------------------------------------------------------------------------

// What failed in a request. Every error of the client carries one (Error::kind), so that
// callers decide by it and never by the error's words.
enum class HttpErrorKind {
  invalid_url,     // the URL does not parse
  send,            // no answer: the connection, TLS, the request or the answer's head failed
  send_timed_out,  // no answer within the total time
  redirect,        // a redirect could not be followed
  body_read,       // the body failed after the answer's status had arrived
  body_timed_out,  // the body did not arrive within the total or the idle time
  body_too_large,  // the body is larger than the bound
  sink,            // the download's file refused the body
  internal,        // the request failed in an unexpected way
};

// Returns the client's error of `kind` for a request of `url` (its text form): `cause` under
// the context of the kind's phase ("error sending request for url (URL)" for send and
// send_timed_out, "error following redirect for url (URL)" for redirect, "error reading
// response body for url (URL)" for the body's kinds), or `cause` as it is for the others;
// marked with `kind` either way.
Error http_error(HttpErrorKind kind, std::string_view url, Error cause);
// Returns the cause of the time-out kinds: "operation timed out".
Error http_timed_out();

// Returns the kind of a client's error, or nothing for an error that did not come from it.
std::optional<HttpErrorKind> http_error_kind(const Error& error);
// Returns whether `error`, of a request, is a failure while reading the response's body (the
// answer's status had arrived): body_read, body_timed_out or body_too_large.
bool is_body_read_error(const Error& error);
// Returns whether `error`, of a request, means that no answer arrived: invalid_url, send,
// send_timed_out or redirect.
bool is_no_response_error(const Error& error);
// Returns the error of a body that arrived whole but could not be decoded into what the
// caller reads from it: "error decoding response body", caused by `cause`.
Error body_decoding_error(Error cause);

// ---- the client ---------------------------------------------------------------------------

// What a client is built with.
struct HttpClientSettings {
  std::string user_agent;
  // Bounds each request as a whole: connecting, sending, waiting for the answer, reading the
  // body, and every redirect on the way. None: only the system's own per-step time-outs hold.
  std::optional<std::chrono::milliseconds> timeout;
};

// Bounds and behaviour of a request whose body is kept in memory.
struct GetOptions {
  // The largest body accepted; a larger one (known from Content-Length or found while
  // reading) fails the request.
  std::uint64_t max_bytes = kMaxResponseBytes;
  // When set, a final status outside 200 to 299 is returned with an empty body, which is not
  // read; otherwise any status's body is read.
  bool require_success = false;
  // When set, a final status outside 200 to 299 whose body cannot be read (a read failure, a
  // body larger than `max_bytes`, or one still arriving at the total time-out) is returned
  // with an empty body in place of the body's error. The body of a status in 200 to 299, and a
  // request stopped by its caller, fail as ever.
  bool error_body_optional = false;
};

// Bounds and behaviour of a streamed download.
struct DownloadOptions {
  // The largest body accepted; a larger one fails the download.
  std::uint64_t max_bytes = 0;
  // Fails the download when no byte arrives for this long (waiting for the answer included).
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  // When set, a final status outside 200 to 299 is returned without touching the file;
  // otherwise any status's body is written.
  bool require_success = false;
};

// What a download delivered.
struct HttpDownload {
  std::uint16_t status = 0;
  std::uint64_t bytes = 0;  // bytes written to the file
  // Returns whether the status is in 200 to 299.
  bool success() const { return status >= 200 && status <= 299; }
};

// GET requests. An instance may serve several requests, also at once; it must outlive them.
class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // GETs `url`, follows redirects, and returns the final response with its whole body, within
  // `options`. Any status is a response; failures are the texts in this header.
  virtual asio::awaitable<Result<HttpResponse>> get(std::string url, GetOptions options) = 0;

  // GETs `url`, follows redirects, and writes the final response's body to `path` as it
  // arrives (created, or emptied when it exists), never holding the whole body in memory.
  // A body larger than `options.max_bytes` (known from Content-Length or found while reading),
  // the idle time-out, the total time-out and any read or write failure fail the download and
  // remove the file, so that a partial body is never left looking complete (a download that
  // returned at its deadline removes the file when its work ends).
  virtual asio::awaitable<Result<HttpDownload>> download(std::string url,
                                                         std::filesystem::path path,
                                                         DownloadOptions options) = 0;
};

// Builds clients; code that builds a client per call takes one, so that tests can give fakes.
using HttpClientFactory =
    std::function<Result<std::unique_ptr<HttpClient>>(const HttpClientSettings& settings)>;

// A client for callers without an asynchronous runtime: each call runs the client's operation
// to its end on the calling thread. It owns a blocking pool of one thread for its lifetime.
class BlockingHttpClient {
 public:
  using Factory = std::function<Result<std::unique_ptr<HttpClient>>(asio::thread_pool& pool)>;

  // Builds the pool and, through `make`, the client on it; fails with `make`'s error.
  [[nodiscard]] static Result<BlockingHttpClient> create(const Factory& make);

  BlockingHttpClient(BlockingHttpClient&&) noexcept;
  BlockingHttpClient& operator=(BlockingHttpClient&&) noexcept;
  ~BlockingHttpClient();

  // As HttpClient::get and HttpClient::download, waited on.
  [[nodiscard]] Result<HttpResponse> get(std::string url, GetOptions options);
  [[nodiscard]] Result<HttpDownload> download(std::string url, std::filesystem::path path,
                                              DownloadOptions options);

 private:
  BlockingHttpClient(std::unique_ptr<asio::thread_pool> pool, std::unique_ptr<HttpClient> client);

  std::unique_ptr<asio::thread_pool> pool_;  // destroyed after client_
  std::unique_ptr<HttpClient> client_;
};

// ---- the releases API ---------------------------------------------------------------------

// Returns the base URL of the releases API, without a trailing "/": the value of
// TALO_RELEASES_API_URL when it is set and not empty (for tests and mirrors; scheme, host,
// port and any path prefix as given), else kDefaultReleasesApi. The value is not checked here;
// a bad one fails the request built from it.
std::string releases_api_base(const EnvironmentLookup& env);

}  // namespace talo
