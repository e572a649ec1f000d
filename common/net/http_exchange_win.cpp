/*
 * Runs one GET on the calling worker thread through WinHTTP's blocking calls. Each pass of
 * `exchange` is one hop: `open_request` builds the session, connection and request handles and
 * hands them to the shared `RequestControl`; `send_request` waits for the status; and a redirect
 * starts a new hop, since WinHTTP's own following is turned off. The final status's body goes
 * through `read_body` in chunks into a `BodySink`, within `max_bytes`. Between blocking calls the
 * code checks the control's stop reason and the deadline, and it shortens the per-step time-outs
 * to the time that is left.
 */
#include "common/net/http_exchange_win.hpp"

#include <string_view>
#include <vector>

#include "common/win/text_win.hpp"

namespace talo::win {
namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Each read asks for at most this much and reuses one buffer, so memory stays the same whatever
// the body's size.
constexpr std::size_t kReadChunk = 64 * 1024;
// The largest header section accepted (WinHTTP's own default on Windows; Wine ignores it).
constexpr DWORD kMaxHeaderBytes = 64 * 1024;

// Our words for the WinHTTP errors, for systems whose message tables lack them.
std::string_view winhttp_fallback_text(DWORD code) {
  // An unlisted code gives an empty view, so `winhttp_error` goes on to "Unknown error" when the
  // system has no text either.
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      return "The operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "The server name could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "Could not connect to the server";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "The connection to the server was reset";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "The server sent an invalid response";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "The server's certificate was refused";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return "The secure channel could not be set up";
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return "The operation was cancelled";
    case ERROR_WINHTTP_INVALID_URL:
      return "The URL is invalid";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return "The URL scheme is not supported";
    case ERROR_WINHTTP_SECURE_INVALID_CA:
      return "The certificate's authority is not trusted";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      return "The certificate's name does not match";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      return "The certificate has expired";
    default:
      return {};
  }
}

// A failed step of a hop: its cause, and whether one of our bounds (the deadline or the idle
// time) ended it.
struct StepFailure {
  Error cause;
  // Picks the timed-out kind (send_timed_out or body_timed_out) over send or body_read when the
  // hop's error is built.
  bool timed_out = false;
};

StepFailure step_timed_out() { return {http_timed_out(), true}; }

bool past_deadline(const ExchangeOptions& options) {
  return options.deadline && SteadyClock::now() >= *options.deadline;
}

// Returns why the exchange ends after a failed call with `code`. The per-step time-outs come
// from our bounds, so their expiry (reported by Wine as the socket's WSAETIMEDOUT) is our
// time-out too.
StepFailure call_failure(const RequestControl& control, const ExchangeOptions& options,
                         DWORD code) {
  // The stop reason is checked first: once the request is stopped, its blocked call fails with
  // whatever code the system reports, and the stop is the true cause. A caller's stop carries no
  // time-out flag, so it stays a send or body_read error.
  switch (control.reason()) {
    case StopReason::deadline:
      return step_timed_out();
    case StopReason::caller:
      return {Error("request cancelled")};
    case StopReason::none:
      break;
  }
  // A per-step time-out, or any failure after the deadline has passed, counts as the request's
  // time-out and not as a system error.
  if (code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT || past_deadline(options)) {
    return step_timed_out();
  }
  return {winhttp_error(code)};
}

// Returns why the exchange ends before its next call, when the request was stopped or its
// deadline has passed; nothing when it goes on.
std::optional<StepFailure> stopped_failure(const RequestControl& control,
                                           const ExchangeOptions& options) {
  // Passing the time-out code means that a passed deadline with no stop reason still ends as a
  // time-out.
  if (control.reason() == StopReason::none && !past_deadline(options)) return std::nullopt;
  return call_failure(control, options, ERROR_WINHTTP_TIMEOUT);
}

