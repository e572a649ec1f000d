#include "update-helper/src/release_download.hpp"

#include <charconv>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "common/digest_companion.hpp"
#include "common/directories.hpp"
#include "common/json_events.hpp"
#include "common/path_text.hpp"
#include "common/sha256.hpp"
#include "common/zip_extract.hpp"

namespace talo_helper {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using talo::Error;
using talo::fail;
using talo::Result;

// The helper's words for extraction: the system's and the reader's errors pass up unchanged.
constexpr talo::ZipExtractTexts kExtractTexts{
    .open_failed = "",
    .invalid_archive = "",
    .unsafe_entry = "invalid Zip archive: Invalid file path",
};

// Builds a JSON value from the events of the shared parser, so that a release record is read
// by the same syntax rules, with the same error texts, as every other JSON document.
class JsonValueBuilder final : public talo::JsonEvents {
 public:
  talo::JsonStep scalar(talo::FoundValue value) override {
    using Kind = talo::FoundValue::Kind;
    switch (value.kind) {
      case Kind::Boolean:
        put(value.boolean);
        break;
      case Kind::Unsigned:
        put(value.unsigned_value);
        break;
      case Kind::Negative:
        put(value.negative_value);
        break;
      case Kind::Float: {
        double d = 0;
        std::from_chars(value.text.data(), value.text.data() + value.text.size(), d);
        put(d);
        break;
      }
      case Kind::String:
        put(std::move(value.text));
        break;
      default:
        put(nullptr);
        break;
    }
    return {};
  }
  talo::JsonStep start_object() override { return open(json::object()); }
  talo::JsonStep key(std::string name) override {
    key_ = std::move(name);
    return {};
  }
  talo::JsonStep end_object() override { return close(); }
  talo::JsonStep start_array() override { return open(json::array()); }
  talo::JsonStep end_array() override { return close(); }

  json take() { return std::move(root_); }

 private:
  // Places `value` in the open container (the member named by the last key, or the next
  // element), or as the document; returns where it now lies.
  json& put(json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return root_;
    }
    json& top = *open_.back();
    if (top.is_object()) {
      json& slot = top[key_];
      slot = std::move(value);
      return slot;
    }
    top.push_back(std::move(value));
    return top.back();
  }
  // Open containers are never moved: only the innermost one gets new members.
  talo::JsonStep open(json container) {
    open_.push_back(&put(std::move(container)));
    return {};
  }
  talo::JsonStep close() {
    open_.pop_back();
    return {};
  }

  json root_;
  std::vector<json*> open_;
  std::string key_;
};

Result<json> parse_release(std::string_view body) {
  JsonValueBuilder builder;
  if (auto parsed = talo::parse_json(body, builder); !parsed) {
    return fail(parsed.error().message(talo::JsonErrorForm::position));
  }
  return builder.take();
}

// Returns the string at `key` of the object `value`; nothing when `value` is not an object or
// the key is absent or holds another type.
std::optional<std::string> string_at(const json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

const json* array_at(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  if (it == value.end() || !it->is_array()) return nullptr;
  return &*it;
}

// Returns the tag without its leading lower-case "v"s.
std::string version_of(std::string_view tag) {
  while (tag.starts_with('v')) tag.remove_prefix(1);
  return std::string(tag);
}

bool is_release_archive(std::string_view name) {
  return name.find("windows") != std::string_view::npos &&
         name.find("x64") != std::string_view::npos && name.ends_with(".zip");
}

// Returns whether `name` may stand as one file name below the work directory: not empty, not
// "." or "..", and without separators, drives or NUL, so that a release record cannot place
// files elsewhere.
bool is_single_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

// Returns whether the client's `error` means that no response arrived (as opposed to a body
// that could not be read, or a file that could not be written).
bool no_response(const Error& error) {
  const std::string& m = error.message();
  return m.starts_with("error sending request for url") ||
         m.starts_with("error following redirect for url") || m.starts_with("invalid URL");
}

// Returns the digest that the companion at `url` gives, or nothing when it cannot be fetched,
// answers with an error status or holds no token (a release without a usable companion).
std::optional<std::string> fetch_companion_digest(talo::BlockingHttpClient& client,
                                                  const std::string& url) {
  auto response = client.get(url);
  if (!response || !response->success()) return std::nullopt;
  return talo::companion_digest(response->body);
}

}  // namespace

