// The console's control events, as the foreground mode uses them: waiting for Ctrl+C.
#pragma once

#include <asio/awaitable.hpp>

#include "common/error.hpp"

namespace talo {

class ConsoleControl {
 public:
  virtual ~ConsoleControl() = default;
  // Completes when Ctrl+C reaches the process's console. From the first call on, Ctrl+C no
  // longer ends the process: each press is kept until a wait takes it. Fails at once when
  // the notification cannot be set up. Waits on a single-threaded executor (see
  // AsyncNotifier).
  virtual asio::awaitable<Result<>> wait_for_ctrl_c() = 0;
};

}  // namespace talo