// Returns what is left of the total time and the idle bound, the smaller of the two, or
// nothing when neither holds. Zero or less means the deadline has passed.
std::optional<milliseconds> step_bound(const ExchangeOptions& options, bool idle_applies) {
  std::optional<milliseconds> bound;
  if (options.deadline) {
    // Rounding up keeps 0.4 ms left as 1 ms; only a passed deadline gives zero or less.
    bound = std::chrono::ceil<milliseconds>(*options.deadline - SteadyClock::now());
  }
  // The smaller bound wins: with 2500 ms left and an idle bound of 60000 ms the result is 2500,
  // and with 90 s left it is 60000.
  if (idle_applies && options.idle && (!bound || *options.idle < *bound)) bound = options.idle;
  return bound;
}

int to_timeout(milliseconds bound) {
  auto ms = bound.count();
  // A passed deadline (zero or negative) becomes the shortest wait of 1 ms, and a huge bound is
  // capped to the int range, so 3e9 ms becomes 2147483647.
  if (ms < 1) ms = 1;
  if (ms > 0x7FFFFFFF) ms = 0x7FFFFFFF;
  return static_cast<int>(ms);
}

// Sets the DWORD option `option` of `handle`; returns false when WinHTTP refuses it
// (GetLastError() tells why).
bool set_dword_option(HINTERNET handle, DWORD option, DWORD value) {
  return ::WinHttpSetOption(handle, option, &value, sizeof value) != FALSE;
}

// Gives the request per-step time-outs within the bounds; leaves WinHTTP's defaults where
// no bound holds. Returns false when WinHTTP refuses them (GetLastError() tells why).
bool set_step_timeouts(HINTERNET request, const ExchangeOptions& options) {
  auto whole = step_bound(options, false);
  auto receive = step_bound(options, true);
  if (whole) {
    int t = to_timeout(*whole);
    // Resolving, connecting and sending get the whole time that is left; the receive wait may be
    // shorter when the idle bound is smaller.
    if (!::WinHttpSetTimeouts(request, t, t, t, receive ? to_timeout(*receive) : t)) return false;
  } else if (receive) {
    // Without a deadline, the first three values restate WinHTTP's defaults, so only the receive
    // wait changes.
    if (!::WinHttpSetTimeouts(request, 0, 60000, 30000, to_timeout(*receive))) return false;
  }
  // The wait for the answer's head is bounded as well, so the idle bound covers the time before
  // the first byte.
  return !receive || set_dword_option(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT,
                                      static_cast<DWORD>(to_timeout(*receive)));
}

// Called before each read of the body, so the receive wait shrinks as the deadline nears.
bool set_receive_timeout(HINTERNET request, const ExchangeOptions& options) {
  auto receive = step_bound(options, true);
  return !receive || set_dword_option(request, WINHTTP_OPTION_RECEIVE_TIMEOUT,
                                      static_cast<DWORD>(to_timeout(*receive)));
}

std::optional<std::wstring> query_text(HINTERNET request, DWORD info) {
  // A first call with no buffer learns the size in bytes; a missing header fails with another code
  // and gives nothing.
  DWORD size = 0;
  ::WinHttpQueryHeaders(request, info, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                        &size, WINHTTP_NO_HEADER_INDEX);
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  // One more wide character leaves room for the terminator that WinHTTP writes.
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  if (!::WinHttpQueryHeaders(request, info, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  // After success, the size excludes the terminator, so the resize keeps only the value.
  value.resize(size / sizeof(wchar_t));
  return value;
}

std::optional<std::uint64_t> content_length(HINTERNET request) {
  auto text = query_text(request, WINHTTP_QUERY_CONTENT_LENGTH);
  // An empty or unreadable value counts as no length: there is no early size check and no
  // short-body check.
  if (!text || text->empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (wchar_t c : *text) {
    // Any character that is not a digit rejects the header. The overflow test runs before the
    // multiply, so "123" gives 123 and a 25-digit value gives nothing.
    if (c < L'0' || c > L'9' || value > (UINT64_MAX - 9) / 10) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - L'0');
  }
  return value;
}

// Only these five statuses are followed; any other status, 300 and 304 included, is final.
bool is_redirect(DWORD status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool is_success(DWORD status) { return status >= 200 && status <= 299; }

}  // namespace

Error winhttp_error(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM;
  HMODULE module = nullptr;
  // WinHTTP's codes have their texts in winhttp.dll's message table and not in the system's.
  if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
    module = ::GetModuleHandleW(L"winhttp.dll");
    if (module != nullptr) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  }
  DWORD n =
      ::FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n != 0 && buffer != nullptr) text = narrow(std::wstring_view(buffer, n));
  if (buffer != nullptr) ::LocalFree(buffer);
  // Trailing line ends, blanks and full stops are trimmed, so "The operation timed out.\r\n"
  // becomes "The operation timed out".
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) text = winhttp_fallback_text(code);
  if (text.empty()) text = "Unknown error";
  return Error::os(code, text);
}

