#include "common/log.hpp"

#include <atomic>
#include <cstdint>
#include <thread>

namespace talo::log {
namespace {

std::atomic<Sink*> installed{nullptr};
// Emits that may hold the installed sink right now. Every access below is sequentially
// consistent: an emit that counts itself after remove_sink saw zero also sees the cleared
// pointer, so remove_sink never returns while an emit can still reach the removed sink.
std::atomic<std::uint64_t> in_flight{0};

class InFlight {
 public:
  InFlight() { in_flight.fetch_add(1); }
  ~InFlight() { in_flight.fetch_sub(1); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
};

}  // namespace

bool install_sink(Sink* sink) {
  Sink* expected = nullptr;
  return installed.compare_exchange_strong(expected, sink);
}

void remove_sink(Sink* sink) {
  Sink* expected = sink;
  if (sink == nullptr || !installed.compare_exchange_strong(expected, nullptr)) return;
  // Emits that start from here on see no sink; wait out the ones that may have loaded it.
  while (in_flight.load() != 0) std::this_thread::yield();
}

bool enabled(Level level, std::string_view target) {
  InFlight guard;
  Sink* sink = installed.load();
  return sink != nullptr && sink->enabled(level, target);
}

void finish() {
  InFlight guard;
  if (Sink* sink = installed.load()) sink->finish();
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  InFlight guard;
  Sink* sink = installed.load();
  if (sink == nullptr || !sink->enabled(level, target)) return;
  sink->write(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

}  // namespace talo::log
