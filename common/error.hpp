// Error values: a message with a chain of causes, outermost first.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace talo {

namespace detail {
// One object per enumeration of error kinds: its address tells the enumerations apart.
template <class Kind>
inline constexpr char kErrorKindTag = 0;
}  // namespace detail

// An error with its chain of context texts. The first entry is the outermost message,
// the last one the root cause. It may carry the operating system's code and one kind (see
// with_kind). Cheap to move; never empty.
class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // An operating-system error: "<text> (os error <code>)", keeping the code.
  static Error os(std::uint32_t code, std::string_view text);

  // Returns this error with `context` placed in front as the new outermost message.
  [[nodiscard]] Error context(std::string context) &&;
  [[nodiscard]] Error context(std::string context) const&;

  // Returns the outermost message alone (the `{}` rendering).
  const std::string& message() const { return chain_.front(); }
  // Returns every message, outermost first.
  std::span<const std::string> chain() const { return chain_; }
  // Returns the causes below the outermost message, outermost first.
  std::span<const std::string> causes() const { return std::span(chain_).subspan(1); }
  // Returns the operating-system error code of the root cause, when it is one.
  std::optional<std::uint32_t> os_code() const { return os_code_; }

  // Returns this error marked with `kind`, a value of an enumeration that the module which
  // made the error declares, so that callers decide by what failed, never by its words.
  // context() keeps the mark; a later mark replaces it.
  template <class Kind>
  requires std::is_enum_v<Kind>
  [[nodiscard]] Error with_kind(Kind kind) && {
    kind_type_ = &detail::kErrorKindTag<Kind>;
    kind_value_ = static_cast<std::int64_t>(kind);
    return std::move(*this);
  }
  // Returns the mark of the enumeration `Kind`, or nothing when the error carries none of it.
  template <class Kind>
  requires std::is_enum_v<Kind> std::optional<Kind> kind()
  const {
    if (kind_type_ != &detail::kErrorKindTag<Kind>) return std::nullopt;
    return static_cast<Kind>(kind_value_);
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::vector<std::string> chain_;
  std::optional<std::uint32_t> os_code_;
  const char* kind_type_ = nullptr;  // the kind's enumeration; none when null
  std::int64_t kind_value_ = 0;
};

template <class T = void>
using Result = std::expected<T, Error>;

// Returns the failure of a Result: a new error, or one that is passed up, with or without a
// context (`return fail(std::move(r.error()).context("Failed to ..."));`).
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// Returns the operating-system error `code`: "<its message> (os error <value>)", keeping the
// value as the error's code.
Error os_error(const std::error_code& code);

// Returns the whole chain joined by ": " (the `{:#}` rendering).
std::string format_chain(const Error& error);

// Returns the report that `main` writes for an error: "Error: <message>", and when there are
// causes an empty line, "Caused by:" and one line per cause (numbered from 0 when there are
// two or more), ending with a newline.
std::string format_report(const Error& error);

// Returns `text` as a quoted literal (the `{:?}` rendering): double quotes around it; the
// double quote, the backslash, line feed, carriage return, tab and NUL escaped as \", \\, \n,
// \r, \t and \0; every other character that is not printable (see is_printable), and a
// grapheme-extending one at the very start, written as \u{...} with its lower-case hexadecimal
// code point (U+00AD reads \u{ad}); each byte that is not part of valid UTF-8 written as \xNN
// with upper-case digits. Everything else stays as it is.
std::string quoted(std::string_view text);

// Returns the quoted rendering of WTF-8 `text` (see utf8.hpp), as `quoted` does, with each
// unpaired surrogate written as an escape such as \u{d800}.
std::string quoted_wtf8(std::string_view text);

}  // namespace talo

// `{}` writes the outermost message, `{:#}` the whole chain joined by ": ".
template <>
struct fmt::formatter<talo::Error> {
  bool alternate = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      alternate = true;
      ++it;
    }
    if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format for talo::Error");
    return it;
  }
  auto format(const talo::Error& e, fmt::format_context& ctx) const {
    if (alternate) return fmt::format_to(ctx.out(), "{}", talo::format_chain(e));
    return fmt::format_to(ctx.out(), "{}", e.message());
  }
};
