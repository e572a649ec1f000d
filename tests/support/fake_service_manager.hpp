// A scripted fake of the Service Control Manager interfaces for tests: services with a script
// of states (one per query), failures per operation, and a record of every call with the
// access rights asked for, including the closing of each handle.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/system/service_manager.hpp"

namespace talo_test {

// Returns the error of a failed system call as the Win32 layer reports it.
inline talo::Error winapi_error(std::uint32_t code, std::string_view text) {
  return talo::Error::os(code, text).context("IO error in winapi call");
}
inline talo::Error access_denied() { return winapi_error(5, "Access is denied."); }
inline talo::Error service_does_not_exist() {
  return winapi_error(1060, "The specified service does not exist as an installed service.");
}
inline talo::Error service_already_running() {
  return winapi_error(1056, "An instance of the service is already running.");
}
inline talo::Error service_not_active() {
  return winapi_error(1062, "The service has not been started.");
}

enum class ScOp {
  Connect,
  Open,
  Create,
  Query,
  Start,
  Stop,
  Describe,
  Remove,
  CloseService,
  CloseManager
};

inline std::string_view to_string(ScOp op) {
  constexpr std::string_view names[] = {"Connect",      "Open",        "Create",   "Query",
                                        "Start",        "Stop",        "Describe", "Remove",
                                        "CloseService", "CloseManager"};
  return names[static_cast<int>(op)];
}

// One call on the fake. `service` is empty for manager calls; `access` is 0 where the call
// asks for no rights.
struct ScCall {
  ScOp op;
  std::string service;
  std::uint32_t access = 0;
  friend bool operator==(const ScCall&, const ScCall&) = default;
  friend std::ostream& operator<<(std::ostream& os, const ScCall& c) {
    return os << fmt::format("{{{}, \"{}\", {:#x}}}", to_string(c.op), c.service, c.access);
  }
};

class FakeServiceManager final : public talo::ServiceManager {
 public:
  // A service's script. Each query takes the front of `states` and drops it unless it is the
  // last, which then repeats. A successful start or stop replaces `states` with
  // `states_after_start` / `states_after_stop` when those are set.
  struct Service {
    std::deque<std::uint32_t> states{talo::scm_state::stopped};
    std::optional<std::deque<std::uint32_t>> states_after_start;
    std::optional<std::deque<std::uint32_t>> states_after_stop;
    // The process id that queries report.
    std::uint32_t process_id = 0;
    // The state in the stop control's reply; the current state when unset.
    std::optional<std::uint32_t> stop_reply_state;
    std::optional<talo::Error> open_error;
    std::optional<talo::Error> query_error;
    std::optional<talo::Error> start_error;
    std::optional<talo::Error> stop_error;
    std::optional<talo::Error> describe_error;
    std::optional<talo::Error> remove_error;
    // Runs at each query (for example to let time pass while it runs).
    std::function<void()> on_query;
    // Filled in by the calls.
    std::string description;
    std::optional<talo::NewService> created_with;
    bool removed = false;
    int queries = 0;
  };

  // Failures of the manager's own calls, for every call until reset.
  std::optional<talo::Error> connect_error;
  std::optional<talo::Error> create_error;
  // Fails the description of every service, also of one created meanwhile.
  std::optional<talo::Error> describe_error;

  // Every call so far, in order.
  std::vector<ScCall> calls;

  // Adds (or replaces) a service whose queries report `states` in turn.
  Service& add_service(const std::string& name,
                       std::deque<std::uint32_t> states = {talo::scm_state::stopped}) {
    Service& s = services_[name];
    s = Service{};
    s.states = std::move(states);
    return s;
  }

  // Returns the service of that name; it must exist.
  Service& service(const std::string& name) { return services_.at(name); }
  bool has_service(const std::string& name) const { return services_.contains(name); }

  // Returns the calls of one kind.
  std::vector<ScCall> calls_of(ScOp op) const {
    std::vector<ScCall> out;
    for (const auto& c : calls) {
      if (c.op == op) out.push_back(c);
    }
    return out;
  }

