// A fake of the console's Ctrl+C for tests: press() from any thread, or a wait that cannot be
// set up.
#pragma once

#include <asio/awaitable.hpp>

#include "common/async_notifier.hpp"
#include "common/error.hpp"
#include "common/system/console_control.hpp"

namespace talo_test {

class FakeConsoleControl final : public talo::ConsoleControl {
 public:
  // Makes every wait fail at once, as when the notification cannot be set up.
  bool fail_setup = false;

  // Delivers one Ctrl+C; thread-safe.
  void press() { pressed_.notify(); }

  asio::awaitable<talo::Result<>> wait_for_ctrl_c() override {
    if (fail_setup) co_return talo::fail("the console control handler could not be set up");
    co_await pressed_.wait();
    co_return talo::Result<>{};
  }

 private:
  talo::AsyncNotifier pressed_;
};

}  // namespace talo_test
