// The HTTP client over WinHTTP in synchronous mode. Each request's blocking calls run on the
// blocking pool (its worker); redirects are followed here, one request per hop, so that the
// proxy is chosen for each hop's URL and the limit is ours. Every call gets per-step time-outs
// no longer than the time that is left. The awaiting side waits on a timer of its own: at the
// total deadline, or when it is cancelled, it returns the time-out error at once and cuts the
// hop's time-outs to the least, so that the worker ends at its next wait for data (closing the
// handle does not end a call in progress under Wine, nor a server that keeps dripping bytes).
// The worker owns everything it touches (its handles, the client's sessions, the sink) until
// it ends, so a request given up never frees anything under it.
#include <windows.h>
#include <winhttp.h>

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "common/http_client.hpp"
#include "common/http_proxy.hpp"
#include "common/output_file.hpp"
#include "common/platform/win32/handle_win.hpp"
#include "common/platform/win32/text_win.hpp"
#include "common/system.hpp"
#include "common/url.hpp"

namespace talo {
namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

using win::unique_hinternet;

constexpr std::size_t kReadChunk = 64 * 1024;
// The largest header section accepted (WinHTTP's own default on Windows; Wine ignores it).
constexpr DWORD kMaxHeaderBytes = 64 * 1024;

// Our words for the WinHTTP errors, for systems whose message tables lack them.
std::string_view winhttp_fallback_text(DWORD code) {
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

// Returns the error `code` of a WinHTTP call: its text from WinHTTP's or the system's message
// table, or our words, with the code.
Error winhttp_error(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM;
  HMODULE module = nullptr;
  if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
    module = ::GetModuleHandleW(L"winhttp.dll");
    if (module != nullptr) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  }
  DWORD n =
      ::FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n != 0 && buffer != nullptr) text = win::narrow(std::wstring_view(buffer, n));
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) text = winhttp_fallback_text(code);
  if (text.empty()) text = "Unknown error";
  return Error::os(code, text);
}

enum class StopReason { none, deadline, caller };

Error timed_out() { return Error("operation timed out"); }

// What one request shares between its worker and the awaiting side: why it was stopped, the
// hop under way (its URL, whether its body is being read) and the hop's request handle. The
// worker owns the handle and closes it only after detach(), so that a stop never touches a
// closed handle, nor one that WinHTTP has given to another request since.
class RequestControl {
 public:
  explicit RequestControl(const Url& url) : url_(url.to_string()) {}

  // Worker: begins the hop to `url`.
  void begin_hop(const Url& url) {
    std::lock_guard lock(mutex_);
    url_ = url.to_string();
    reading_ = false;
  }
  // Worker: the hop's answer has arrived; what follows is its body.
  void begin_body() {
    std::lock_guard lock(mutex_);
    reading_ = true;
  }
  // Worker: takes `request` as the hop's handle; returns false when the request was already
  // stopped.
  bool attach(HINTERNET request) {
    std::lock_guard lock(mutex_);
    if (reason_ != StopReason::none) return false;
    request_ = request;
    return true;
  }
  // Worker: forgets the hop's handle before closing it.
  void detach() {
    std::lock_guard lock(mutex_);
    request_ = nullptr;
  }
  // Worker: gives the hop's handle its per-step time-outs through `set` (a function of the
  // handle returning whether it succeeded), unless the request was stopped, so that a stop's
  // shortened time-outs are never raised again. Returns false when the request was stopped.
  template <class Set>
  Result<bool> set_timeouts(Set set) {
    std::lock_guard lock(mutex_);
    if (reason_ != StopReason::none) return false;
    if (!set(request_)) return fail(winhttp_error(::GetLastError()));
    return true;
  }

  // Awaiting side: stops the request and returns the error it ends with. Only the first reason
  // counts. A blocking call on the hop's handle ends at its next wait for data: its time-outs
  // are cut to the least (Wine does not end a call in progress when its handle is closed, and
  // a closed handle could not stay the worker's own).
  Error stop(StopReason reason) {
    std::lock_guard lock(mutex_);
    if (reason_ == StopReason::none) reason_ = reason;
    // The worker ends also when this fails: each of its calls is bounded by its own time-outs.
    if (request_ != nullptr) (void)::WinHttpSetTimeouts(request_, 1, 1, 1, 1);
    return stopped_error(reason_);
  }