  talo::Result<std::unique_ptr<talo::ScManager>> connect(std::uint32_t access) override {
    calls.push_back({ScOp::Connect, "", access});
    if (connect_error) return talo::fail(*connect_error);
    return std::make_unique<Manager>(*this);
  }

 private:
  class Handle final : public talo::ScService {
   public:
    Handle(FakeServiceManager& owner, std::string name) : owner_(owner), name_(std::move(name)) {}
    ~Handle() override { owner_.calls.push_back({ScOp::CloseService, name_, 0}); }

    talo::Result<talo::ServiceStatus> query_status() override {
      owner_.calls.push_back({ScOp::Query, name_, 0});
      Service& s = owner_.service(name_);
      ++s.queries;
      if (s.on_query) s.on_query();
      if (s.query_error) return talo::fail(*s.query_error);
      return talo::ServiceStatus{.current_state = take_state(s), .process_id = s.process_id};
    }
    talo::Result<> start() override {
      owner_.calls.push_back({ScOp::Start, name_, 0});
      Service& s = owner_.service(name_);
      if (s.start_error) return talo::fail(*s.start_error);
      if (s.states_after_start) s.states = *s.states_after_start;
      return {};
    }
    talo::Result<talo::ServiceStatus> stop() override {
      owner_.calls.push_back({ScOp::Stop, name_, 0});
      Service& s = owner_.service(name_);
      if (s.stop_error) return talo::fail(*s.stop_error);
      std::uint32_t reply = s.stop_reply_state.value_or(s.states.empty() ? 0 : s.states.front());
      if (s.states_after_stop) s.states = *s.states_after_stop;
      return talo::ServiceStatus{.current_state = reply};
    }
    talo::Result<> set_description(std::string_view description) override {
      owner_.calls.push_back({ScOp::Describe, name_, 0});
      Service& s = owner_.service(name_);
      if (s.describe_error) return talo::fail(*s.describe_error);
      if (owner_.describe_error) return talo::fail(*owner_.describe_error);
      s.description = std::string(description);
      return {};
    }
    talo::Result<> remove() override {
      owner_.calls.push_back({ScOp::Remove, name_, 0});
      Service& s = owner_.service(name_);
      if (s.remove_error) return talo::fail(*s.remove_error);
      s.removed = true;
      return {};
    }

   private:
    static std::uint32_t take_state(Service& s) {
      if (s.states.empty()) return 0;
      std::uint32_t state = s.states.front();
      if (s.states.size() > 1) s.states.pop_front();
      return state;
    }

    FakeServiceManager& owner_;
    std::string name_;
  };

  class Manager final : public talo::ScManager {
   public:
    explicit Manager(FakeServiceManager& owner) : owner_(owner) {}
    ~Manager() override { owner_.calls.push_back({ScOp::CloseManager, "", 0}); }

    talo::Result<std::unique_ptr<talo::ScService>> open_service(std::string_view name,
                                                                std::uint32_t access) override {
      std::string n(name);
      owner_.calls.push_back({ScOp::Open, n, access});
      auto it = owner_.services_.find(n);
      if (it == owner_.services_.end() || it->second.removed) {
        return talo::fail(service_does_not_exist());
      }
      if (it->second.open_error) return talo::fail(*it->second.open_error);
      return std::make_unique<Handle>(owner_, n);
    }

    talo::Result<std::unique_ptr<talo::ScService>> create_service(
        const talo::NewService& service) override {
      owner_.calls.push_back({ScOp::Create, service.name, service.access});
      if (owner_.create_error) return talo::fail(*owner_.create_error);
      auto it = owner_.services_.find(service.name);
      if (it != owner_.services_.end() && !it->second.removed) {
        return talo::fail(winapi_error(1073, "The specified service already exists."));
      }
      Service& s = owner_.add_service(service.name);
      s.created_with = service;
      return std::make_unique<Handle>(owner_, service.name);
    }

   private:
    FakeServiceManager& owner_;
  };

  std::map<std::string, Service> services_;
};

}  // namespace talo_test
