// Keys that a TOML document defines twice: telling toml++'s report of one from its other
// errors, and naming the key and its table, which toml++ does not report.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talo_updater::detail {

// A key that the document defines twice: the key and the dotted path of its table (empty for
// the document root).
struct DuplicateKey {
  std::string key;
  std::vector<std::string> table;
};

// Returns whether `description`, the text of a toml++ parse error, reports a key or a table
// defined twice (a redefinition, or an insertion into a closed inline table). toml++ tells its
// errors apart by their wording alone, so this is the one place that depends on that wording.
bool is_redefinition_error(std::string_view description);

// Returns which key is defined twice when toml++ reported a redefinition at byte offset `at`
// of `text`; nothing when the statement there is not recognised.
std::optional<DuplicateKey> find_duplicate_key(std::string_view text, std::size_t at);

}  // namespace talo_updater::detail
