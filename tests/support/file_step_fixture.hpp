// A fixture for the steps that work on files from a blocking pool: a temporary directory, a
// pool of one thread for the steps' blocking work and a sink that keeps the log events.
#pragma once

#include <gtest/gtest.h>

#include <asio/any_io_executor.hpp>
#include <asio/thread_pool.hpp>

#include "common/log.hpp"
#include "tests/support/capturing_sink.hpp"
#include "tests/support/temp_dir.hpp"

namespace talo_test {

class FileStepFixture : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(talo::log::install_sink(&sink)); }
  // Removes the sink and waits for the pool's work to end.
  void TearDown() override {
    talo::log::remove_sink(&sink);
    pool.join();
  }

  // Returns the executor the steps run their blocking work on.
  asio::any_io_executor blocking() { return pool.get_executor(); }

  TempDir tmp;
  asio::thread_pool pool{1};
  CapturingSink sink;
};

}  // namespace talo_test
