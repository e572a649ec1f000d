#include "common/async_notifier.hpp"

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <system_error>

namespace talo {

// Clears the notifier's waiter when the waiting coroutine leaves wait(), also when its frame
// is destroyed without being resumed.
class AsyncNotifier::Registration {
 public:
  explicit Registration(AsyncNotifier& owner) : owner_(owner) {}
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() {
    std::lock_guard lock(owner_.mutex_);
    owner_.waiter_.reset();
    owner_.waiter_executor_ = {};
  }

 private:
  AsyncNotifier& owner_;
};

void AsyncNotifier::notify() {
  std::lock_guard lock(mutex_);
  pending_ = true;
  if (!waiter_executor_) return;
  // The timer is touched only on its own executor; an expiry in the past also ends a wait
  // that has not begun yet.
  asio::post(waiter_executor_, [waiter = waiter_] {
    if (auto timer = waiter.lock()) timer->expires_at(asio::steady_timer::time_point{});
  });
}

asio::awaitable<void> AsyncNotifier::wait() {
  auto executor = co_await asio::this_coro::executor;
  auto timer =
      std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  bool taken = false;
  {
    std::lock_guard lock(mutex_);
    if (pending_) {
      pending_ = false;
      taken = true;
    } else {
      waiter_ = timer;
      waiter_executor_ = executor;
    }
  }
  if (taken) co_return;

  Registration registration(*this);
  std::error_code ignored;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return;
  {
    std::lock_guard lock(mutex_);
    pending_ = false;
  }
}

}  // namespace talo