// The handles of one hop, known to the request's control while they live: the request
// handle is forgotten there before it is closed, and closed before its connection and
// session.
class Exchanger::Hop {
 public:
  Hop(RequestControl& control, Url url) : control_(control), url_(std::move(url)) {}
  Hop(const Hop&) = delete;
  Hop& operator=(const Hop&) = delete;
  // The destructor's body runs before the members are destroyed, so the control forgets the handle
  // before it is closed. A hop whose attach failed never registered its handle and does not detach
  // it.
  ~Hop() {
    if (attached_) control_.detach();
  }

  const Url& url() const { return url_; }
  RequestControl& control() const { return control_; }
  HINTERNET request() const { return request_.get(); }

  // Returns the hop's failure before its answer arrived, or when no answer arrived.
  Error sending(StepFailure failure) const { return failed(false, std::move(failure)); }
  // Returns the hop's failure while its body was read.
  Error reading(StepFailure failure) const { return failed(true, std::move(failure)); }

  // Takes the handles of the hop; returns false when the request was already stopped.
  bool attach(unique_hinternet proxy_session, unique_hinternet connection,
              unique_hinternet request) {
    proxy_session_ = std::move(proxy_session);
    connection_ = std::move(connection);
    request_ = std::move(request);
    // On false, the hop still owns the handles and closes them when it is destroyed.
    attached_ = control_.attach(request_.get());
    return attached_;
  }

 private:
  Error failed(bool reading_body, StepFailure failure) const {
    return http_error(hop_failure_kind(reading_body, failure.timed_out), url_.to_string(),
                      std::move(failure.cause));
  }

  RequestControl& control_;
  Url url_;
  // Destroyed in reverse order: the request, its connection, then a proxy's own session.
  unique_hinternet proxy_session_;
  unique_hinternet connection_;
  unique_hinternet request_;
  bool attached_ = false;
};

Result<ExchangeOutcome> Exchanger::exchange(RequestControl& control, Url url,
                                            const ExchangeOptions& options, BodySink& sink) const {
  // Each redirect followed adds one. When hop eleven's answer is again a redirect, 10 + 1 > 10
  // fails it, so ten redirects in a row succeed.
  for (int redirects = 0;; ++redirects) {
    control.begin_hop(url);
    // The hop is destroyed at the end of every pass, `continue` included, so a redirect's handles
    // are closed before the next hop opens its own.
    Hop hop(control, url);
    if (auto opened = open_request(hop, options); !opened) return fail(std::move(opened.error()));
    auto status = send_request(hop, options);
    if (!status) return fail(std::move(status.error()));

    if (is_redirect(*status)) {
      // A redirect status without a Location header falls through and becomes the final response.
      if (auto location = query_text(hop.request(), WINHTTP_QUERY_LOCATION)) {
        auto following = [&](Error e) {
          return fail(http_error(HttpErrorKind::redirect, url.to_string(), std::move(e)));
        };
        if (redirects + 1 > kMaxRedirects) return following(Error("too many redirects"));
        auto next = resolve_url(url, narrow(*location));
        if (!next) return following(std::move(next.error()));
        url = std::move(*next);
        continue;
      }
    }
    ExchangeOutcome outcome{.status = static_cast<std::uint16_t>(*status)};
    // The sink is never begun, so `download` leaves the file untouched and the body is not read.
    if (options.require_success && !is_success(*status)) return outcome;
    if (auto begun = sink.begin(); !begun) {
      return fail(http_error(HttpErrorKind::sink, {}, std::move(begun.error())));
    }
    auto bytes = read_body(hop, options, *status, sink);
    if (!bytes) return fail(std::move(bytes.error()));
    outcome.bytes = *bytes;
    return outcome;
  }
}

