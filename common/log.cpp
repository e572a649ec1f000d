#include "common/log.hpp"

#include <atomic>

namespace talo::log {
namespace {

std::atomic<Sink*> installed{nullptr};

}  // namespace

bool install_sink(Sink* sink) {
  Sink* expected = nullptr;
  return installed.compare_exchange_strong(expected, sink, std::memory_order_acq_rel);
}

void remove_sink(Sink* sink) {
  Sink* expected = sink;
  installed.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

bool enabled(Level level, std::string_view target) {
  Sink* sink = installed.load(std::memory_order_acquire);
  return sink != nullptr && sink->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  Sink* sink = installed.load(std::memory_order_acquire);
  if (sink == nullptr || !sink->enabled(level, target)) return;
  sink->write(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

}  // namespace talo::log
