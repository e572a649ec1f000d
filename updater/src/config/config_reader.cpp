// Reading agent.toml into UpdaterConfig: the TOML parse and the typed record with its defaults.

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <utility>

#include "common/files/path_text.hpp"
#include "common/json/record_messages.hpp"
#include "updater/src/config/config_toml.hpp"

namespace talo_updater {

// Takes ownership of an Impl; a null one gives an empty value, the same state a moved-from value
// is left in.
TomlValue::TomlValue(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Copying duplicates the Impl, and so its one-element holder array, so the copy shares no nodes
// with `other`; an empty source gives an empty copy.
TomlValue::TomlValue(const TomlValue& other)
    : impl_(other.impl_ ? std::make_unique<Impl>(*other.impl_) : nullptr) {}
TomlValue::TomlValue(TomlValue&& other) noexcept = default;
TomlValue& TomlValue::operator=(const TomlValue& other) {
  // The self-check makes self-assignment a no-op; otherwise the target gets a fresh duplicate of
  // the source's Impl, or becomes empty when the source is.
  if (this != &other) impl_ = other.impl_ ? std::make_unique<Impl>(*other.impl_) : nullptr;
  return *this;
}
TomlValue& TomlValue::operator=(TomlValue&& other) noexcept = default;
TomlValue::~TomlValue() = default;

// Maps the held node's toml++ type to a short name for messages; an empty value and
// node_type::none both give an empty view.
std::string_view TomlValue::type_name() const {
  const toml::node* node = detail::TomlValueAccess::node(*this);
  if (node == nullptr) return "";
  switch (node->type()) {
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "date-time";
    case toml::node_type::array:
      return "array";
    case toml::node_type::table:
      return "table";
    case toml::node_type::none:
      break;
  }
  return "";
}

bool operator==(const TomlValue& a, const TomlValue& b) {
  // Two empty values are equal, and an empty value never equals a filled one; otherwise the
  // one-element holder arrays are compared with toml++'s array equality.
  if (!a.impl_ || !b.impl_) return !a.impl_ && !b.impl_;
  return a.impl_->holder == b.impl_->holder;
}

namespace detail {

TomlValue TomlValueAccess::make(const toml::node& node) {
  // The node is stored as the single element of a toml::array because the array owns and copies
  // nodes of any type; node() reads element 0 back.
  auto impl = std::make_unique<TomlValue::Impl>();
  impl->holder.push_back(node);
  return TomlValue(std::move(impl));
}

const toml::node* TomlValueAccess::node(const TomlValue& value) {
  // Null for an empty Impl pointer or an empty holder; otherwise element 0, the node make()
  // pushed.
  if (!value.impl_ || value.impl_->holder.empty()) return nullptr;
  return value.impl_->holder.get(0);
}

namespace {

using Keys = std::vector<std::string>;
// Every reader returns either its value or a TomlFailure carrying reason, source region and key
// path.
template <class T>
using Read = std::expected<T, TomlFailure>;

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

std::string_view without_bom(std::string_view text) {
  // Drops at most one leading copy of kUtf8Bom.
  if (text.starts_with(kUtf8Bom)) text.remove_prefix(kUtf8Bom.size());
  return text;
}

Keys with_key(const Keys& keys, std::string_view key) {
  // Returns a new path and leaves `keys` untouched, so sibling keys each get their own path:
  // {"update"} plus "auto_apply" gives {"update", "auto_apply"}.
  Keys out = keys;
  out.emplace_back(key);
  return out;
}

// Returns a float as a plain decimal number, shortest round-trip, with ".0" when whole.
std::string float_text(double value) {
  // Handled before to_chars so these never gain the ".0" suffix appended below.
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::array<char, 512> buffer;
  auto [end, ec] =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  // On a conversion error the range is empty. On success, a whole value such as 3.0 comes back as
  // "3" and becomes "3.0", while 0.25 stays "0.25".
  std::string out(buffer.data(), ec == std::errc() ? end : buffer.data());
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

bool is_date_time(const toml::node& node) {
  return node.is_date() || node.is_time() || node.is_date_time();
}

// Returns a TOML value as the typed readers' messages name it; dates and times count as maps.
talo::FoundValue found_value(const toml::node& node) {
  // The `default` branch covers tables, dates, times, date-times and none.
  switch (node.type()) {
    case toml::node_type::string:
      return talo::FoundValue::of_string(node.as_string()->get());
    case toml::node_type::integer: {
      // Integers are split by sign: -3 goes through of_negative and 7 through of_unsigned, so the
      // message writer never sees a negative value as unsigned.
      const std::int64_t n = node.as_integer()->get();
      return n < 0 ? talo::FoundValue::of_negative(n)
                   : talo::FoundValue::of_unsigned(static_cast<std::uint64_t>(n));
    }
    case toml::node_type::floating_point:
      return talo::FoundValue::of_float(float_text(node.as_floating_point()->get()));
    case toml::node_type::boolean:
      return talo::FoundValue::of_bool(node.as_boolean()->get());
    case toml::node_type::array:
      return talo::FoundValue::sequence();
    default:
      return talo::FoundValue::map();
  }
}

std::unexpected<TomlFailure> invalid_type(const toml::node& node, std::string_view expected,
                                          const Keys& keys) {
  return std::unexpected(
      TomlFailure{talo::invalid_type_message(found_value(node), expected), node.source(), keys});
}

std::unexpected<TomlFailure> invalid_value(const toml::node& node, std::string_view expected,
                                           const Keys& keys) {
  return std::unexpected(
      TomlFailure{talo::invalid_value_message(found_value(node), expected), node.source(), keys});
}

std::unexpected<TomlFailure> missing_field(std::string_view field, const toml::node& table,
                                           const Keys& keys) {
  return std::unexpected(TomlFailure{talo::missing_field_message(field), table.source(), keys});
}

// `expected` is the wording of the message only: callers pass "a string" or "path string".
Read<std::string> read_text(const toml::node& node, std::string_view expected, const Keys& keys) {
  if (const auto* s = node.as_string()) return s->get();
  return invalid_type(node, expected, keys);
}

Read<bool> read_bool(const toml::node& node, const Keys& keys) {
  if (const auto* b = node.as_boolean()) return b->get();
  return invalid_type(node, "a boolean", keys);
}

// Accepts only TOML integers in [0, max]. A float such as 3.0 is an invalid type; with max =
// kU32Max, 4294967296 or -1 is an invalid value.
Read<std::uint64_t> read_unsigned(const toml::node& node, std::uint64_t max,
                                  std::string_view expected, const Keys& keys) {
  const auto* i = node.as_integer();
  if (i == nullptr) return invalid_type(node, expected, keys);
  // The sign is tested before the cast, because -1 cast to uint64_t equals kU64Max and would pass
  // the upper bound when max is kU64Max.
  if (i->get() < 0 || static_cast<std::uint64_t>(i->get()) > max) {
    return invalid_value(node, expected, keys);
  }
  return static_cast<std::uint64_t>(i->get());
}

template <class T, class U>
Read<void> assign(T& target, Read<U> value) {
  if (!value) return std::unexpected(std::move(value.error()));
  target = static_cast<T>(std::move(*value));
  return {};
}

Read<void> assign_path(std::filesystem::path& target, Read<std::string> value) {
  // Same as assign but converts the UTF-8 text to a filesystem path with talo::path_from_utf8.
  if (!value) return std::unexpected(std::move(value.error()));
  target = talo::path_from_utf8(*value);
  return {};
}

// Returns the entries of `table` in the order their keys first appear in the document.
std::vector<std::pair<const toml::key*, const toml::node*>> in_document_order(
    const toml::table& table) {
  // The pointers refer into `table`, so the result is valid only while that table is alive and
  // unchanged.
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  for (const auto& [key, node] : table) entries.emplace_back(&key, &node);
  // Sorting by each key's (line, column) makes readers meet keys as written, so the first failure
  // reported is the first bad key in the text. For example, a key at (3,1) comes before one at
  // (1,5)'s successor only if it appears earlier; (1,5) precedes (3,1). The sort is stable, so
  // keys with equal positions keep the table's iteration order.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const toml::source_position pa = a.first->source().begin, pb = b.first->source().begin;
    return std::pair(pa.line, pa.column) < std::pair(pb.line, pb.column);
  });
  return entries;
}

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// The position of each name is the index read_update_key switches on and also the element position
// used when the section is written as an array; reordering names changes both.
constexpr std::array<std::string_view, 5> kUpdateKeys = {
    "releases_repo", "manifest_url", "auto_check_enabled", "check_interval_hours", "auto_apply"};

// The switch arms must stay in step with kUpdateKeys; index 4 (auto_apply) falls to `default`.
Read<void> read_update_key(std::size_t index, const toml::node& v, UpdateSection& s,
                           const Keys& keys) {
  switch (index) {
    case 0:
      return assign(s.releases_repo, read_text(v, "a string", keys));
    case 1:
      return assign(s.manifest_url, read_text(v, "a string", keys));
    case 2:
      return assign(s.auto_check_enabled, read_bool(v, keys));
    case 3:
      return assign(s.check_interval_hours, read_unsigned(v, kU64Max, "u64", keys));
    default:
      return assign(s.auto_apply, read_bool(v, keys));
  }
}

// Same role as kUpdateKeys for the updater section: 8 names, index 7 (auto_apply) handled by
// `default`.
constexpr std::array<std::string_view, 8> kUpdaterKeys = {
    "watchdog_enabled",         "health_check_interval_secs",
    "tunnel_down_restart_secs", "max_restart_attempts",
    "restart_base_delay_secs",  "restart_max_delay_secs",
    "self_update_enabled",      "auto_apply"};

Read<void> read_updater_key(std::size_t index, const toml::node& v, UpdaterSection& s,
                            const Keys& keys) {
  switch (index) {
    case 0:
      return assign(s.watchdog_enabled, read_bool(v, keys));
    case 1:
      return assign(s.health_check_interval_secs, read_unsigned(v, kU64Max, "u64", keys));
    case 2:
      return assign(s.tunnel_down_restart_secs, read_unsigned(v, kU64Max, "u64", keys));
    case 3:
      // max_restart_attempts is the one count bounded by kU32Max; values above it fail with "u32"
      // as the expected wording.
      return assign(s.max_restart_attempts, read_unsigned(v, kU32Max, "u32", keys));
    case 4:
      return assign(s.restart_base_delay_secs, read_unsigned(v, kU64Max, "u64", keys));
    case 5:
      return assign(s.restart_max_delay_secs, read_unsigned(v, kU64Max, "u64", keys));
    case 6:
      return assign(s.self_update_enabled, read_bool(v, keys));
    default:
      return assign(s.auto_apply, read_bool(v, keys));
  }
}

// Reads the table `update` or `updater`: keyed from a table (unknown keys skipped), by
// position from an array, all defaults from a date-time.
template <class Section, std::size_t N>
Read<Section> read_section(const toml::node& node, const std::array<std::string_view, N>& names,
                           Read<void> (*read_key)(std::size_t, const toml::node&, Section&,
                                                  const Keys&),
                           std::string_view struct_name, const Keys& keys) {
  // Value-initialised, so every key the document does not give keeps the section's default.
  Section section{};
  if (const auto* table = node.as_table()) {
    // Keys not in `names` are skipped without error. Reading stops at the first key that fails,
    // and that key is appended to the section's key path for the message.
    for (const auto& [key, value] : in_document_order(*table)) {
      auto it = std::find(names.begin(), names.end(), key->str());
      if (it == names.end()) continue;
      auto read = read_key(static_cast<std::size_t>(it - names.begin()), *value, section,
                           with_key(keys, key->str()));
      if (!read) return std::unexpected(std::move(read.error()));
    }
    return section;
  }
  if (const auto* array = node.as_array()) {
    // Element i is read as the key names[i]; elements past N are ignored, and missing ones keep
    // their defaults. For example, updater = [false, 30] sets watchdog_enabled = false and
    // health_check_interval_secs = 30.
    for (std::size_t i = 0; i < std::min(array->size(), N); ++i) {
      auto read = read_key(i, *array->get(i), section, with_key(keys, names[i]));
      if (!read) return std::unexpected(std::move(read.error()));
    }
    return section;
  }
  if (is_date_time(node)) return section;
  // Any other node, such as a string or integer, is an invalid type named after struct_name.
  return invalid_type(node, struct_name, keys);
}

Read<AgentMinimal> read_agent(const toml::node& node, const Keys& keys) {
  // A date or time is handled like a table with no keys, so it fails on the required agent_id
  // rather than on its type.
  if (is_date_time(node)) return missing_field("agent_id", node, keys);
  const auto* table = node.as_table();
  if (table == nullptr) return invalid_type(node, "struct AgentMinimal", keys);
  AgentMinimal agent;
  bool have_id = false;
  for (const auto& [key, value] : in_document_order(*table)) {
    const std::string_view name = key->str();
    // A default-constructed Read<void> holds success, so the branch that only stores the key
    // passes the check below.
    Read<void> read;
    if (name == "agent_id") {
      read = assign(agent.agent_id, read_text(*value, "a string", with_key(keys, name)));
      // Only the key's presence is recorded; a failed read returns before this matters.
      have_id = true;
    } else if (name == "log_dir") {
      read = assign_path(agent.log_dir, read_text(*value, "path string", with_key(keys, name)));
    } else if (name == "data_dir") {
      read = assign_path(agent.data_dir, read_text(*value, "path string", with_key(keys, name)));
    } else {
      // Unrecognised keys are kept as copied TomlValues, so they survive alongside the typed
      // fields.
      agent.other_keys.insert_or_assign(std::string(name), TomlValueAccess::make(*value));
    }
    if (!read) return std::unexpected(std::move(read.error()));
  }
  // Without agent_id the failure points at the agent table with key path {"agent"}.
  if (!have_id) return missing_field("agent_id", *table, keys);
  return agent;
}

// Walks the root keys in document order. agent is required; update and updater are optional and
// default to UpdaterConfig's initial values; every other root key is stored in other_keys. Each
// read starts its key path at the root key's name.
Read<UpdaterConfig> read_document(const toml::table& root) {
  UpdaterConfig config;
  bool have_agent = false;
  for (const auto& [key, value] : in_document_order(root)) {
    const std::string_view name = key->str();
    Read<void> read;
    if (name == "agent") {
      read = assign(config.agent, read_agent(*value, {std::string(name)}));
      have_agent = true;
    } else if (name == "update") {
      read = assign(config.update,
                    read_section<UpdateSection>(*value, kUpdateKeys, &read_update_key,
                                                "struct UpdateSection", {std::string(name)}));
    } else if (name == "updater") {
      read = assign(config.updater,
                    read_section<UpdaterSection>(*value, kUpdaterKeys, &read_updater_key,
                                                 "struct UpdaterSection", {std::string(name)}));
    } else {
      config.other_keys.insert_or_assign(std::string(name), TomlValueAccess::make(*value));
    }
    if (!read) return std::unexpected(std::move(read.error()));
  }
  // A missing agent table reports the root's region and an empty key path.
  if (!have_agent) return missing_field("agent", root, {});
  return config;
}

// Parses `text` with toml++; the error is the TOML reader's message.
std::expected<toml::table, std::string> parse_table(std::string_view text) {
  toml::parse_result parsed = toml::parse(text);
  // The parsed root table is moved out of the result, so the caller owns it.
  if (parsed) return std::move(parsed).table();
  const toml::parse_error& error = parsed.error();
  // The offset search, the duplicate scan and the rendering all work on the same prefix-free text,
  // so a position found in one means the same byte in the others.
  const std::string_view shown = without_bom(text);
  TomlFailure failure{std::string(error.description()), error.source(), {}};
  // For a redefinition, the reported position is mapped to a byte offset and the text is rescanned
  // to name the key. If any step yields nothing, toml++'s own description stays as the reason.
  if (is_redefinition_error(error.description())) {
    if (auto at = offset_of(shown, error.source().begin)) {
      if (auto duplicate = find_duplicate_key(shown, *at)) {
        failure.reason = duplicate_key_reason(*duplicate);
      }
    }
  }
  return std::unexpected(render_toml_failure(shown, failure));
}

}  // namespace

talo::Result<TomlValue> parse_toml(std::string_view text) {
  // Parses the whole document and returns it as a single TomlValue holding the root table.
  auto table = parse_table(text);
  if (!table) return talo::fail(std::move(table.error()));
  return TomlValueAccess::make(*table);
}

// Works in two stages: a syntax failure arrives already rendered from parse_table. A typed-read
// failure is rendered here against the same prefix-free text, with a line display when its node
// has a position and with the " in `keys`" form otherwise.
talo::Result<UpdaterConfig> parse_config(std::string_view text) {
  auto table = parse_table(text);
  if (!table) return talo::fail(std::move(table.error()));
  auto config = read_document(*table);
  if (!config) return talo::fail(render_toml_failure(without_bom(text), config.error()));
  return std::move(*config);
}

}  // namespace detail
}  // namespace talo_updater
