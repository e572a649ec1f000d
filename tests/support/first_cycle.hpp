// Runs a frame of the watchdog loop through its first cycle, in real threads: the frame on a
// runtime of its own, with a clock whose first sleep (the start-up delay) passes at once and
// whose later sleeps last until the shutdown signal ends them.
#pragma once

#include <gtest/gtest.h>

#include <thread>
#include <utility>

#include "common/error.hpp"
#include "tests/support/stalling_clock.hpp"
#include "updater/src/runtime.hpp"
#include "updater/src/watchdog/shutdown_signal.hpp"

namespace talo_test {

// Runs `frame(receiver)`, an awaitable that runs the loop with the receiving end it is given
// and with `clock`, on a new runtime driven by a thread of its own; once the loop waits at its
// first cycle wait, asks it to stop and waits for the frame to end. Returns the frame's
// outcome. `clock` must be a StallingClock(1).
template <class Frame>
talo::Result<> run_first_cycle(const StallingClock& clock, Frame frame) {
  auto signal = talo_updater::ShutdownSignal::create();
  talo::Result<> outcome = talo::fail("the frame did not run");
  std::thread driver([&] {
    auto runtime = talo_updater::Runtime::create();
    if (!runtime) {
      outcome = talo::fail(std::move(runtime.error()));
      return;
    }
    outcome = (*runtime)->block_on(frame(std::move(signal.receiver)));
  });
  EXPECT_TRUE(clock.await_stalls(1)) << "the loop did not reach its first cycle wait";
  (void)signal.sender.send(true);
  driver.join();
  return outcome;
}

}  // namespace talo_test
