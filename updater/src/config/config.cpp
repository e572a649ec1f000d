#include "updater/src/config/config.hpp"

#include <cstdint>
#include <span>
#include <system_error>

#include "common/files/path_text.hpp"
#include "common/files/read_only_file.hpp"
#include "common/system/process.hpp"
#include "common/text/utf8.hpp"

namespace talo_updater {

namespace fs = std::filesystem;

std::string default_manifest_url() { return "http://" TALO_MANIFEST_HOST ":8080/manifest.json"; }

UpdateSection default_update_section() { return UpdateSection{}; }

namespace {

// Returns the parent of `path`, or nothing when it has none (a bare root, or empty). The parent
// of a single relative component is ".".
std::optional<fs::path> parent_of(const fs::path& path) {
  if (!path.has_relative_path()) return std::nullopt;
  fs::path parent = path.parent_path();
  if (parent.empty()) return fs::path(".");
  return parent;
}

// Returns whether the file system reports the attributes of `path`, following links.
bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) && !ec;
}

fs::path config_file_in(const fs::path& dir) { return dir / "config" / "agent.toml"; }

// Returns the whole file as UTF-8 text; fails with the system's error, or when the bytes are
// not UTF-8.
talo::Result<std::string> read_utf8_file(const fs::path& path) {
  auto file = talo::ReadOnlyFile::open(path);
  if (!file) return talo::fail(std::move(file.error()));
  std::string data(static_cast<std::size_t>(file->size()), '\0');
  auto read =
      file->read_at(0, std::span(reinterpret_cast<std::uint8_t*>(data.data()), data.size()));
  if (!read) return talo::fail(std::move(read.error()));
  data.resize(*read);
  if (!talo::is_valid_utf8(data)) return talo::fail("stream did not contain valid UTF-8");
  return data;
}

}  // namespace

fs::path executable_dir(const std::optional<fs::path>& exe) {
  if (!exe) return ".";
  return parent_of(*exe).value_or(".");
}

fs::path executable_dir() { return executable_dir(talo::current_executable_path()); }

fs::path default_config_path(const std::optional<fs::path>& exe) {
  const fs::path dir = executable_dir(exe);
  fs::path first = config_file_in(dir);
  if (present(first)) return first;
  if (auto parent = parent_of(dir)) {
    fs::path second = config_file_in(*parent);
    if (present(second)) return second;
  }
  return first;
}

fs::path default_config_path() { return default_config_path(talo::current_executable_path()); }

fs::path resolve_install_dir(const std::optional<fs::path>& exe) {
  fs::path dir = executable_dir(exe);
  if (dir.filename().native() == talo::native_from_utf8("bin")) {
    if (auto parent = parent_of(dir)) return *parent;
  }
  return dir;
}

fs::path resolve_install_dir() { return resolve_install_dir(talo::current_executable_path()); }

talo::Result<UpdaterConfig> load_config(const fs::path& path) {
  const std::string shown = talo::quoted_path(path);
  auto text = read_utf8_file(path);
  if (!text) return talo::fail(std::move(text.error()).context("Failed to read " + shown));
  auto config = detail::parse_config(*text);
  if (!config) return talo::fail(std::move(config.error()).context("Failed to parse " + shown));
  return config;
}

}  // namespace talo_updater
