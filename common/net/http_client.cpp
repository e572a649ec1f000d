/*
 * Wraps an asynchronous HTTP client behind blocking calls and supplies the shared vocabulary of
 * HTTP failures. Each blocking call spawns the client's coroutine on a new io_context on the
 * calling thread and runs it to completion, turning escaped exceptions into internal errors.
 * Errors carry an HttpErrorKind: http_error adds a phase-and-url context to the kinds raised
 * during an exchange, and the predicates group kinds by whether a response had arrived. Status
 * codes are rendered from a fixed phrase table, and the releases API base comes from an
 * environment override or a default.
 */
#include "common/net/http_client.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <exception>
#include <utility>

#include "common/net/url.hpp"
#include "common/text/utf8.hpp"

namespace talo {
namespace {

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
  // Each call gets its own io_context, so run() returns once this one coroutine and the work it
  // queued here are finished.
  asio::io_context io;
  std::optional<Result<T>> out;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr failure, Result<T> result) {
    // An escaped exception arrives as failure and is rethrown only to read its message; exceptions
    // not derived from std::exception get a fixed text.
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        out.emplace(fail(Error(fmt::format("HTTP request failed: {}", e.what()))
                             .with_kind(HttpErrorKind::internal)));
      } catch (...) {
        out.emplace(fail(Error("HTTP request failed").with_kind(HttpErrorKind::internal)));
      }
    } else {
      out.emplace(std::move(result));
    }
  });
  io.run();
  // Empty only when run() returned without the completion handler having been called.
  if (!out) {
    return fail(Error("HTTP request did not complete").with_kind(HttpErrorKind::internal));
  }
  return std::move(*out);
}

}  // namespace

// The search is linear and codes are zero-padded to three digits, so 404 gives "404 Not Found" and
// 7 gives "007 <unknown status code>".
std::string status_text(std::uint16_t code) {
  for (const auto& [number, phrase] : kReasons) {
    if (number == code) return fmt::format("{:03} {}", code, phrase);
  }
  return fmt::format("{:03} <unknown status code>", code);
}

std::string HttpResponse::text() const { return utf8_lossy(body); }

Error http_error(HttpErrorKind kind, std::string_view url, Error cause) {
  std::string_view phase;
  // Kinds raised during an exchange gain a context naming the phase and url; invalid_url, sink and
  // internal keep the cause's message and only gain the kind.
  switch (kind) {
    case HttpErrorKind::send:
    case HttpErrorKind::send_timed_out:
      phase = "error sending request";
      break;
    case HttpErrorKind::redirect:
      phase = "error following redirect";
      break;
    case HttpErrorKind::body_read:
    case HttpErrorKind::body_timed_out:
    case HttpErrorKind::body_too_large:
      phase = "error reading response body";
      break;
    case HttpErrorKind::invalid_url:
    case HttpErrorKind::sink:
    case HttpErrorKind::internal:
      return std::move(cause).with_kind(kind);
  }
  // For kind send and url U, the message gains the context "error sending request for url (U)".
  return std::move(cause).context(fmt::format("{} for url ({})", phase, url)).with_kind(kind);
}

Error http_timed_out() { return Error("operation timed out"); }

std::optional<HttpErrorKind> http_error_kind(const Error& error) {
  return error.kind<HttpErrorKind>();
}

bool is_body_read_error(const Error& error) {
  // An error without an HttpErrorKind gives an empty optional, which equals none of the kinds, so
  // the result is false.
  const auto kind = http_error_kind(error);
  return kind == HttpErrorKind::body_read || kind == HttpErrorKind::body_timed_out ||
         kind == HttpErrorKind::body_too_large;
}

bool is_no_response_error(const Error& error) {
  const auto kind = http_error_kind(error);
  // These are the kinds raised before any response was received.
  return kind == HttpErrorKind::invalid_url || kind == HttpErrorKind::send ||
         kind == HttpErrorKind::send_timed_out || kind == HttpErrorKind::redirect;
}

Error body_decoding_error(Error cause) {
  return std::move(cause).context("error decoding response body");
}

Result<BlockingHttpClient> BlockingHttpClient::create(const Factory& make) {
  // A single pool thread is handed to the factory, which builds the client against it; on failure
  // the factory's error is returned unchanged.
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
  // The old client is released before the old pool it was made from.
  if (this != &other) {
    client_ = std::move(other.client_);
    pool_ = std::move(other.pool_);
  }
  return *this;
}
BlockingHttpClient::~BlockingHttpClient() {
  // The client is destroyed before the pool it was built against, the same order move assignment
  // uses.
  client_.reset();
  pool_.reset();
}

Result<HttpResponse> BlockingHttpClient::get(std::string url, GetOptions options) {
  // Blocks the calling thread until the client's coroutine finishes; anything it throws comes back
  // as an internal error.
  return wait_for(client_->get(std::move(url), options));
}

Result<HttpDownload> BlockingHttpClient::download(std::string url, std::filesystem::path path,
                                                  DownloadOptions options) {
  return wait_for(client_->download(std::move(url), std::move(path), options));
}

std::string releases_api_base(const EnvironmentLookup& env) {
  std::string base(kDefaultReleasesApi);
  if (auto value = env(kReleasesApiEnv)) {
    // The override is passed through trim_controls and stripped of trailing slashes, so
    // "host/api//" gives "host/api"; a value that ends up empty, such as "///", keeps the default.
    std::string_view text = trim_controls(*value);
    while (text.ends_with('/')) text.remove_suffix(1);
    if (!text.empty()) base = text;
  }
  return base;
}

}  // namespace talo
