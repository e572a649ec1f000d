// The configuration file of talo-updater: the agent's `agent.toml`, read once per process into
// the read-only record `UpdaterConfig`, and the paths derived from the executable's location.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace talo_updater {

namespace detail {
struct TomlValueAccess;
}  // namespace detail

// A TOML value kept as read (tables, arrays and date-times included). Copies are deep.
class TomlValue {
 public:
  TomlValue(const TomlValue& other);
  TomlValue(TomlValue&& other) noexcept;
  TomlValue& operator=(const TomlValue& other);
  TomlValue& operator=(TomlValue&& other) noexcept;
  ~TomlValue();

  // Returns the TOML type: "string", "integer", "float", "boolean", "date", "time",
  // "date-time", "array" or "table" ("" for a moved-from value).
  std::string_view type_name() const;

  // Compares the values deeply.
  friend bool operator==(const TomlValue& a, const TomlValue& b);

 private:
  struct Impl;
  explicit TomlValue(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend struct detail::TomlValueAccess;
};

// The table `agent`.
struct AgentMinimal {
  std::string agent_id;
  std::filesystem::path log_dir = "C:\\Talo\\logs";
  std::filesystem::path data_dir = "C:\\Talo\\data";
  // Every other key of the table, ordered by key; nothing reads them.
  std::map<std::string, TomlValue> other_keys;

  friend bool operator==(const AgentMinimal&, const AgentMinimal&) = default;
};

// Returns "http://<manifest host>:8080/manifest.json", the host being fixed at build time.
std::string default_manifest_url();

// The table `update`.
struct UpdateSection {
  std::string releases_repo = "drumet/talo-zyr-releases";
  std::string manifest_url = default_manifest_url();
  bool auto_check_enabled = true;
  std::uint64_t check_interval_hours = 1;
  // Read and kept; the updater obeys `UpdaterSection::auto_apply` instead.
  bool auto_apply = false;

  friend bool operator==(const UpdateSection&, const UpdateSection&) = default;
};

// The table `updater`.
struct UpdaterSection {
  bool watchdog_enabled = true;
  std::uint64_t health_check_interval_secs = 30;
  std::uint64_t tunnel_down_restart_secs = 300;
  std::uint32_t max_restart_attempts = 5;
  std::uint64_t restart_base_delay_secs = 10;
  std::uint64_t restart_max_delay_secs = 300;
  bool self_update_enabled = true;
  bool auto_apply = true;

  friend bool operator==(const UpdaterSection&, const UpdaterSection&) = default;
};

// The whole configuration; built once by `load_config`, read-only afterwards.
struct UpdaterConfig {
  AgentMinimal agent;
  UpdateSection update;
  UpdaterSection updater;
  // Every other top-level key, ordered by key; nothing reads them.
  std::map<std::string, TomlValue> other_keys;

  friend bool operator==(const UpdaterConfig&, const UpdaterConfig&) = default;
};

// Returns an `UpdateSection` with every key at its default.
UpdateSection default_update_section();

// Returns the directory of the executable at `exe`: its path without the last component, or
// "." when there is no path or the path has no parent.
std::filesystem::path executable_dir(const std::optional<std::filesystem::path>& exe);
// Returns the directory of the running executable ("." when the system gives no path).
std::filesystem::path executable_dir();

// Returns `<dir>\config\agent.toml` for the executable's directory when present, else the
// same under its parent when present, else the first one; never fails.
std::filesystem::path default_config_path(const std::optional<std::filesystem::path>& exe);
std::filesystem::path default_config_path();

// Returns the installation directory: the executable's directory, or its parent when the
// directory's last component is exactly `bin`; never fails.
std::filesystem::path resolve_install_dir(const std::optional<std::filesystem::path>& exe);
std::filesystem::path resolve_install_dir();

// Reads and parses the configuration file at `path`. Fails with "Failed to read {:?}" over the
// system's error (or "stream did not contain valid UTF-8"), or with "Failed to parse {:?}"
// over the TOML reader's message (position, offending line, marker and reason). Blocking.
[[nodiscard]] talo::Result<UpdaterConfig> load_config(const std::filesystem::path& path);

namespace detail {

// Parses `text` (UTF-8, with an optional byte-order mark) as a TOML 1.0 document and returns
// its root table; the error is the TOML reader's message.
[[nodiscard]] talo::Result<TomlValue> parse_toml(std::string_view text);

// Parses `text` and reads it into an `UpdaterConfig`; the error is the TOML reader's message.
[[nodiscard]] talo::Result<UpdaterConfig> parse_config(std::string_view text);

}  // namespace detail

}  // namespace talo_updater
