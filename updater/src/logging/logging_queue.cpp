/*
 * Connects the emitting threads to one writer thread. push appends a line and its end offset under
 * the mutex. run sleeps until lines come, swaps both buffers out in one step and writes the batch
 * outside the lock. stop marks the end and waits for the writer. writer_wake_ rouses the writer,
 * and changed_ tells stop that room appeared or that the writer finished.
 */
#include "updater/src/logging/logging_queue.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <utility>

namespace talo_updater {
namespace {

// How often the idle writer looks for new lines before it sleeps until woken.
constexpr int kIdleChecks = 100;

}  // namespace

LogQueue::LogQueue(std::size_t capacity) : capacity_(capacity) {}

LogQueue::~LogQueue() {
  // Only reached once the writer has ended or was let go by stop().
  if (writer_.joinable()) writer_.detach();
}

talo::Result<std::shared_ptr<LogQueue>> LogQueue::start(std::size_t capacity, DailyLogFile file) {
  // The writer's lambda holds a copy of this pointer, so the queue lives until run returns.
  std::shared_ptr<LogQueue> queue(new LogQueue(std::max<std::size_t>(capacity, 1)));
  try {
    queue->writer_ = std::thread(
        [self = queue](DailyLogFile daily) { self->run(std::move(daily)); }, std::move(file));
  } catch (const std::system_error& e) {
    return talo::fail(talo::os_error(e.code()).context("Failed to start the log writer thread"));
  }
  return queue;
}

void LogQueue::push(std::string_view line) {
  bool wake;
  {
    std::lock_guard lock(mutex_);
    // Capacity counts lines, not bytes. Pushing "a\n" then "bc\n" leaves bytes_ "a\nbc\n" and
    // ends_ {2, 5}.
    if (stop_ || abandoned_ || ends_.size() >= capacity_) return;
    bytes_.append(line);
    ends_.push_back(bytes_.size());
    // Only a sleeping writer is notified. The flag is cleared at once, so a burst of pushes
    // signals it once.
    wake = writer_idle_;
    writer_idle_ = false;
  }
  if (wake) writer_wake_.notify_one();
}

void LogQueue::run(DailyLogFile file) {
  std::string batch_bytes;
  std::vector<std::size_t> batch_ends;
  for (;;) {
    bool last;
    {
      std::unique_lock lock(mutex_);
      // Stay awake a moment before sleeping, so that a burst of lines costs the emitters
      // few wake-up calls.
      for (int i = 0; i < kIdleChecks && ends_.empty() && !stop_ && !abandoned_; ++i) {
        lock.unlock();
        std::this_thread::yield();
        lock.lock();
      }
      while (ends_.empty() && !stop_ && !abandoned_) {
        writer_idle_ = true;
        writer_wake_.wait(lock);
      }
      writer_idle_ = false;
      // The queue gets back the cleared buffers of the previous batch, with their capacity. `last`
      // is read under the same lock as the swap, so the lines queued before the stop are all in
      // this batch.
      bytes_.swap(batch_bytes);
      ends_.swap(batch_ends);
      last = stop_ || abandoned_;
    }
    changed_.notify_all();
    std::size_t begin = 0;
    // Each line runs from the previous end offset to its own; with ends {2, 5} the lines are bytes
    // 0 to 2 and 2 to 5.
    for (std::size_t end : batch_ends) {
      file.write(std::string_view(batch_bytes).substr(begin, end - begin));
      begin = end;
    }
    file.flush();
    batch_bytes.clear();
    batch_ends.clear();
    if (last) break;
  }
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  changed_.notify_all();
}

talo::Result<> LogQueue::stop(std::chrono::milliseconds queue_timeout,
                              std::chrono::milliseconds wait_timeout) {
  std::unique_lock lock(mutex_);
  // A second call returns success without waiting.
  if (stop_ || abandoned_) return {};
  // Room means fewer lines than capacity_, since the stop itself takes one place. The writer's
  // swap empties the queue and signals changed_.
  bool room = changed_.wait_for(lock, queue_timeout, [&] { return ends_.size() < capacity_; });
  if (!room) {
    // The writer ends by itself once it has written what is queued.
    abandoned_ = true;
    lock.unlock();
    writer_wake_.notify_one();
    writer_.detach();
    return talo::fail(fmt::format("no room in the log queue within {} ms", queue_timeout.count()));
  }
  stop_ = true;
  lock.unlock();
  writer_wake_.notify_one();
  lock.lock();
  bool finished = changed_.wait_for(lock, wait_timeout, [&] { return finished_; });
  lock.unlock();
  if (finished) {
    writer_.join();
  } else {
    // The writer keeps running on its own, and its copy of the pointer keeps the queue alive.
    writer_.detach();
  }
  return {};
}

struct LogGuard::State {
  std::unique_ptr<talo::log::Sink> sink;
  std::shared_ptr<LogQueue> queue;
  Report report_output;
  std::chrono::milliseconds stop_queue_timeout;
  std::chrono::milliseconds stop_wait_timeout;
};

LogGuard::LogGuard(std::unique_ptr<talo::log::Sink> sink, std::shared_ptr<LogQueue> queue,
                   Report report_output, std::chrono::milliseconds stop_queue_timeout,
                   std::chrono::milliseconds stop_wait_timeout)
    : state_(
          std::make_unique<State>(State{std::move(sink), std::move(queue), std::move(report_output),
                                        stop_queue_timeout, stop_wait_timeout})) {}
LogGuard::LogGuard(LogGuard&&) noexcept = default;
LogGuard& LogGuard::operator=(LogGuard&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}
LogGuard::~LogGuard() { release(); }

void LogGuard::release() {
  if (!state_) return;
  // Taking the state out first makes a later release, or the destructor, do nothing.
  std::unique_ptr<State> state = std::move(state_);
  // From here on no emit reaches the sink, so every line it will ever queue is queued.
  talo::log::remove_sink(state->sink.get());
  state->sink.reset();
  auto stopped = state->queue->stop(state->stop_queue_timeout, state->stop_wait_timeout);
  if (!stopped) {
    state->report_output(fmt::format("Failed to send shutdown signal to logging worker. Error: {}",
                                     talo::quoted(stopped.error().message())));
  }
}

}  // namespace talo_updater
