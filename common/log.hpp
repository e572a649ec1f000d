// Structured log events: a level, a target, a fixed message and named fields.
//
// Every module emits through these functions. Until a sink is installed (and after it is
// removed) events are discarded. Emitting is callable from any thread and never blocks on I/O.
#pragma once

#include <fmt/format.h>

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/error.hpp"

namespace talo::log {

enum class Level { Trace, Debug, Info, Warn, Error };

// A named field whose value is already rendered in its plain or quoted form.
struct Field {
  std::string_view name;
  std::string value;
};

// Returns a field in plain form: the value's display text (numbers in decimal, booleans as
// true/false, texts as they are, errors as their outermost message).
template <class T>
Field plain(std::string_view name, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return {name, value ? "true" : "false"};
  } else {
    return {name, fmt::format("{}", value)};
  }
}

// Returns a field in quoted form: the text in double quotes with backslash escapes.
inline Field quoted(std::string_view name, std::string_view text) {
  return {name, talo::quoted(text)};
}

// Where events go. Implementations must be safe to call from any thread.
class Sink {
 public:
  virtual ~Sink() = default;
  // Returns whether an event of this level and target would be written.
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(Level level, std::string_view target, std::string_view message,
                     std::span<const Field> fields) = 0;
  // Writes out what is queued and stops writing; later events may be dropped. For a process
  // that is about to end without unwinding.
  virtual void finish() {}
};

// Installs `sink` as the process's one event sink when none is installed; returns whether it
// was installed. The sink must outlive its installation.
bool install_sink(Sink* sink);
// Removes `sink` when it is the installed one; later events are discarded. Returns once no
// emit on any thread can still be using it, so the caller may then destroy it. Must not be
// called from inside a sink's own methods.
void remove_sink(Sink* sink);

// Has the installed sink write out what it has queued before the process ends at once.
void finish();

// Emits one event. Fields are rendered by the caller; the event is dropped when no sink is
// installed or the sink's filter refuses it.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

// Returns whether an event of this level and target would be written now.
bool enabled(Level level, std::string_view target);

inline void trace(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  emit(Level::Trace, t, m, f);
}
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  emit(Level::Debug, t, m, f);
}
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  emit(Level::Info, t, m, f);
}
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  emit(Level::Warn, t, m, f);
}
inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  emit(Level::Error, t, m, f);
}

}  // namespace talo::log
