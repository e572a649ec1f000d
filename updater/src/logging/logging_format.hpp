// The text of log lines and of the dates that name the log files.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "common/log.hpp"

namespace talo_updater {

// Returns the log line of one event: the UTC time stamp of `stamp` with microseconds, the
// level right-aligned in five characters, the message, " name=value" per field and "\n". The
// message and the values are each cut at talo::kMaxShownValueBytes (talo::cut_text) and then
// written with their control characters escaped (as the quoted rendering writes them), so
// that an event is always one line of bounded length whatever texts it carries.
std::string format_log_line(std::chrono::system_clock::time_point stamp, talo::log::Level level,
                            std::string_view message, std::span<const talo::log::Field> fields);

// Appends the line that format_log_line returns to `out`; allocates only to grow `out`.
void append_log_line(fmt::memory_buffer& out, std::chrono::system_clock::time_point stamp,
                     talo::log::Level level, std::string_view message,
                     std::span<const talo::log::Field> fields);

// Appends the UTC date of `t` to `out` as year, month and day of four, two and two digits
// joined by "-", e.g. "2026-03-01".
void append_utc_date(std::string& out, std::chrono::system_clock::time_point t);

}  // namespace talo_updater