  StopReason reason() const {
    std::lock_guard lock(mutex_);
    return reason_;
  }

  // Returns the error of a request stopped for `reason`, in the words of the hop's phase.
  Error stopped_error(StopReason reason) const {
    Error cause = reason == StopReason::deadline ? timed_out() : Error("request cancelled");
    return std::move(cause).context(
        fmt::format("{} for url ({})",
                    reading_ ? "error reading response body" : "error sending request", url_));
  }

 private:
  mutable std::mutex mutex_;
  std::string url_;
  bool reading_ = false;
  HINTERNET request_ = nullptr;
  StopReason reason_ = StopReason::none;
};

// The end of a request's work, handed from its worker to the awaiting side while that waits.
// The awaiting side waits on a timer of its own, which the worker's delivery cancels.
template <class T>
class Handoff : public std::enable_shared_from_this<Handoff<T>> {
 public:
  // Awaiting side: cancels `timer`'s wait when the result arrives; `timer` lives until take().
  void watch(asio::steady_timer& timer) {
    std::lock_guard lock(mutex_);
    timer_ = &timer;
  }
  // Worker: keeps `result` for the awaiting side and wakes it. Returns false, dropping the
  // result, when the awaiting side no longer waits.
  bool deliver(Result<T> result) {
    std::lock_guard lock(mutex_);
    if (timer_ == nullptr) return false;
    result_.emplace(std::move(result));
    asio::post(timer_->get_executor(), [self = this->shared_from_this()] { self->wake(); });
    return true;
  }
  // Awaiting side, once its wait has ended: returns the result, or nothing when the work has
  // not ended. Either way the worker no longer touches the awaiting side afterwards.
  std::optional<Result<T>> take() {
    std::lock_guard lock(mutex_);
    timer_ = nullptr;
    std::optional<Result<T>> result = std::move(result_);
    result_.reset();
    return result;
  }

 private:
  // Runs on the awaiting side's executor.
  void wake() {
    std::lock_guard lock(mutex_);
    if (timer_ != nullptr) timer_->cancel();
  }

  std::mutex mutex_;
  asio::steady_timer* timer_ = nullptr;
  std::optional<Result<T>> result_;
};

class BodySink {
 public:
  virtual ~BodySink() = default;
  // Returns whether the body is wanted.
  virtual Result<bool> begin(std::uint16_t status) = 0;
  virtual Result<void> write(std::span<const std::uint8_t> data) = 0;
};

class MemorySink final : public BodySink {
 public:
  Result<bool> begin(std::uint16_t) override { return true; }
  Result<void> write(std::span<const std::uint8_t> data) override {
    body.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {};
  }
  std::string body;
};

class FileSink final : public BodySink {
 public:
  FileSink(std::filesystem::path path, bool require_success)
      : path_(std::move(path)), require_success_(require_success) {}

  Result<bool> begin(std::uint16_t status) override {
    if (require_success_ && (status < 200 || status > 299)) return false;
    auto file = OutputFile::create(path_);
    if (!file) return fail(std::move(file.error()));
    file_.emplace(std::move(*file));
    created_ = true;
    return true;
  }
  Result<void> write(std::span<const std::uint8_t> data) override { return file_->write(data); }

  // Closes the file; on failure removes it and returns the system's error.
  Result<void> finish() {
    if (!file_) return {};
    auto closed = file_->close();
    file_.reset();
    if (!closed) discard();
    return closed;
  }
  // Closes the file and removes it when this sink created it.
  void discard() {
    if (file_) {
      (void)file_->close();
      file_.reset();
    }
    if (created_) {
      std::error_code ec;
      std::filesystem::remove(path_, ec);
    }
  }

 private:
  std::filesystem::path path_;
  bool require_success_;
  std::optional<OutputFile> file_;
  bool created_ = false;
};

