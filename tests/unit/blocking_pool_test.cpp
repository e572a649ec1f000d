#include "common/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "tests/support/run_task.hpp"
#include "tests/support/virtual_scheduler.hpp"

namespace talo {
namespace {

// The work runs on a thread of the pool, and the awaiting coroutine resumes on its own thread
// with the work's result.
TEST(BlockingPool, RunsTheWorkOnThePoolAndResumesOnTheCallersThread) {
  asio::thread_pool pool(1);
  const auto caller = std::this_thread::get_id();
  std::thread::id worker;
  std::thread::id resumed;
  auto task = [&]() -> asio::awaitable<std::string> {
    std::string result = co_await run_blocking(pool.get_executor(), [&] {
      worker = std::this_thread::get_id();
      return std::string("done");
    });
    resumed = std::this_thread::get_id();
    co_return result;
  };
  EXPECT_EQ(talo_test::run_task(task()), "done");
  EXPECT_NE(worker, caller);
  EXPECT_EQ(resumed, caller);
  pool.join();
}

// In virtual time the scheduler's own executor serves as the pool: the work runs on the
// scheduler's thread, in its turn, and time moves only for the sleep.
TEST(BlockingPool, RunsOnAVirtualSchedulersOwnExecutor) {
  talo_test::VirtualScheduler scheduler;
  const auto caller = std::this_thread::get_id();
  std::thread::id worker;
  auto task = [&]() -> asio::awaitable<int> {
    int n = co_await run_blocking(scheduler.get_executor(), [&] {
      worker = std::this_thread::get_id();
      return 41;
    });
    co_await scheduler.sleep(std::chrono::seconds(1));
    co_return n + 1;
  };
  EXPECT_EQ(talo_test::run_virtual(scheduler, task()), 42);
  EXPECT_EQ(worker, caller);
  EXPECT_EQ(scheduler.elapsed(), std::chrono::seconds(1));
}

}  // namespace
}  // namespace talo
