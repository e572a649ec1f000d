// A log sink for tests that keeps every event, with its fields as rendered.
#pragma once

#include <mutex>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/log.hpp"

namespace talo_test {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Event {
  talo::log::Level level;
  std::string target;
  std::string message;
  Fields fields;
  friend bool operator==(const Event&, const Event&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Event& e) {
    os << static_cast<int>(e.level) << " " << e.target << " \"" << e.message << "\"";
    for (const auto& [k, v] : e.fields) os << " " << k << "=" << v;
    return os;
  }
};

// Makes the events one target logs, as a CapturingSink keeps them:
// `constexpr EventsOf ev{"talo_updater::updater"};` then `ev(Level::Info, "text", {{"k", "v"}})`.
struct EventsOf {
  std::string_view target;
  Event operator()(talo::log::Level level, std::string message, Fields fields = {}) const {
    return Event{level, std::string(target), std::move(message), std::move(fields)};
  }
};

// Accepts every event. Install it with talo::log::install_sink and remove it before it dies.
class CapturingSink final : public talo::log::Sink {
 public:
  bool enabled(talo::log::Level, std::string_view) const override { return true; }
  void write(talo::log::Level level, std::string_view target, std::string_view message,
             std::span<const talo::log::Field> fields) override {
    Event e{level, std::string(target), std::string(message), {}};
    for (const auto& f : fields) e.fields.emplace_back(std::string(f.name), f.value);
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(e));
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Returns the events of `target` alone, in the order they came.
  std::vector<Event> events_of(std::string_view target) const {
    std::vector<Event> out;
    std::lock_guard lock(mutex_);
    for (const auto& e : events_) {
      if (e.target == target) out.push_back(e);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace talo_test