Result<void> Exchanger::open_request(Hop& hop, const ExchangeOptions& options) const {
  const Url& url = hop.url();
  RequestControl& control = hop.control();
  // A stop or a passed deadline between hops ends the request before any new connection is made.
  if (auto stopped = stopped_failure(control, options)) return fail(hop.sending(*stopped));
  auto proxy = choose_proxy(proxies_, url);
  if (!proxy) return fail(hop.sending({std::move(proxy.error())}));
  auto system_failure = [&] { return fail(hop.sending({winhttp_error(::GetLastError())})); };

  unique_hinternet proxy_session;
  HINTERNET session = direct_session_.get();
  // A proxy needs its own session, which the hop owns; direct hops share the exchanger's session.
  if (*proxy) {
    std::wstring server = widen(fmt::format("{}:{}", (*proxy)->host, (*proxy)->port));
    proxy_session.reset(::WinHttpOpen(user_agent_.c_str(), WINHTTP_ACCESS_TYPE_NAMED_PROXY,
                                      server.c_str(), WINHTTP_NO_PROXY_BYPASS, 0));
    if (!proxy_session) return system_failure();
    session = proxy_session.get();
  }
  std::string host = url.host;
  // The brackets of an IPv6 literal are dropped, so "[::1]" is given to WinHttpConnect as "::1".
  if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
  unique_hinternet connection(::WinHttpConnect(session, widen(host).c_str(), url.port, 0));
  if (!connection) return system_failure();

  std::wstring target = widen(url.target);
  const wchar_t* accept_types[] = {L"*/*", nullptr};
  DWORD flags = url.scheme == UrlScheme::https ? WINHTTP_FLAG_SECURE : 0;
  unique_hinternet request(::WinHttpOpenRequest(connection.get(), L"GET", target.c_str(), nullptr,
                                                WINHTTP_NO_REFERER, accept_types,
                                                flags | WINHTTP_FLAG_ESCAPE_DISABLE));
  if (!request) return system_failure();
  // Redirects are ours to follow and count: a request whose own following cannot be turned
  // off is not sent.
  if (!set_dword_option(request.get(), WINHTTP_OPTION_DISABLE_FEATURE,
                        WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES) ||
      !set_dword_option(request.get(), WINHTTP_OPTION_AUTOLOGON_POLICY,
                        WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH) ||
      !set_dword_option(request.get(), WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, kMaxHeaderBytes)) {
    return system_failure();
  }
  // The handles are attached before the time-outs are set, so a stop from now on reaches the
  // request handle.
  if (!hop.attach(std::move(proxy_session), std::move(connection), std::move(request))) {
    return fail(hop.sending(call_failure(control, options, ERROR_WINHTTP_OPERATION_CANCELLED)));
  }
  auto timeouts = control.set_timeouts([&](HINTERNET h) { return set_step_timeouts(h, options); });
  if (!timeouts) return fail(hop.sending({std::move(timeouts.error())}));
  // A false result goes through `call_failure`, which reports the stop reason or a passed deadline
  // when either holds.
  if (!*timeouts) {
    return fail(hop.sending(call_failure(control, options, ERROR_WINHTTP_OPERATION_CANCELLED)));
  }
  return {};
}

