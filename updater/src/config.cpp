/*
 * Finds talo-updater's configuration file and installation directory from the executable's path,
 * and loads the file. The bytes are read whole, must be UTF-8, and go to `detail::parse_config`;
 * either failure is wrapped with the quoted path. Each locating function has a form that takes the
 * path and one that asks the system for it.
 */
#include "updater/src/config.hpp"

#include <cerrno>
#include <fstream>
#include <system_error>

#include "common/path_text.hpp"
#include "common/process.hpp"
#include "common/utf8.hpp"

namespace talo_updater {

namespace fs = std::filesystem;

std::string default_manifest_url() { return "http://" TALO_MANIFEST_HOST ":8080/manifest.json"; }

UpdateSection default_update_section() { return UpdateSection{}; }

namespace {

// Returns the parent of `path`, or nothing when it has none (a bare root, or empty). The parent
// of a single relative component is ".".
std::optional<fs::path> parent_of(const fs::path& path) {
  // A root such as `/` or an empty path has no relative part. A lone name such as `talo-updater`
  // has an empty parent, and so does `.`.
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

talo::Error os_error(const std::error_code& ec) {
  std::string text = ec.message();
  // Trailing line breaks and spaces are cut so the system's message can sit inside a longer line.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return talo::Error::os(static_cast<std::uint32_t>(ec.value()), text);
}

talo::Error last_errno_error() {
  const int code = errno;
  return os_error(std::error_code(code != 0 ? code : EIO, std::generic_category()));
}

// Returns the whole file as UTF-8 text; fails with the system's error, or when the bytes are
// not UTF-8.
talo::Result<std::string> read_utf8_file(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec) return talo::fail(os_error(ec));
  if (fs::is_directory(status)) {
    return talo::fail(os_error(std::make_error_code(std::errc::is_a_directory)));
  }
  // Cleared so an earlier call's errno is not blamed on this open; a failure that leaves it at 0
  // reports EIO instead.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return talo::fail(last_errno_error());
  std::string data;
  std::string chunk(64 * 1024, '\0');
  // The last read is short and sets failbit, yet `gcount` still holds its bytes, so they are
  // appended. The loop ends on a read of zero, and only badbit then counts as an error.
  while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
    data.append(chunk.data(), static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) return talo::fail(last_errno_error());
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
  // For `/opt/talo/bin/talo-updater` this tries `/opt/talo/bin/config/agent.toml`, then
  // `/opt/talo/config/agent.toml`; when the directory is `.`, both candidates are the same path.
  if (auto parent = parent_of(dir)) {
    fs::path second = config_file_in(*parent);
    if (present(second)) return second;
  }
  return first;
}

fs::path default_config_path() { return default_config_path(talo::current_executable_path()); }

fs::path resolve_install_dir(const std::optional<fs::path>& exe) {
  fs::path dir = executable_dir(exe);
  // Compared exactly, so `/opt/talo/bin` gives `/opt/talo`, while a directory named `Bin` stays as
  // it is.
  if (dir.filename().u8string() == u8"bin") {
    if (auto parent = parent_of(dir)) return *parent;
  }
  return dir;
}

fs::path resolve_install_dir() { return resolve_install_dir(talo::current_executable_path()); }

talo::Result<UpdaterConfig> load_config(const fs::path& path) {
  const std::string shown = talo::quoted(talo::path_to_utf8(path));
  auto text = read_utf8_file(path);
  if (!text) return talo::fail(std::move(text.error()).context("Failed to read " + shown));
  auto config = detail::parse_config(*text);
  if (!config) return talo::fail(std::move(config.error()).context("Failed to parse " + shown));
  return config;
}

}  // namespace talo_updater
