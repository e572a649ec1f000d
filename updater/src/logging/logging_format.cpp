/*
 * Builds log lines and log-file dates by hand. One set of templates serves both std::string and
 * fmt::memory_buffer through the put overloads. put_log_line writes the time stamp through
 * put_digits, the level through level_text, and the message and field values through put_text. The
 * public functions only choose the output.
 */
#include "updater/src/logging/logging_format.hpp"

#include <algorithm>
#include <array>

#include "common/text/printable.hpp"

namespace talo_updater {
namespace {

using talo::log::Level;
using time_point = std::chrono::system_clock::time_point;

// Appends text to a std::string or an fmt buffer.
inline void put(std::string& out, std::string_view text) { out.append(text); }
inline void put(fmt::memory_buffer& out, std::string_view text) {
  out.append(text.data(), text.data() + text.size());
}

// Appends a text that may come from outside (a message, a field value), cut at
// kMaxShownValueBytes so that no line grows with an answer, with its control characters
// escaped, so that it stays within its line and never drives a terminal.
template <class Out>
void put_text(Out& out, std::string_view text) {
  // Declared outside the if so that `text` can keep viewing the cut copy until the function ends.
  std::string cut;
  if (text.size() > talo::kMaxShownValueBytes) {
    cut = talo::cut_text(text, talo::kMaxShownValueBytes);
    text = cut;
  }
  if (talo::has_controls(text)) {
    put(out, talo::escape_controls(text));
  } else {
    put(out, text);
  }
}

template <class Out>
void put_digits(Out& out, long long value, int width) {
  // Digits are gathered lowest first, padded with zeros to `width`, given their sign and reversed.
  // For example, 7 at width 2 gives "07" and -5 at width 4 gives "-0005". Negating in unsigned
  // arithmetic keeps the smallest long long from overflowing.
  char digits[24];
  int n = 0;
  bool negative = value < 0;
  unsigned long long v = negative ? 0ULL - static_cast<unsigned long long>(value)
                                  : static_cast<unsigned long long>(value);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n < width && n < static_cast<int>(sizeof digits)) digits[n++] = '0';
  if (negative) digits[n++] = '-';
  std::reverse(digits, digits + n);
  put(out, std::string_view(digits, static_cast<std::size_t>(n)));
}

template <class Out>
void put_date(Out& out, std::chrono::year_month_day date) {
  put_digits(out, static_cast<int>(date.year()), 4);
  put(out, "-");
  put_digits(out, static_cast<unsigned>(date.month()), 2);
  put(out, "-");
  put_digits(out, static_cast<unsigned>(date.day()), 2);
}

// INFO and WARN carry a leading space so that every level takes five characters.
std::string_view level_text(Level level) {
  static constexpr std::array<std::string_view, 5> kTexts = {"TRACE", "DEBUG", " INFO", " WARN",
                                                             "ERROR"};
  auto i = static_cast<std::size_t>(level);
  return i < kTexts.size() ? kTexts[i] : "  ???";
}

template <class Out>
void put_log_line(Out& out, time_point stamp, Level level, std::string_view message,
                  std::span<const talo::log::Field> fields) {
  using namespace std::chrono;
  // Flooring keeps the time within the day non-negative, even before the epoch. For example,
  // 2026-03-01 05:07:09.000042 UTC at info starts the line "2026-03-01T05:07:09.000042Z  INFO ".
  auto micros = floor<microseconds>(stamp);
  auto day = floor<days>(micros);
  hh_mm_ss<microseconds> time(micros - day);
  put_date(out, year_month_day(day));
  put(out, "T");
  put_digits(out, time.hours().count(), 2);
  put(out, ":");
  put_digits(out, time.minutes().count(), 2);
  put(out, ":");
  put_digits(out, time.seconds().count(), 2);
  put(out, ".");
  put_digits(out, time.subseconds().count(), 6);
  put(out, "Z ");
  put(out, level_text(level));
  put(out, " ");
  put_text(out, message);
  for (const auto& f : fields) {
    put(out, " ");
    // Field names are written unchanged; only the values are cut and escaped.
    put(out, f.name);
    put(out, "=");
    put_text(out, f.value);
  }
  put(out, "\n");
}

}  // namespace

std::string format_log_line(time_point stamp, Level level, std::string_view message,
                            std::span<const talo::log::Field> fields) {
  std::string out;
  put_log_line(out, stamp, level, message, fields);
  return out;
}

void append_log_line(fmt::memory_buffer& out, time_point stamp, Level level,
                     std::string_view message, std::span<const talo::log::Field> fields) {
  put_log_line(out, stamp, level, message, fields);
}

void append_utc_date(std::string& out, time_point t) {
  put_date(out, std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(t)));
}

}  // namespace talo_updater
