// Internals of the configuration reader that need toml++; included by the config sources and
// their tests only (config.hpp stays free of toml++).
#pragma once

#include <toml++/toml.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updater/src/config/config.hpp"
#include "updater/src/config/config_duplicates.hpp"

namespace talo_updater {

struct TomlValue::Impl {
  // Holds exactly one element: the value.
  toml::array holder;
};

namespace detail {

struct TomlValueAccess {
  // Returns a deep copy of `node`.
  static TomlValue make(const toml::node& node);
  // Returns the held node; null for a moved-from value.
  static const toml::node* node(const TomlValue& value);
};

// A failure of the TOML reader: the reason, the offending text (an empty region when the
// position is unknown) and the dotted key path when known.
struct TomlFailure {
  std::string reason;
  toml::source_region where;
  std::vector<std::string> keys;
};

// Returns the TOML reader's message for `failure` in `text` (the document without its
// byte-order mark): heading with line and column, the offending line, a marker line and the
// reason; or, without a position, the reason followed by " in `<keys>`".
std::string render_toml_failure(std::string_view text, const TomlFailure& failure);

// Returns the byte offset in `text` of a position (1-based line, column in code points), or
// nothing when the line does not exist. A column past the end of its line gives the line end.
std::optional<std::size_t> offset_of(std::string_view text, toml::source_position position);

// Returns "duplicate key `k` in table `t`" or "duplicate key `k` in document root".
std::string duplicate_key_reason(const DuplicateKey& duplicate);

}  // namespace detail
}  // namespace talo_updater
