#include "common/json_events.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>

namespace talo {
namespace {

// Reads the text byte by byte, recording how far the parser has read: the parser's events
// carry no position of their own.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  CountingIterator() = default;
  CountingIterator(const char* at, const char** reached) : at_(at), reached_(reached) {}

  char operator*() const {
    *reached_ = at_ + 1;
    return *at_;
  }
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
  const char** reached_ = nullptr;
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

  SaxAdapter(JsonEvents& events, std::string_view text, const char* const* reached)
      : events_(events), text_(text), reached_(reached) {}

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
    std::size_t consumed = static_cast<std::size_t>(*reached_ - text_.data());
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
  const char* const* reached_;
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
  const char* reached = text.data();
  SaxAdapter adapter(events, text, &reached);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(CountingIterator(text.data(), &reached),
                                   CountingIterator(text.data() + text.size(), &reached), &adapter,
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