Result<DWORD> Exchanger::send_request(const Hop& hop, const ExchangeOptions& options) const {
  const RequestControl& control = hop.control();
  HINTERNET request = hop.request();
  // Both calls block within the step time-outs; a stop makes them fail, and `call_failure` then
  // reports the stop.
  if (!::WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0,
                            0, 0) ||
      !::WinHttpReceiveResponse(request, nullptr)) {
    DWORD code = ::GetLastError();
    return fail(hop.sending(call_failure(control, options, code)));
  }
  // Wine ends a header section that stops arriving as if it were complete.
  if (auto stopped = stopped_failure(control, options)) return fail(hop.sending(*stopped));
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                             WINHTTP_NO_HEADER_INDEX)) {
    DWORD code = ::GetLastError();
    return fail(hop.sending(call_failure(control, options, code)));
  }
  // A status outside three digits is not a usable answer and fails as a send error.
  if (status < 100 || status > 999) {
    return fail(hop.sending({Error(fmt::format("invalid HTTP status code {}", status))}));
  }
  return status;
}

Result<std::uint64_t> Exchanger::read_body(const Hop& hop, const ExchangeOptions& options,
                                           DWORD status, BodySink& sink) const {
  RequestControl& control = hop.control();
  HINTERNET request = hop.request();
  // Records the status for the control before any body error can occur, so a failed body still has
  // a known status.
  control.begin_body(static_cast<std::uint16_t>(status));
  auto too_large = [&] {
    return fail(http_error(HttpErrorKind::body_too_large, hop.url().to_string(),
                           Error(fmt::format("response body is larger than the limit of {} bytes",
                                             options.max_bytes))));
  };
  auto read_failure = [&](DWORD code) {
    return fail(hop.reading(call_failure(control, options, code)));
  };
  const std::optional<std::uint64_t> length = content_length(request);
  // A known length above the bound fails before any byte is read; for example, a limit of 1000
  // with Content-Length 5000.
  if (length && *length > options.max_bytes) return too_large();

  std::uint64_t bytes = 0;
  std::vector<std::uint8_t> buffer(kReadChunk);
  while (true) {
    // Each pass checks for a stop and then resets the receive wait to the time that is left.
    if (auto stopped = stopped_failure(control, options)) return fail(hop.reading(*stopped));
    auto receive =
        control.set_timeouts([&](HINTERNET h) { return set_receive_timeout(h, options); });
    if (!receive) return fail(hop.reading({std::move(receive.error())}));
    if (!*receive) return read_failure(ERROR_WINHTTP_TIMEOUT);
    DWORD available = 0;
    if (!::WinHttpQueryDataAvailable(request, &available)) return read_failure(::GetLastError());
    // Zero available bytes mark the body's end; so does a read that returns nothing.
    if (available == 0) break;
    // Asks for the smaller of what is ready and the buffer's 64 KiB.
    DWORD wanted = available < buffer.size() ? available : static_cast<DWORD>(buffer.size());
    DWORD got = 0;
    if (!::WinHttpReadData(request, buffer.data(), wanted, &got)) {
      return read_failure(::GetLastError());
    }
    if (got == 0) break;
    // The test subtracts rather than adds, so it cannot overflow, because `bytes` never passes the
    // bound. With a limit of 100, 90 read and 20 more, 20 > 10 fails.
    if (got > options.max_bytes - bytes) return too_large();
    bytes += got;
    // Bytes that arrive after a stop are not written to the sink.
    if (control.reason() != StopReason::none) {
      return read_failure(ERROR_WINHTTP_OPERATION_CANCELLED);
    }
    if (auto written = sink.write(std::span(buffer.data(), got)); !written) {
      return fail(http_error(HttpErrorKind::sink, {}, std::move(written.error())));
    }
  }
  // 204 and 304 have no body, whatever Content-Length says.
  if (length && bytes != *length && status != 204 && status != 304) {
    return fail(hop.reading({Error(
        fmt::format("connection closed after {} of {} bytes of the body", bytes, *length))}));
  }
  return bytes;
}

}  // namespace talo::win