// Bounds of one exchange.
struct Limits {
  std::optional<SteadyClock::time_point> deadline;
  std::optional<milliseconds> idle;
  std::optional<std::uint64_t> max_bytes;
};

struct Outcome {
  std::uint16_t status = 0;
  std::uint64_t bytes = 0;
};

bool past_deadline(const Limits& limits) {
  return limits.deadline && SteadyClock::now() >= *limits.deadline;
}

// Returns the error that ends the exchange after a failed call with `code`. The per-step
// time-outs come from our limits, so their expiry (reported by Wine as the socket's
// WSAETIMEDOUT) is our time-out too.
Error call_error(const RequestControl& control, const Limits& limits, DWORD code) {
  switch (control.reason()) {
    case StopReason::deadline:
      return timed_out();
    case StopReason::caller:
      return Error("request cancelled");
    case StopReason::none:
      break;
  }
  if (code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT || past_deadline(limits)) {
    return timed_out();
  }
  return winhttp_error(code);
}

// Returns what is left of the total time and the idle bound, the smaller of the two, or
// nothing when neither holds. Zero or less means the deadline has passed.
std::optional<milliseconds> step_bound(const Limits& limits, bool idle_applies) {
  std::optional<milliseconds> bound;
  if (limits.deadline) {
    bound = std::chrono::ceil<milliseconds>(*limits.deadline - SteadyClock::now());
  }
  if (idle_applies && limits.idle && (!bound || *limits.idle < *bound)) bound = limits.idle;
  return bound;
}

int to_timeout(milliseconds bound) {
  auto ms = bound.count();
  if (ms < 1) ms = 1;
  if (ms > 0x7FFFFFFF) ms = 0x7FFFFFFF;
  return static_cast<int>(ms);
}

// Gives the request per-step time-outs within the limits; leaves WinHTTP's defaults where
// no limit holds. Returns false when WinHTTP refuses them (GetLastError() tells why).
bool set_step_timeouts(HINTERNET request, const Limits& limits) {
  auto whole = step_bound(limits, false);
  auto receive = step_bound(limits, true);
  if (whole) {
    int t = to_timeout(*whole);
    if (!::WinHttpSetTimeouts(request, t, t, t, receive ? to_timeout(*receive) : t)) return false;
  } else if (receive) {
    if (!::WinHttpSetTimeouts(request, 0, 60000, 30000, to_timeout(*receive))) return false;
  }
  if (receive) {
    DWORD t = static_cast<DWORD>(to_timeout(*receive));
    if (!::WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &t, sizeof t)) {
      return false;
    }
  }
  return true;
}

bool set_receive_timeout(HINTERNET request, const Limits& limits) {
  if (auto receive = step_bound(limits, true)) {
    DWORD t = static_cast<DWORD>(to_timeout(*receive));
    return ::WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_TIMEOUT, &t, sizeof t);
  }
  return true;
}

