/*
 * Builds the error texts of the typed readers: found_text names a met value by its kind and
 * content, and each message function puts that name, a length, a field or a tag into fixed
 * wording. Strings and tags go through quoted, so they appear quoted with escapes.
 */
#include "common/json/record_messages.hpp"

#include <fmt/format.h>

#include "common/error.hpp"

namespace talo {

std::string found_text(const FoundValue& value) {
  switch (value.kind) {
    case FoundValue::Kind::Null:
      return "null";
    case FoundValue::Kind::Boolean:
      return fmt::format("boolean `{}`", value.boolean);
    case FoundValue::Kind::Unsigned:
      return fmt::format("integer `{}`", value.unsigned_value);
    case FoundValue::Kind::Negative:
      return fmt::format("integer `{}`", value.negative_value);
    case FoundValue::Kind::Float:
      // A float is shown by its kept text, never converted, so "30.0" stays "30.0" and a huge
      // exponent prints as written.
      return fmt::format("floating point `{}`", value.text);
    case FoundValue::Kind::String:
      return "string " + quoted(value.text);
    case FoundValue::Kind::Sequence:
      return "sequence";
    case FoundValue::Kind::Map:
      return "map";
  }
  // Reached only by a kind value outside the enumerators, which the switch otherwise covers one by
  // one.
  return "map";
}

std::string invalid_type_message(const FoundValue& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found_text(value), expected);
}

std::string invalid_value_message(const FoundValue& value, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found_text(value), expected);
}

std::string invalid_length_message(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string missing_field_message(std::string_view field) {
  return fmt::format("missing field `{}`", field);
}

std::string duplicate_field_message(std::string_view field) {
  return fmt::format("duplicate field `{}`", field);
}

std::string unknown_variant_message(std::string_view tag, std::span<const std::string> variants) {
  if (variants.empty())
    return fmt::format("unknown variant {}, there are no variants", quoted(tag));
  std::string expected;
  if (variants.size() == 1) {
    expected = fmt::format("`{}`", variants[0]);
  } else if (variants.size() == 2) {
    expected = fmt::format("`{}` or `{}`", variants[0], variants[1]);
  } else {
    // Three tags a, b, c give "one of `a`, `b`, `c`", with a comma before every tag but the first.
    expected = "one of ";
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (i > 0) expected += ", ";
      expected += fmt::format("`{}`", variants[i]);
    }
  }
  return fmt::format("unknown variant {}, expected {}", quoted(tag), expected);
}

}  // namespace talo
