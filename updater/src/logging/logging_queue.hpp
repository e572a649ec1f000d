// The bounded queue between the threads that emit log lines and the one background thread
// that writes them, and the guard that ends logging.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "common/log.hpp"
#include "updater/src/logging/logging_files.hpp"
#include "updater/src/logging/logging_hooks.hpp"

namespace talo_updater {

// Holds lines for the background thread, which writes them in queue order to its file. Lines
// are kept back to back in one buffer that the writer swaps for its own, so that queueing a
// line allocates nothing once the buffers have grown. A queued stop takes one place of the
// capacity. The writer thread keeps the queue alive until it ends.
class LogQueue {
 public:
  // Starts the background thread that writes to `file` from a queue of `capacity` lines (at
  // least 1); fails when the thread cannot be started.
  [[nodiscard]] static talo::Result<std::shared_ptr<LogQueue>> start(std::size_t capacity,
                                                                     DailyLogFile file);

  LogQueue(const LogQueue&) = delete;
  LogQueue& operator=(const LogQueue&) = delete;
  ~LogQueue();

  // Queues `line`, or drops it when the queue is full or stopping; never waits for the writer.
  // Callable from any thread.
  void push(std::string_view line);

  // Queues a stop behind every line queued so far, waiting up to `queue_timeout` for room in a
  // full queue, then waits up to `wait_timeout` for the writer to write those lines and end.
  // Fails when no room came in time; the writer then still writes what is queued and ends by
  // itself. Lines pushed after the stop are dropped. Called once, after the last push that
  // must be written; a later call does nothing.
  [[nodiscard]] talo::Result<> stop(std::chrono::milliseconds queue_timeout,
                                    std::chrono::milliseconds wait_timeout);

 private:
  explicit LogQueue(std::size_t capacity);
  void run(DailyLogFile file);

  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable writer_wake_;
  // Signalled when the writer has taken lines (room appeared) and when it has finished.
  std::condition_variable changed_;
  std::string bytes_;
  std::vector<std::size_t> ends_;
  bool writer_idle_ = false;
  bool stop_ = false;
  bool abandoned_ = false;
  bool finished_ = false;
  std::thread writer_;
};

// Owns the installed event sink and the queue it feeds. Move-only. Releasing it (or
// destroying it) removes the sink, so later events are discarded, and lets the writer write
// every line queued before it ends, waiting a bounded time for that.
class LogGuard {
 public:
  // Takes `sink`, installed already or not, and the queue it writes to. When the stop cannot
  // be queued, the release passes "Failed to send shutdown signal to logging worker. Error:
  // <quoted reason>" to `report_output`.
  LogGuard(std::unique_ptr<talo::log::Sink> sink, std::shared_ptr<LogQueue> queue,
           Report report_output, std::chrono::milliseconds stop_queue_timeout,
           std::chrono::milliseconds stop_wait_timeout);
  LogGuard(LogGuard&&) noexcept;
  LogGuard& operator=(LogGuard&&) noexcept;
  LogGuard(const LogGuard&) = delete;
  LogGuard& operator=(const LogGuard&) = delete;
  ~LogGuard();

  // Ends logging as described above; does nothing the second time.
  void release();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace talo_updater