std::optional<std::wstring> query_text(HINTERNET request, DWORD info) {
  DWORD size = 0;
  ::WinHttpQueryHeaders(request, info, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                        &size, WINHTTP_NO_HEADER_INDEX);
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  if (!::WinHttpQueryHeaders(request, info, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  value.resize(size / sizeof(wchar_t));
  return value;
}

std::optional<std::uint64_t> content_length(HINTERNET request) {
  auto text = query_text(request, WINHTTP_QUERY_CONTENT_LENGTH);
  if (!text || text->empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (wchar_t c : *text) {
    if (c < L'0' || c > L'9' || value > (UINT64_MAX - 9) / 10) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - L'0');
  }
  return value;
}

bool is_redirect(DWORD status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What the workers of a client's requests share with the client; a worker that ends after
// its request was given up keeps it alive.
class Exchanger {
 public:
  Exchanger(std::wstring user_agent, ProxyEnvironment proxies, unique_hinternet session)
      : user_agent_(std::move(user_agent)),
        proxies_(std::move(proxies)),
        direct_session_(std::move(session)) {}

  // Performs the GET of `url` with its redirects and hands the final response to `sink`.
  Result<Outcome> exchange(RequestControl& control, Url url, const Limits& limits,
                           BodySink& sink) const {
    auto sending = [&](Error e) {
      return fail(
          std::move(e).context(fmt::format("error sending request for url ({})", url.to_string())));
    };
    auto reading = [&](Error e) {
      return fail(std::move(e).context(
          fmt::format("error reading response body for url ({})", url.to_string())));
    };

    for (int redirects = 0;; ++redirects) {
      control.begin_hop(url);
      if (control.reason() != StopReason::none || past_deadline(limits)) {
        return sending(call_error(control, limits, ERROR_WINHTTP_TIMEOUT));
      }
      auto proxy = choose_proxy(proxies_, url);
      if (!proxy) return sending(std::move(proxy.error()));

      unique_hinternet proxy_session;
      HINTERNET session = direct_session_.get();
      if (*proxy) {
        std::wstring server = win::widen(fmt::format("{}:{}", (*proxy)->host, (*proxy)->port));
        proxy_session.reset(::WinHttpOpen(user_agent_.c_str(), WINHTTP_ACCESS_TYPE_NAMED_PROXY,
                                          server.c_str(), WINHTTP_NO_PROXY_BYPASS, 0));
        if (!proxy_session) return sending(winhttp_error(::GetLastError()));
        session = proxy_session.get();
      }
      std::string host = url.host;
      if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
      unique_hinternet connection(::WinHttpConnect(session, win::widen(host).c_str(), url.port, 0));
      if (!connection) return sending(winhttp_error(::GetLastError()));

      std::wstring target = win::widen(url.target);
      const wchar_t* accept_types[] = {L"*/*", nullptr};
      DWORD flags = url.scheme == UrlScheme::https ? WINHTTP_FLAG_SECURE : 0;
      unique_hinternet opened(::WinHttpOpenRequest(connection.get(), L"GET", target.c_str(),
                                                   nullptr, WINHTTP_NO_REFERER, accept_types,
                                                   flags | WINHTTP_FLAG_ESCAPE_DISABLE));
      if (!opened) return sending(winhttp_error(::GetLastError()));
      HINTERNET request = opened.get();
      if (!control.attach(request)) {
        return sending(call_error(control, limits, ERROR_WINHTTP_OPERATION_CANCELLED));
      }
      // Declared after `opened`: the handle is forgotten before it is closed.
      struct Detach {
        RequestControl& control;
        ~Detach() { control.detach(); }
      } detach{control};

      DWORD disabled = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
      ::WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof disabled);
      DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
      ::WinHttpSetOption(request, WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof logon);
      DWORD header_bound = kMaxHeaderBytes;
      if (!::WinHttpSetOption(request, WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, &header_bound,
                              sizeof header_bound)) {
        return sending(winhttp_error(::GetLastError()));
      }
      auto timeouts =
          control.set_timeouts([&](HINTERNET h) { return set_step_timeouts(h, limits); });
      if (!timeouts) return sending(std::move(timeouts.error()));
      if (!*timeouts)
        return sending(call_error(control, limits, ERROR_WINHTTP_OPERATION_CANCELLED));

      if (!::WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA,
                                0, 0, 0) ||
          !::WinHttpReceiveResponse(request, nullptr)) {
        DWORD code = ::GetLastError();
        return sending(call_error(control, limits, code));
      }
      // Wine ends a header section that stops arriving as if it were complete.
      if (control.reason() != StopReason::none || past_deadline(limits)) {
        return sending(call_error(control, limits, ERROR_WINHTTP_TIMEOUT));
      }
      DWORD status = 0;
      DWORD size = sizeof status;
      if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                 WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                                 WINHTTP_NO_HEADER_INDEX)) {
        DWORD code = ::GetLastError();
        return sending(call_error(control, limits, code));
      }
      if (status < 100 || status > 999) {
        return sending(Error(fmt::format("invalid HTTP status code {}", status)));
      }

      if (is_redirect(status)) {
        if (auto location = query_text(request, WINHTTP_QUERY_LOCATION)) {
          auto following = [&](Error e) {
            return fail(std::move(e).context(
                fmt::format("error following redirect for url ({})", url.to_string())));
          };
          if (redirects + 1 > kMaxRedirects) return following(Error("too many redirects"));
          auto next = resolve_url(url, win::narrow(*location));
          if (!next) return following(std::move(next.error()));
          url = std::move(*next);
          continue;
        }
      }

      auto wanted = sink.begin(static_cast<std::uint16_t>(status));
      if (!wanted) return fail(std::move(wanted.error()));
      Outcome outcome{.status = static_cast<std::uint16_t>(status)};
      if (!*wanted) return outcome;
      control.begin_body();

      auto too_large = [&] {
        return reading(Error(
            fmt::format("response body is larger than the limit of {} bytes", *limits.max_bytes)));
      };
      std::optional<std::uint64_t> length = content_length(request);
      if (length && limits.max_bytes && *length > *limits.max_bytes) return too_large();

      std::vector<std::uint8_t> buffer(kReadChunk);
      while (true) {
        if (control.reason() != StopReason::none || past_deadline(limits)) {
          return reading(call_error(control, limits, ERROR_WINHTTP_TIMEOUT));
        }
        auto receive =
            control.set_timeouts([&](HINTERNET h) { return set_receive_timeout(h, limits); });
        if (!receive) return reading(std::move(receive.error()));
        if (!*receive) return reading(call_error(control, limits, ERROR_WINHTTP_TIMEOUT));
        DWORD available = 0;
        if (!::WinHttpQueryDataAvailable(request, &available)) {
          DWORD code = ::GetLastError();
          return reading(call_error(control, limits, code));
        }
        if (available == 0) break;
        DWORD wanted_now =
            available < buffer.size() ? available : static_cast<DWORD>(buffer.size());
        DWORD got = 0;
        if (!::WinHttpReadData(request, buffer.data(), wanted_now, &got)) {
          DWORD code = ::GetLastError();
          return reading(call_error(control, limits, code));
        }
        if (got == 0) break;
        if (limits.max_bytes && outcome.bytes + got > *limits.max_bytes) return too_large();
        outcome.bytes += got;
        if (control.reason() != StopReason::none) {
          return reading(call_error(control, limits, ERROR_WINHTTP_OPERATION_CANCELLED));
        }
        auto written = sink.write(std::span(buffer.data(), got));
        if (!written) return fail(std::move(written.error()));
      }
      // 204 and 304 have no body, whatever Content-Length says.
      if (length && outcome.bytes != *length && status != 204 && status != 304) {
        return reading(Error(fmt::format("connection closed after {} of {} bytes of the body",
                                         outcome.bytes, *length)));
      }
      return outcome;
    }
  }

 private:
  std::wstring user_agent_;
  ProxyEnvironment proxies_;
  unique_hinternet direct_session_;
};

