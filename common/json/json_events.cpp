#include "common/json/json_events.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>

namespace talo {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_number_char(char c) {
  return is_digit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Returns the length of the JSON number that starts `text` (RFC 8259: an optional minus, an
// integer part without leading zeros, an optional fraction and an optional exponent) when it
// is the whole run of number characters there; 0 otherwise, so that the parser reports the
// fault itself.
std::size_t number_length(std::string_view text) {
  std::size_t run = 0;
  while (run < text.size() && is_number_char(text[run])) ++run;
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < run && is_digit(text[i])) ++i;
    return i > start;
  };
  if (i < run && text[i] == '-') ++i;
  if (i < run && text[i] == '0') {
    ++i;
  } else if (!digits()) {
    return 0;
  }
  if (i < run && text[i] == '.') {
    ++i;
    if (!digits()) return 0;
  }
  if (i < run && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < run && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digits()) return 0;
  }
  return i == run ? run : 0;
}

// Returns byte `i` of a small number `length` bytes long ("0", "10", "0.0", "0.00", ...).
char small_number_byte(std::size_t i, std::size_t length) {
  if (length == 2) return i == 0 ? '1' : '0';
  return i == 1 ? '.' : '0';
}

// What the parser has read of the text, shared by the copies of the iterator that feed it
// (the parser's events carry no position of their own). A number that the events skip is
// served as a small number of the same length, so that the parser never converts it and
// every position, also of a fault, stays that of the text.
class Reading {
 public:
  Reading(std::string_view text, const JsonEvents& events)
      : text_(text), reached_(text.data()), events_(events) {}

  // Returns the byte at `at` as the parser is to see it; `at` is the next byte to be read.
  char serve(const char* at) {
    reached_ = at + 1;
    const char c = *at;
    if (at < number_end_) {
      if (!skipped_number_) return c;
      return small_number_byte(static_cast<std::size_t>(at - number_start_),
                               static_cast<std::size_t>(number_end_ - number_start_));
    }
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
      return c;
    }
    if (c == '"') {
      in_string_ = true;
    } else if ((c == '-' || is_digit(c)) && (at == text_.data() || !is_number_char(at[-1]))) {
      // A number starts here, unless the byte before ends a token that the parser is still
      // reading (that text is no JSON, and the parser reports it from the bytes as they are).
      const std::size_t length =
          number_length(text_.substr(static_cast<std::size_t>(at - text_.data())));
      if (length != 0) {
        number_start_ = at;
        number_end_ = at + length;
        skipped_number_ = events_.skips_next_value();
        if (skipped_number_) return small_number_byte(0, length);
      }
    }
    return c;
  }

  // Returns one past the last byte read.
  const char* reached() const { return reached_; }

 private:
  std::string_view text_;
  const char* reached_;
  const JsonEvents& events_;
  bool in_string_ = false;
  bool escaped_ = false;
  const char* number_start_ = nullptr;  // the number being read
  const char* number_end_ = nullptr;
  bool skipped_number_ = false;
};

// Reads the text byte by byte through the shared Reading.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  CountingIterator() = default;
  CountingIterator(const char* at, Reading* reading) : at_(at), reading_(reading) {}

  char operator*() const { return reading_->serve(at_); }
  CountingIterator& operator++() {
    ++at_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++at_;
    return before;
  }
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) {
    return a.at_ == b.at_;
  }

 private:
  const char* at_ = nullptr;
  Reading* reading_ = nullptr;
};

struct Place {
  std::size_t line = 1;
  std::size_t column = 0;
};

// Returns the line of the byte before `consumed` and the count of bytes read on it.
Place place_of(std::string_view text, std::size_t consumed) {
  Place place;
  for (std::size_t i = 0; i < consumed; ++i) {
    if (text[i] == '\n') {
      ++place.line;
      place.column = 0;
    } else {
      ++place.column;
    }
  }
  return place;
}

JsonFailure syntax_failure(std::string reason) {
  return JsonFailure{.kind = JsonFailure::Kind::syntax, .reason = std::move(reason)};
}

// Turns the parser's callbacks into events and keeps the first failure.
class SaxAdapter {
 public:
  using json = nlohmann::json;

  SaxAdapter(JsonEvents& events, std::string_view text, const Reading& reading)
      : events_(events), text_(text), reading_(reading) {}

