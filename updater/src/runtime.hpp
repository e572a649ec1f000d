// The asynchronous runtime of the long-running modes and the check command: one io_context
// driven by the thread that calls block_on, and a thread pool for blocking work.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <memory>

#include "common/error.hpp"

namespace talo_updater {

class Runtime {
 public:
  // Builds the runtime with one pool thread per logical processor. Fails with the
  // operating-system error alone.
  [[nodiscard]] static talo::Result<std::unique_ptr<Runtime>> create();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Ends the pool's threads, then destroys what is still pending on the io_context (tasks
  // spawned and never awaited).
  ~Runtime();

  asio::io_context& io() { return io_; }
  asio::thread_pool& blocking_pool() { return pool_; }

  // Runs `task` on the io_context, driven by the calling thread, until it completes; tasks it
  // spawned may still be pending then. An exception that escapes the task becomes the error.
  [[nodiscard]] talo::Result<> block_on(asio::awaitable<void> task);
  [[nodiscard]] talo::Result<> block_on(asio::awaitable<talo::Result<>> task);

 private:
  explicit Runtime(unsigned threads);

  asio::io_context io_;
  asio::thread_pool pool_;
};

}  // namespace talo_updater