class WinHttpClient final : public HttpClient {
 public:
  WinHttpClient(HttpClientSettings settings, asio::thread_pool& pool,
                std::shared_ptr<const Exchanger> exchanger)
      : settings_(std::move(settings)), pool_(pool), exchanger_(std::move(exchanger)) {}

  asio::awaitable<Result<HttpResponse>> get(std::string url) override {
    auto parsed = parse_url(url);
    if (!parsed) co_return fail(std::move(parsed.error()));
    auto control = std::make_shared<RequestControl>(*parsed);
    Limits limits{.deadline = deadline_from_now()};
    auto work = [exchanger = exchanger_, control, url = std::move(*parsed),
                 limits]() -> Result<HttpResponse> {
      MemorySink sink;
      auto outcome = exchanger->exchange(*control, url, limits, sink);
      if (!outcome) return fail(std::move(outcome.error()));
      return HttpResponse{.status = outcome->status, .body = std::move(sink.body)};
    };
    auto abandoned = [] {};
    co_return co_await run_request<HttpResponse>(control, limits.deadline, std::move(work),
                                                 std::move(abandoned));
  }

  asio::awaitable<Result<HttpDownload>> download(std::string url, std::filesystem::path path,
                                                 DownloadOptions options) override {
    auto parsed = parse_url(url);
    if (!parsed) co_return fail(std::move(parsed.error()));
    auto control = std::make_shared<RequestControl>(*parsed);
    Limits limits{.deadline = deadline_from_now(),
                  .idle = options.idle_timeout,
                  .max_bytes = options.max_bytes};
    auto sink = std::make_shared<FileSink>(std::move(path), options.require_success);
    auto work = [exchanger = exchanger_, control, url = std::move(*parsed), limits,
                 sink]() -> Result<HttpDownload> {
      auto outcome = exchanger->exchange(*control, url, limits, *sink);
      if (!outcome) {
        sink->discard();
        return fail(std::move(outcome.error()));
      }
      if (auto closed = sink->finish(); !closed) return fail(std::move(closed.error()));
      return HttpDownload{.status = outcome->status, .bytes = outcome->bytes};
    };
    // A download given up at its deadline leaves no file once its worker has ended.
    auto abandoned = [sink] { sink->discard(); };
    // Named arguments: GCC 12 destroys a capturing lambda twice when it is a temporary of the
    // co_await expression.
    co_return co_await run_request<HttpDownload>(control, limits.deadline, std::move(work),
                                                 std::move(abandoned));
  }

