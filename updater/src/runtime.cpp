/*
 * Runs asio coroutines to completion on the calling thread. block_on spawns the task on
 * io_context, and the completion handler stores the outcome and stops the context. error_of turns
 * any escaping exception into a talo::Error.
 */
#include "updater/src/runtime.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>

namespace talo_updater {
namespace {

talo::Error error_of(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::system_error& ex) {
    // An OS failure keeps its code, cast to 32 bits, and its category's message.
    return talo::Error::os(static_cast<std::uint32_t>(ex.code().value()), ex.code().message());
  } catch (const std::exception& ex) {
    return talo::Error(ex.what());
  } catch (...) {
    return talo::Error("unknown failure in the runtime");
  }
}

}  // namespace

Runtime::Runtime(unsigned threads) : pool_(threads) {}

Runtime::~Runtime() {
  pool_.stop();
  pool_.join();
}

talo::Result<std::unique_ptr<Runtime>> Runtime::create() {
  // hardware_concurrency may report 0, so at least one pool thread is made.
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  try {
    return std::unique_ptr<Runtime>(new Runtime(threads));
  } catch (...) {
    return talo::fail(error_of(std::current_exception()));
  }
}

talo::Result<> Runtime::block_on(asio::awaitable<talo::Result<>> task) {
  std::optional<talo::Result<>> outcome;
  // The previous block_on ended with io_.stop(), and without restart run would return at once.
  io_.restart();
  asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e, talo::Result<> result) {
    outcome = e ? talo::Result<>(talo::fail(error_of(e))) : std::move(result);
    // Stopping here ends run as soon as the task completes, even while other spawned work is still
    // queued.
    io_.stop();
  });
  try {
    io_.run();
  } catch (...) {
    return talo::fail(error_of(std::current_exception()));
  }
  // The io_context runs out of work only when the task can no longer complete.
  if (!outcome) return talo::fail("the task was abandoned before it completed");
  return std::move(*outcome);
}

talo::Result<> Runtime::block_on(asio::awaitable<void> task) {
  auto wrapped = [](asio::awaitable<void> t) -> asio::awaitable<talo::Result<>> {
    // An exception from `t` reaches the completion handler as `e` and becomes the error.
    co_await std::move(t);
    co_return talo::Result<>{};
  };
  return block_on(wrapped(std::move(task)));
}

}  // namespace talo_updater
