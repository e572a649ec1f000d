// Windows test support: a test suite against the process's shared local HTTP/HTTPS servers,
// with the proxy variables of the machine running the tests removed while it runs.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/win/support/http_test_server.hpp"
#include "tests/win/support/scoped_env.hpp"

namespace talo_test {

class SharedServersTest : public ::testing::Test {
 protected:
  // Removes the proxy variables and takes the shared servers (servers_), or what kept them
  // from starting (setup_error_).
  static void SetUpTestSuite() {
    no_proxies_.emplace(ScopedEnv::without_proxies());
    auto shared = shared_http_test_servers();
    if (!shared) {
      *setup_error_ = shared.error();
      return;
    }
    setup_error_->clear();
    servers_ = *shared;
  }
  // Puts the proxy variables back.
  static void TearDownTestSuite() { no_proxies_.reset(); }
  // Fails the test when the servers did not start.
  void SetUp() override { ASSERT_TRUE(setup_error_->empty()) << *setup_error_; }

  static inline const HttpTestServers* servers_ = nullptr;
  static inline std::string* setup_error_ = new std::string;
  static inline std::optional<ScopedEnv> no_proxies_;
};

}  // namespace talo_test
