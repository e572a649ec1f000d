// The client side of a named pipe, as the agent pipe exchanges use it: open an existing pipe,
// write and read asynchronously on the runtime's I/O driver, and name the serving process.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "common/error.hpp"

namespace talo {

// One open client connection; the handle is closed when the connection is destroyed, which
// also ends any operation still pending on it. Used by one task at a time.
class PipeConnection {
 public:
  virtual ~PipeConnection() = default;
  // Writes some of `data` and returns how many bytes the pipe accepted; failures are the
  // operating-system error itself.
  virtual asio::awaitable<Result<std::size_t>> write_some(std::span<const std::uint8_t> data) = 0;
  // Reads once into `out` and returns how many bytes arrived; 0 when the server has closed its
  // end (broken pipe). Failures are the operating-system error itself.
  virtual asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> out) = 0;
  // Returns the id of the process that serves the pipe.
  [[nodiscard]] virtual Result<std::uint32_t> server_process_id() const = 0;
};

// Opens pipe connections.
class PipeConnector {
 public:
  virtual ~PipeConnector() = default;
  // Opens the existing pipe `path` for reading and writing (no sharing, overlapped, byte read
  // mode, security quality of service at the identification level) and registers it with the
  // I/O driver of `executor`. Fails at once, without waiting for a free instance, with the
  // operating-system error itself.
  [[nodiscard]] virtual Result<std::unique_ptr<PipeConnection>> open(
      const asio::any_io_executor& executor, std::string_view path) = 0;
};

}  // namespace talo
