// A wake-up that any thread may give to one coroutine waiting on an Asio executor.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <memory>
#include <mutex>

namespace talo {

// Holds one pending notification (a flag, not a count). notify() is thread-safe and never
// blocks for long; wait() is for one coroutine at a time, on an executor that runs its
// handlers one after another (an io_context run by one thread, or a strand).
class AsyncNotifier {
 public:
  AsyncNotifier() = default;
  AsyncNotifier(const AsyncNotifier&) = delete;
  AsyncNotifier& operator=(const AsyncNotifier&) = delete;

  // Sets the pending notification and wakes the waiting coroutine, if any, by posting to its
  // executor.
  void notify();

  // Completes once a notification is pending and takes it; completes at once when one is
  // pending already. When the wait is cancelled (for instance as the loser of `||`), it ends
  // without taking the notification, so that the next wait sees it.
  asio::awaitable<void> wait();

 private:
  class Registration;

  std::mutex mutex_;
  bool pending_ = false;
  // The timer the waiting coroutine sleeps on (owned by that coroutine), and its executor.
  std::weak_ptr<asio::steady_timer> waiter_;
  asio::any_io_executor waiter_executor_;
};

}  // namespace talo
