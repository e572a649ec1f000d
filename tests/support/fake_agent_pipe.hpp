// An agent pipe for tests: every connection is served by one process id, takes every write and
// answers with a scripted reply, or never answers; opening may be made to fail.
#pragma once

#include <algorithm>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/system/agent_pipe.hpp"

namespace talo_test {

// Returns the error of opening a pipe that no server offers.
inline talo::Error pipe_not_found() {
  return talo::Error::os(2, "The system cannot find the file specified.");
}

class FakeAgentPipe final : public talo::PipeConnector {
 public:
  // Makes every open fail with this error.
  std::optional<talo::Error> open_error;
  // The process that serves each connection.
  std::uint32_t server_pid = 4242;
  // The bytes of the reply; the read after them finds the end of the pipe.
  std::string reply = R"({"type":"ack"})";
  // Makes every read wait until it is cancelled.
  bool silent = false;

  // Returns the paths opened and the bytes written on each connection, in order.
  const std::vector<std::string>& opened() const { return opened_; }
  const std::vector<std::string>& written() const { return written_; }

  talo::Result<std::unique_ptr<talo::PipeConnection>> open(const asio::any_io_executor& executor,
                                                           std::string_view path) override {
    opened_.emplace_back(path);
    if (open_error) return talo::fail(*open_error);
    written_.emplace_back();
    return std::make_unique<Connection>(*this, written_.size() - 1, executor);
  }

 private:
  class Connection final : public talo::PipeConnection {
   public:
    Connection(FakeAgentPipe& owner, std::size_t index, asio::any_io_executor executor)
        : owner_(owner), index_(index), executor_(std::move(executor)) {}

    asio::awaitable<talo::Result<std::size_t>> write_some(
        std::span<const std::uint8_t> data) override {
      owner_.written_[index_].append(data.begin(), data.end());
      co_return data.size();
    }

    asio::awaitable<talo::Result<std::size_t>> read_some(std::span<std::uint8_t> out) override {
      if (owner_.silent) {
        asio::steady_timer forever(executor_, asio::steady_timer::time_point::max());
        co_await forever.async_wait(asio::use_awaitable);
        co_return talo::fail("the silent pipe answered");
      }
      std::string_view rest = std::string_view(owner_.reply).substr(sent_);
      std::size_t n = std::min(rest.size(), out.size());
      std::copy_n(rest.begin(), n, out.begin());
      sent_ += n;
      co_return n;
    }

    talo::Result<std::uint32_t> server_process_id() const override { return owner_.server_pid; }

   private:
    FakeAgentPipe& owner_;
    std::size_t index_;
    asio::any_io_executor executor_;
    std::size_t sent_ = 0;
  };

  std::vector<std::string> opened_;
  std::vector<std::string> written_;
};

}  // namespace talo_test
