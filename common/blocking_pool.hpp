// Blocking work (file operations) run on a pool of threads of its own, so that the thread that
// drives a coroutine stays free for the runtime while the work runs.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

namespace talo {

// Runs `work()` on `pool` (the executor of an asio::thread_pool) and returns its result to the
// awaiting coroutine, which resumes on its own executor. `work` must not throw; whatever it
// references must outlive the call. Any executor serves as `pool`: tests in virtual time pass
// their scheduler's own, so that the work runs as one of its ready handlers (work on another
// thread would look to the scheduler like a task that waits for nothing).
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(asio::any_io_executor pool, F work) {
  using R = std::invoke_result_t<F&>;
  co_return co_await asio::co_spawn(
      std::move(pool), [&work]() -> asio::awaitable<R> { co_return work(); }, asio::use_awaitable);
}

}  // namespace talo
