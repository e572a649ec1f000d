// The wording of the typed-record readers (JSON and TOML): how a value that was met is named,
// and the texts of the errors that refuse it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace talo {

// A value that a typed reader met, as far as its messages need it. Containers are known by
// their kind only.
struct FoundValue {
  enum class Kind { Null, Boolean, Unsigned, Negative, Float, String, Sequence, Map };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t negative_value = 0;
  // A string's value, or a floating point number as the messages show it.
  std::string text;

  static FoundValue null() { return {}; }
  static FoundValue of_bool(bool b) { return {.kind = Kind::Boolean, .boolean = b}; }
  static FoundValue of_unsigned(std::uint64_t n) {
    return {.kind = Kind::Unsigned, .unsigned_value = n};
  }
  static FoundValue of_negative(std::int64_t n) {
    return {.kind = Kind::Negative, .negative_value = n};
  }
  static FoundValue of_float(std::string shown) {
    return {.kind = Kind::Float, .text = std::move(shown)};
  }
  static FoundValue of_string(std::string s) {
    return {.kind = Kind::String, .text = std::move(s)};
  }
  static FoundValue sequence() { return {.kind = Kind::Sequence}; }
  static FoundValue map() { return {.kind = Kind::Map}; }
};

// Returns how `value` is named in the messages: "null", "boolean `true`", "integer `5`",
// "floating point `30.0`", "string \"x\"" (quoted with escapes), "sequence" or "map".
std::string found_text(const FoundValue& value);

// Returns "invalid type: {found}, expected {expected}".
std::string invalid_type_message(const FoundValue& value, std::string_view expected);
// Returns "invalid value: {found}, expected {expected}".
std::string invalid_value_message(const FoundValue& value, std::string_view expected);
// Returns "invalid length {length}, expected {expected}".
std::string invalid_length_message(std::size_t length, std::string_view expected);
// Returns "missing field `{field}`".
std::string missing_field_message(std::string_view field);
// Returns "duplicate field `{field}`".
std::string duplicate_field_message(std::string_view field);
// Returns "unknown variant \"{tag}\", expected `a`", "... `a` or `b`" or "... one of `a`, `b`,
// `c`" (the tag quoted with escapes); "..., there are no variants" for none.
std::string unknown_variant_message(std::string_view tag, std::span<const std::string> variants);

}  // namespace talo