 private:
  std::optional<SteadyClock::time_point> deadline_from_now() const {
    if (!settings_.timeout) return std::nullopt;
    return SteadyClock::now() + *settings_.timeout;
  }

  // Runs `work` on the blocking pool and waits for it without blocking the awaiting thread.
  // At the deadline, or when the awaiting coroutine is cancelled, the request is stopped and
  // its error returned at once; the worker then ends on its own, drops its result and runs
  // `abandoned`. It touches nothing of the awaiting side or of the client after that.
  template <class T, class Work, class Abandoned>
  asio::awaitable<Result<T>> run_request(std::shared_ptr<RequestControl> control,
                                         std::optional<SteadyClock::time_point> deadline, Work work,
                                         Abandoned abandoned) {
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             deadline.value_or(SteadyClock::time_point::max()));
    auto handoff = std::make_shared<Handoff<T>>();
    handoff->watch(timer);
    // Also when the wait throws (a coroutine cancelled before it waits), the worker must not
    // touch the timer once it is gone.
    struct Unwatch {
      Handoff<T>& handoff;
      ~Unwatch() { (void)handoff.take(); }
    } unwatch{*handoff};
    asio::post(pool_,
               [handoff, work = std::move(work), abandoned = std::move(abandoned)]() mutable {
                 Result<T> result = [&]() -> Result<T> {
                   try {
                     return work();
                   } catch (const std::exception& e) {
                     return fail(fmt::format("HTTP request failed: {}", e.what()));
                   }
                 }();
                 if (!handoff->deliver(std::move(result))) abandoned();
               });
    std::error_code waited;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, waited));
    // The wait ended at the deadline (no error), through the worker's delivery or through the
    // awaiting coroutine's cancellation (both cancel it).
    if (auto result = handoff->take()) co_return std::move(*result);
    co_return fail(control->stop(waited ? StopReason::caller : StopReason::deadline));
  }

  HttpClientSettings settings_;
  asio::thread_pool& pool_;
  std::shared_ptr<const Exchanger> exchanger_;
};

}  // namespace

Result<std::unique_ptr<HttpClient>> system_http_client(const HttpClientSettings& settings,
                                                       asio::thread_pool& blocking_pool) {
  std::wstring agent = win::widen(settings.user_agent);
  unique_hinternet session(::WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY,
                                         WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) {
    return fail(winhttp_error(::GetLastError()).context("failed to start the HTTP client"));
  }
  auto exchanger = std::make_shared<const Exchanger>(
      std::move(agent), read_proxy_environment(environment_variable), std::move(session));
  return std::unique_ptr<HttpClient>(
      std::make_unique<WinHttpClient>(settings, blocking_pool, std::move(exchanger)));
}

Result<BlockingHttpClient> system_blocking_http_client(HttpClientSettings settings) {
  return BlockingHttpClient::create([settings = std::move(settings)](asio::thread_pool& pool) {
    return system_http_client(settings, pool);
  });
}

}  // namespace talo
