// The HTTP client over WinHTTP: each request's exchange (http_exchange_win.hpp) runs on the
// blocking pool (its worker). The awaiting side waits on a timer of its own: at the total
// deadline, or when it is cancelled, it returns the time-out error at once and stops the
// request, whose worker then ends at its next wait for data. The worker owns everything it
// touches (its handles, the client's sessions, the sink) until it ends, so a request given up
// never frees anything under it.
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
#include <system_error>

#include "common/net/http_client.hpp"
#include "common/net/http_exchange_win.hpp"
#include "common/net/http_proxy.hpp"
#include "common/net/url.hpp"
#include "common/system/system.hpp"
#include "common/win/handle_win.hpp"
#include "common/win/text_win.hpp"

namespace talo {
namespace {

using SteadyClock = std::chrono::steady_clock;

using win::ExchangeOptions;
using win::Exchanger;
using win::FileSink;
using win::MemorySink;
using win::RequestControl;
using win::StopReason;
using win::unique_hinternet;
using win::winhttp_error;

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

class WinHttpClient final : public HttpClient {
 public:
  WinHttpClient(HttpClientSettings settings, asio::thread_pool& pool,
                std::shared_ptr<const Exchanger> exchanger)
      : settings_(std::move(settings)), pool_(pool), exchanger_(std::move(exchanger)) {}

  asio::awaitable<Result<HttpResponse>> get(std::string url, GetOptions options) override {
    auto parsed = parse_url(url);
    if (!parsed) co_return fail(invalid_url(std::move(parsed.error())));
    auto control = std::make_shared<RequestControl>(*parsed);
    ExchangeOptions exchange{.deadline = deadline_from_now(),
                             .max_bytes = options.max_bytes,
                             .require_success = options.require_success};
    auto work = [exchanger = exchanger_, control, url = std::move(*parsed),
                 exchange]() -> Result<HttpResponse> {
      MemorySink sink;
      auto outcome = exchanger->exchange(*control, url, exchange, sink);
      if (!outcome) return fail(std::move(outcome.error()));
      return HttpResponse{.status = outcome->status, .body = std::move(sink.body)};
    };
    auto abandoned = [] {};
    auto response = co_await run_request<HttpResponse>(control, exchange.deadline, std::move(work),
                                                       std::move(abandoned));
    if (!response && options.error_body_optional && is_body_read_error(response.error())) {
      if (auto status = control->failed_error_status()) {
        co_return HttpResponse{.status = *status};
      }
    }
    co_return response;
  }

  asio::awaitable<Result<HttpDownload>> download(std::string url, std::filesystem::path path,
                                                 DownloadOptions options) override {
    auto parsed = parse_url(url);
    if (!parsed) co_return fail(invalid_url(std::move(parsed.error())));
    auto control = std::make_shared<RequestControl>(*parsed);
    ExchangeOptions exchange{.deadline = deadline_from_now(),
                             .idle = options.idle_timeout,
                             .max_bytes = options.max_bytes,
                             .require_success = options.require_success};
    auto sink = std::make_shared<FileSink>(std::move(path));
    auto work = [exchanger = exchanger_, control, url = std::move(*parsed), exchange,
                 sink]() -> Result<HttpDownload> {
      auto outcome = exchanger->exchange(*control, url, exchange, *sink);
      if (!outcome) {
        sink->discard();
        return fail(std::move(outcome.error()));
      }
      if (auto closed = sink->finish(); !closed) {
        return fail(http_error(HttpErrorKind::sink, {}, std::move(closed.error())));
      }
      return HttpDownload{.status = outcome->status, .bytes = outcome->bytes};
    };
    // A download given up at its deadline leaves no file once its worker has ended.
    auto abandoned = [sink] { sink->discard(); };
    // Named arguments: GCC 12 destroys a capturing lambda twice when it is a temporary of the
    // co_await expression.
    co_return co_await run_request<HttpDownload>(control, exchange.deadline, std::move(work),
                                                 std::move(abandoned));
  }

 private:
  static Error invalid_url(Error cause) {
    return http_error(HttpErrorKind::invalid_url, {}, std::move(cause));
  }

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
    asio::post(
        pool_, [handoff, work = std::move(work), abandoned = std::move(abandoned)]() mutable {
          Result<T> result = [&]() -> Result<T> {
            try {
              return work();
            } catch (const std::exception& e) {
              return fail(http_error(HttpErrorKind::internal, {},
                                     Error(fmt::format("HTTP request failed: {}", e.what()))));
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