  bool null() { return deliver(events_.scalar(FoundValue::null()), false); }
  bool boolean(bool b) { return deliver(events_.scalar(FoundValue::of_bool(b)), false); }
  bool number_integer(json::number_integer_t n) {
    // Only negative numbers and "-0" arrive here.
    FoundValue v =
        n < 0 ? FoundValue::of_negative(n) : FoundValue::of_unsigned(static_cast<std::uint64_t>(n));
    return deliver(events_.scalar(std::move(v)), true);
  }
  bool number_unsigned(json::number_unsigned_t n) {
    return deliver(events_.scalar(FoundValue::of_unsigned(n)), true);
  }
  bool number_float(json::number_float_t, const json::string_t& literal) {
    return deliver(events_.scalar(FoundValue::of_float(literal)), true);
  }
  bool string(json::string_t& s) {
    return deliver(events_.scalar(FoundValue::of_string(std::move(s))), false);
  }
  bool binary(json::binary_t&) { return deliver(events_.scalar(FoundValue::null()), false); }
  bool start_object(std::size_t) { return deliver(events_.start_object(), false); }
  bool key(json::string_t& name) { return deliver(events_.key(std::move(name)), false); }
  bool end_object() { return deliver(events_.end_object(), false); }
  bool start_array(std::size_t) { return deliver(events_.start_array(), false); }
  bool end_array() { return deliver(events_.end_array(), false); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // Drop the library's "[json.exception.parse_error.N] " prefix, and the text of the
    // offending token, which can be as long as the document.
    std::string_view what = ex.what();
    if (auto end = what.find("] "); what.starts_with('[') && end != std::string_view::npos) {
      what.remove_prefix(end + 2);
    }
    if (auto token = what.find("; last read: "); token != std::string_view::npos) {
      what = what.substr(0, token);
    }
    failure_ = syntax_failure(std::string(what));
    return false;
  }

  std::optional<JsonFailure>& failure() { return failure_; }

 private:
  bool deliver(JsonStep step, bool number) {
    if (step) return true;
    std::size_t consumed = static_cast<std::size_t>(reading_.reached() - text_.data());
    // The parser has read one byte past a number unless the number ends the text; a number
    // always ends in a digit.
    if (number && consumed > 0 && (text_[consumed - 1] < '0' || text_[consumed - 1] > '9')) {
      --consumed;
    }
    const Place place = place_of(text_, consumed);
    failure_ = JsonFailure{.kind = JsonFailure::Kind::refused,
                           .reason = std::move(step.error().reason),
                           .field = std::move(step.error().field),
                           .line = place.line,
                           .column = place.column};
    return false;
  }

  JsonEvents& events_;
  std::string_view text_;
  const Reading& reading_;
  std::optional<JsonFailure> failure_;
};

}  // namespace

std::string JsonFailure::message(JsonErrorForm form) const {
  if (kind == Kind::syntax) return reason;
  if (form == JsonErrorForm::field) {
    return field.empty() ? reason : fmt::format("{} (field `{}`)", reason, field);
  }
  return fmt::format("{} at line {} column {}", reason, line, column);
}

std::expected<void, JsonFailure> parse_json(std::string_view text, JsonEvents& events) {
  // The parser would skip a byte-order mark and take a NUL byte for the end of the input;
  // neither is JSON.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(syntax_failure("expected value at line 1 column 1"));
  }
  Reading reading(text, events);
  SaxAdapter adapter(events, text, reading);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(CountingIterator(text.data(), &reading),
                                   CountingIterator(text.data() + text.size(), &reading), &adapter,
                                   nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return std::unexpected(syntax_failure(e.what()));
  }
  if (!ok) {
    if (adapter.failure()) return std::unexpected(std::move(*adapter.failure()));
    return std::unexpected(syntax_failure("invalid JSON"));
  }
  // A complete value followed by a NUL byte: the parser stopped at that byte.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    const Place place = place_of(text, nul + 1);
    return std::unexpected(syntax_failure(
        fmt::format("trailing characters at line {} column {}", place.line, place.column)));
  }
  return {};
}

std::expected<void, JsonFailure> parse_json(std::span<const std::uint8_t> text,
                                            JsonEvents& events) {
  return parse_json(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()),
                    events);
}

}  // namespace talo
