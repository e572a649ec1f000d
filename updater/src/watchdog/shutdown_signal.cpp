/*
 * Implements the shutdown watch channel on one shared state that every sending end and the
 * receiving end hold. A send stores the value and advances a version under the lock; the receiver
 * compares that version with the one it last marked seen. The senders' count closes the channel
 * when it reaches zero, and the receiver's flag makes later sends fail once it is gone. Both ends
 * wake a waiting receiver through the notifier.
 */
#include "updater/src/watchdog/shutdown_signal.hpp"

#include <asio/this_coro.hpp>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <shared_mutex>

#include "common/async_notifier.hpp"

namespace talo_updater {

namespace detail {

struct ShutdownState {
  // Guards `value` and `version`; held only for one store or one read.
  mutable std::shared_mutex lock;
  bool value = false;
  std::uint64_t version = 0;

  // Starts at 1 for the sending end that create() makes; each copy adds one, and each release
  // subtracts one.
  std::atomic<std::size_t> senders{1};
  // Cleared when the receiving end is destroyed or is assigned over; send() then fails.
  std::atomic<bool> receiver_alive{true};
  // Set only when the last sending end is released.
  std::atomic<bool> closed{false};
  talo::AsyncNotifier wake;
};

}  // namespace detail

ShutdownSender::ShutdownSender(std::shared_ptr<detail::ShutdownState> state)
    : state_(std::move(state)) {}

ShutdownSender::ShutdownSender(const ShutdownSender& other) : state_(other.state_) {
  if (state_) state_->senders.fetch_add(1);
}

ShutdownSender& ShutdownSender::operator=(const ShutdownSender& other) {
  if (this != &other) {
    // The count is raised before releasing this end, so when both ends already share a state it
    // never drops to zero and closes the channel in between.
    if (other.state_) other.state_->senders.fetch_add(1);
    release();
    state_ = other.state_;
  }
  return *this;
}

// The count is unchanged: ownership moves, and the moved-from end's null state makes its release
// do nothing.
ShutdownSender::ShutdownSender(ShutdownSender&& other) noexcept : state_(std::move(other.state_)) {}

ShutdownSender& ShutdownSender::operator=(ShutdownSender&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

ShutdownSender::~ShutdownSender() { release(); }

void ShutdownSender::release() noexcept {
  // Moving the pointer out leaves this end empty, so a second release (destructor after a
  // move-assignment) changes no count.
  auto state = std::move(state_);
  if (state && state->senders.fetch_sub(1) == 1) {
    state->closed.store(true);
    state->wake.notify();
  }
}

talo::Result<> ShutdownSender::send(bool value) const {
  if (!state_ || !state_->receiver_alive.load()) {
    return talo::fail("the shutdown signal has no receiver");
  }
  {
    std::unique_lock lock(state_->lock);
    state_->value = value;
    ++state_->version;
  }
  // Notified after the lock is dropped, so a woken receiver can take the shared lock at once.
  state_->wake.notify();
  return {};
}

bool ShutdownSender::value() const {
  std::shared_lock lock(state_->lock);
  return state_->value;
}

ShutdownReceiver::ShutdownReceiver(std::shared_ptr<detail::ShutdownState> state)
    : state_(std::move(state)) {}

ShutdownReceiver& ShutdownReceiver::operator=(ShutdownReceiver&& other) noexcept {
  if (this != &other) {
    // The channel left behind loses its receiver, so its senders' later sends fail.
    if (state_) state_->receiver_alive.store(false);
    state_ = std::move(other.state_);
    seen_version_ = other.seen_version_;
  }
  return *this;
}

ShutdownReceiver::~ShutdownReceiver() {
  if (state_) state_->receiver_alive.store(false);
}

asio::awaitable<bool> ShutdownReceiver::changed() {
  for (;;) {
    {
      std::shared_lock lock(state_->lock);
      // The version is checked before `closed`, so a send made just before the last sender went
      // away is still reported as a change.
      if (state_->version != seen_version_) co_return true;
    }
    if (state_->closed.load()) co_return false;
    co_await state_->wake.wait();
    asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    // When the wait was cancelled (for example, as the loser of `||`), it completes with false
    // rather than looping.
    if (cancellation.cancelled() != asio::cancellation_type::none) co_return false;
  }
}

bool ShutdownReceiver::mark_seen() {
  std::shared_lock lock(state_->lock);
  // Version and value are read under one lock, so the returned value is the one whose version is
  // marked seen.
  seen_version_ = state_->version;
  return state_->value;
}

bool ShutdownReceiver::value() const {
  std::shared_lock lock(state_->lock);
  return state_->value;
}

bool ShutdownReceiver::closed() const { return state_->closed.load(); }

ShutdownSignal ShutdownSignal::create() {
  auto state = std::make_shared<detail::ShutdownState>();
  return ShutdownSignal{ShutdownSender(state), ShutdownReceiver(state)};
}

}  // namespace talo_updater