Result<fs::path> fetch_and_extract_release(const fs::path& work_dir, const LogLine& log,
                                           const ReleaseDownloadPlatform& platform) {
  log("Downloading latest release from GitHub...");
  auto client = platform.http(
      {.user_agent = HELPER_USER_AGENT, .timeout = std::chrono::seconds(HELPER_HTTP_TIMEOUT_SECS)});
  if (!client) return fail(std::move(client.error()));

  log("Fetching release info from GitHub...");
  auto response = client->get(platform.api_base + std::string(kLatestReleasePath));
  if (!response) {
    const char* context = talo::is_body_read_error(response.error())
                              ? "Failed to parse release JSON"
                              : "Failed to fetch release info";
    return fail(std::move(response.error()).context(context));
  }
  auto release = parse_release(response->body);
  if (!release) return fail(std::move(release.error()).context("Failed to parse release JSON"));

  const std::optional<std::string> tag = string_at(*release, "tag_name");
  if (!tag) return fail("No tag_name in release");
  const std::string version = version_of(*tag);
  log(fmt::format("Latest release: {} ({})", *tag, version));
  if (!is_single_name(version)) {
    return fail(fmt::format("Invalid version {} in release tag", talo::quoted(version)));
  }

  const json* assets = array_at(*release, "assets");
  if (assets == nullptr) return fail("No assets in release");
  const json* chosen = nullptr;
  std::string name;
  for (const json& asset : *assets) {
    auto asset_name = string_at(asset, "name");
    if (asset_name && is_release_archive(*asset_name)) {
      chosen = &asset;
      name = std::move(*asset_name);
      break;
    }
  }
  if (chosen == nullptr) return fail("No windows-x64 ZIP asset found");
  const std::optional<std::string> url = string_at(*chosen, "browser_download_url");
  if (!url) return fail("No download URL");
  if (!is_single_name(name)) {
    return fail(fmt::format("Invalid asset name {}", talo::quoted(name)));
  }
  // The digest companion: the first asset named exactly "<name>.sha256".
  std::optional<std::string> companion_url;
  const std::string companion = talo::digest_companion_name(name);
  for (const json& asset : *assets) {
    if (string_at(asset, "name") == companion) {
      companion_url = string_at(asset, "browser_download_url");
      break;
    }
  }

  log(fmt::format("Downloading {} ...", name));
  const fs::path version_dir = work_dir / talo::path_from_utf8(version);
  if (auto made = talo::create_dirs(version_dir); !made) return fail(std::move(made.error()));
  const fs::path archive = version_dir / talo::path_from_utf8(name);
  auto downloaded =
      client->download(*url, archive,
                       {.max_bytes = kMaxArchiveBytes,
                        .idle_timeout = std::chrono::seconds(HELPER_HTTP_TIMEOUT_SECS)});
  if (!downloaded) {
    if (no_response(downloaded.error())) {
      return fail(std::move(downloaded.error()).context("Failed to download ZIP"));
    }
    return fail(std::move(downloaded.error()));
  }
  log(fmt::format("Downloaded {} bytes", downloaded->bytes));

  const std::optional<std::string> expected =
      companion_url ? fetch_companion_digest(*client, *companion_url) : std::nullopt;
  if (!expected) {
    log("No SHA256 checksum — skipping verification");
  } else {
    auto digest = talo::sha256_file(archive);
    if (!digest) return fail(std::move(digest.error()));
    const std::string actual = talo::to_hex(*digest);
    if (actual != *expected) {
      return fail(fmt::format("SHA256 mismatch: expected {}, got {}", *expected, actual));
    }
    log("SHA256 checksum verified");
  }

  log("Extracting...");
  const fs::path extracted = version_dir / "extracted";
  if (auto made = talo::create_dirs(extracted); !made) return fail(std::move(made.error()));
  auto entries = talo::extract_zip(archive, extracted, kExtractTexts);
  if (!entries) return fail(std::move(entries.error()));
  log(fmt::format("Extracted {} files", *entries));
  return extracted;
}

fs::path find_archive_root(const fs::path& source) {
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return source;
  std::optional<fs::path> only;
  std::size_t kept = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    only = it->path();
    ++kept;
  }
  if (kept != 1 || !fs::is_directory(*only, ec)) return source;
  const fs::path& dir = *only;
  if (fs::is_directory(dir / "bin", ec)) return dir;
  fs::directory_iterator inner(dir, ec);
  if (ec) return source;
  for (; inner != fs::directory_iterator(); inner.increment(ec)) {
    if (ec) break;
    if (inner->path().extension() == fs::path(".exe").native()) return dir;
  }
  return source;
}

fs::path bin_source(const fs::path& root) {
  std::error_code ec;
  fs::path bin = root / "bin";
  if (fs::is_directory(bin, ec)) return bin;
  return root;
}

}  // namespace talo_helper
