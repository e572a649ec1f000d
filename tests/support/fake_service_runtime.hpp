// A fake of the Windows service runtime for tests: run_dispatcher calls the entry on a thread
// of its own (as the Service Control Manager does) and waits for it; the registered handler
// is kept so that tests can send controls; every status report is recorded, and chosen calls
// fail.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "common/system/service_runtime.hpp"

namespace talo_test {

class FakeServiceRuntime final : public talo::ServiceRuntime {
 public:
  std::optional<talo::Error> dispatcher_error;
  std::optional<talo::Error> register_error;
  // Fails the report with this index (0 = the first report).
  std::optional<std::size_t> failing_report;
  std::optional<talo::Error> report_error;
  // Called after each successful report, on the reporting thread.
  std::function<void(const talo::ServiceStatusReport&)> on_report;

  talo::Result<> run_dispatcher(std::string_view name, talo::ServiceEntry entry) override {
    dispatched_name = std::string(name);
    if (dispatcher_error) return talo::fail(*dispatcher_error);
    std::thread service_thread([&] {
      std::vector<std::string> args = {std::string(name)};
      entry(args);
    });
    service_thread.join();
    return {};
  }

  talo::Result<std::unique_ptr<talo::ServiceStatusReporter>> register_control_handler(
      std::string_view name, talo::ServiceControlHandler handler) override {
    std::lock_guard lock(mutex_);
    registered_name = std::string(name);
    if (register_error) return talo::fail(*register_error);
    handler_ = std::move(handler);
    return std::make_unique<Reporter>(*this);
  }

  // Sends `control` to the registered handler and returns its result; the handler must exist.
  std::uint32_t send_control(std::uint32_t control) {
    talo::ServiceControlHandler handler;
    {
      std::lock_guard lock(mutex_);
      handler = handler_;
    }
    return handler(control, 0, nullptr);
  }

  bool has_handler() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(handler_);
  }

  std::vector<talo::ServiceStatusReport> reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }

  std::string dispatched_name;
  std::string registered_name;

 private:
  class Reporter final : public talo::ServiceStatusReporter {
   public:
    explicit Reporter(FakeServiceRuntime& owner) : owner_(owner) {}
    talo::Result<> set_status(const talo::ServiceStatusReport& status) override {
      {
        std::lock_guard lock(owner_.mutex_);
        std::size_t index = owner_.attempts_++;
        if (owner_.failing_report == index) {
          return talo::fail(owner_.report_error.value_or(talo::Error("report failed")));
        }
        owner_.reports_.push_back(status);
      }
      if (owner_.on_report) owner_.on_report(status);
      return {};
    }

   private:
    FakeServiceRuntime& owner_;
  };

  mutable std::mutex mutex_;
  talo::ServiceControlHandler handler_;
  std::vector<talo::ServiceStatusReport> reports_;
  std::size_t attempts_ = 0;
};

}  // namespace talo_test
