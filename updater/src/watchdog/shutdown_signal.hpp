// The shutdown signal: a watch channel for one boolean (false at creation, true asks the
// watchdog loop to stop) with any number of sending ends and one receiving end.
//
// Sends may come from any thread (the service control handler, the Ctrl+C task); the
// receiving end waits on its coroutine's executor, which must run its handlers one after
// another (the runtime's io_context, or a strand).
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "common/error.hpp"

namespace talo_updater {

namespace detail {
struct ShutdownState;
}  // namespace detail

// A sending end. Copies are further sending ends of the same channel; when the last one is
// destroyed the channel closes and a waiting receiver wakes.
class ShutdownSender {
 public:
  ShutdownSender(const ShutdownSender& other);
  ShutdownSender& operator=(const ShutdownSender& other);
  ShutdownSender(ShutdownSender&& other) noexcept;
  ShutdownSender& operator=(ShutdownSender&& other) noexcept;
  ~ShutdownSender();

  // Stores `value`, advances the version and wakes the receiver. Fails, storing nothing, when
  // the receiving end is gone. Thread-safe; takes the value's lock exclusively for the store.
  [[nodiscard]] talo::Result<> send(bool value) const;

  // Returns the current value (taking the lock shared).
  bool value() const;

 private:
  friend struct ShutdownSignal;
  explicit ShutdownSender(std::shared_ptr<detail::ShutdownState> state);
  void release() noexcept;
  std::shared_ptr<detail::ShutdownState> state_;
};

// The receiving end; move-only. A moved-from receiver must not be used.
class ShutdownReceiver {
 public:
  ShutdownReceiver(ShutdownReceiver&& other) noexcept = default;
  ShutdownReceiver& operator=(ShutdownReceiver&& other) noexcept;
  ShutdownReceiver(const ShutdownReceiver&) = delete;
  ShutdownReceiver& operator=(const ShutdownReceiver&) = delete;
  ~ShutdownReceiver();

  // Completes with true once the version has advanced past the one this end has marked seen,
  // at once when it already has (so a send made before the wait began is not missed), and
  // with false when the channel is closed and no change is left to see. Marks nothing seen:
  // a change that the caller does not take with mark_seen() completes the next wait again.
  // Cancellable, e.g. as an operand of `||` against a sleep.
  asio::awaitable<bool> changed();

  // Returns the current value (taking the lock shared) and marks its version seen.
  bool mark_seen();

  // Returns the current value (taking the lock shared) without marking anything.
  bool value() const;

  // Returns whether every sending end is gone.
  bool closed() const;

 private:
  friend struct ShutdownSignal;
  explicit ShutdownReceiver(std::shared_ptr<detail::ShutdownState> state);
  std::shared_ptr<detail::ShutdownState> state_;
  std::uint64_t seen_version_ = 0;
};

// A new channel with the value false: its first sending end and its receiving end.
struct ShutdownSignal {
  ShutdownSender sender;
  ShutdownReceiver receiver;

  static ShutdownSignal create();
};

}  // namespace talo_updater
