// A pipe connector for tests that need one but must not reach a pipe: every open fails with
// "The system cannot find the file specified. (os error 2)".
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/system/agent_pipe.hpp"

namespace talo_test {

class NoPipeConnector final : public talo::PipeConnector {
 public:
  // The paths asked for.
  std::vector<std::string> opened;

  talo::Result<std::unique_ptr<talo::PipeConnection>> open(const asio::any_io_executor&,
                                                           std::string_view path) override {
    opened.emplace_back(path);
    return talo::fail(talo::Error::os(2, "The system cannot find the file specified."));
  }
};

}  // namespace talo_test
