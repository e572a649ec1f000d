// The parsing layer of the JSON readers: checks that a text is exactly one JSON value
// (surrounded by nothing but JSON white space) and delivers its values as events, in document
// order, to a reader that builds what it needs from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "common/json/record_messages.hpp"

namespace talo {

// Why a reader of events refused what it was given: the reason and, when a field's value was
// refused, the field's name.
struct JsonRefusal {
  std::string reason;
  std::string field;
};

// The outcome of one event: go on, or stop the parse with a refusal.
using JsonStep = std::expected<void, JsonRefusal>;

// Receives the events of one document. A container arrives as its start event, its contents
// and its end event; an object member as its key followed by its value. A scalar arrives with
// one of the kinds Null to String; a number with a fraction or an exponent, or one beyond the
// 64-bit integers, as Float with its literal text. Events end at the first refusal.
class JsonEvents {
 public:
  // Returns whether the value that starts next is dropped whatever it is. A number there is
  // then checked against the JSON grammar only and never converted, so that one of any size
  // (400 digits, an exponent beyond the floating-point range) is skipped like any other
  // value, a small number arriving in its place.
  virtual bool skips_next_value() const { return false; }
  virtual JsonStep scalar(FoundValue value) = 0;
  virtual JsonStep start_object() = 0;
  virtual JsonStep key(std::string name) = 0;
  virtual JsonStep end_object() = 0;
  virtual JsonStep start_array() = 0;
  virtual JsonStep end_array() = 0;

 protected:
  ~JsonEvents() = default;
};

// How a failure's message is completed: `position` adds " at line L column C" to a refusal;
// `field` adds " (field `name`)" to a refusal of a field's value and no position.
enum class JsonErrorForm { position, field };

// Why a text was not read.
struct JsonFailure {
  enum class Kind {
    // Not one JSON value followed by white space only; the reason names its place itself.
    syntax,
    // The events refused the document.
    refused,
  };
  Kind kind = Kind::syntax;
  std::string reason;
  std::string field;  // of a refusal: the field whose value was refused, or empty
  // Of a refusal: where the parser stood, 1-based line and the count of bytes read on it
  // (the column of the last byte read).
  std::size_t line = 0;
  std::size_t column = 0;

  // Returns the reason completed in the form asked for.
  std::string message(JsonErrorForm form) const;
};

// Parses `text` as one JSON value (RFC 8259, UTF-8, no byte-order mark, nothing but blanks,
// tabs, line feeds and carriage returns after it) and delivers its events to `events`. Fails
// with a syntax failure at the first fault of the text, or with the first refusal of `events`;
// nothing is thrown. Nesting depth is bounded by memory only (the parser keeps no recursion).
[[nodiscard]] std::expected<void, JsonFailure> parse_json(std::span<const std::uint8_t> text,
                                                          JsonEvents& events);
[[nodiscard]] std::expected<void, JsonFailure> parse_json(std::string_view text,
                                                          JsonEvents& events);

}  // namespace talo
