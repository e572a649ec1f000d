/*
 * Turns the comma-separated text of TALO_LOG into a LogFilter. make_log_filter splits and trims
 * the parts, and parse_directive reads each one through parse_level and valid_target.
 * add_directive keeps one directive per exact target, and the constructor orders the directives
 * longest target first, so that enabled can stop at its first prefix match.
 */
#include "updater/src/logging/logging_filter.hpp"

#include <algorithm>
#include <utility>

#include "common/error.hpp"
#include "common/text/ascii_case.hpp"

namespace talo_updater {
namespace {

using talo::log::Level;

// Added after every parsed directive at info, so it replaces any directive for exactly this
// target. Longer targets such as talo_updater::net keep their own level.
constexpr std::string_view kProgramTarget = "talo_updater";

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The level of a directive: a level, or none for off; nothing when the text names no level.
std::optional<std::optional<Level>> parse_level(std::string_view text) {
  // The outer optional separates a known word from an unknown one, and the inner one separates a
  // level from off. Case is ignored, so "WARN" gives Warn.
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
      {"warn", Level::Warn},   {"error", Level::Error},
  };
  for (const auto& [name, level] : kNames) {
    if (talo::equals_ignoring_ascii_case(text, name)) return std::optional<Level>(level);
  }
  if (talo::equals_ignoring_ascii_case(text, "off")) return std::optional<Level>();
  return std::nullopt;
}

// An empty target would pass here, which is why parse_directive rejects it first.
bool valid_target(std::string_view target) {
  return std::ranges::all_of(target, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '-' || c == '.';
  });
}

// Text without `=` must be a bare level and gets the empty target, which matches every event. Both
// sides of `=` are trimmed, so " talo_updater::net = Debug " gives talo_updater::net at debug.
talo::Result<LogFilter::Directive> parse_directive(std::string_view text) {
  constexpr std::string_view kLevels = "trace, debug, info, warn, error or off";
  std::size_t eq = text.find('=');
  if (eq == std::string_view::npos) {
    if (auto level = parse_level(text)) return LogFilter::Directive{"", *level};
    return talo::fail(fmt::format("expected a level ({}) or target=level", kLevels));
  }
  std::string_view target = trim(text.substr(0, eq));
  std::string_view level_text = trim(text.substr(eq + 1));
  if (target.empty()) return talo::fail("missing target before `=`");
  if (!valid_target(target)) return talo::fail(fmt::format("invalid target `{}`", target));
  auto level = parse_level(level_text);
  if (!level) {
    return talo::fail(fmt::format("invalid level `{}`, expected {}", level_text, kLevels));
  }
  return LogFilter::Directive{std::string(target), *level};
}

// A repeated target is overwritten in place, so "info,warn" keeps only warn for the empty target.
void add_directive(std::vector<LogFilter::Directive>& directives, LogFilter::Directive d) {
  auto same = std::ranges::find(directives, d.target, &LogFilter::Directive::target);
  if (same != directives.end()) {
    *same = std::move(d);
  } else {
    directives.push_back(std::move(d));
  }
}

}  // namespace

// With the longest target first, the first match in enabled is the most specific one.
LogFilter::LogFilter(std::vector<Directive> directives) : directives_(std::move(directives)) {
  std::ranges::stable_sort(directives_, std::ranges::greater{},
                           [](const Directive& d) { return d.target.size(); });
}

// A match is a plain string prefix, and an off directive ends the search with false. With
// "warn,talo_updater::net=debug": debug from talo_updater::net::http passes, info from
// talo_updater::service passes through the added talo_updater=info, and info from asio meets the
// empty target at warn and is dropped.
bool LogFilter::enabled(Level level, std::string_view target) const {
  for (const auto& d : directives_) {
    if (target.starts_with(d.target)) return d.level && level >= *d.level;
  }
  return false;
}

LogFilter make_log_filter(std::string_view directives, const Report& report) {
  std::vector<LogFilter::Directive> parsed;
  std::string_view rest = directives;
  // For "info,,x=" the empty middle part is skipped and "x=" is reported for its empty level. A
  // trailing comma leaves an empty last part, which is skipped too.
  while (true) {
    std::size_t comma = rest.find(',');
    std::string_view part = trim(rest.substr(0, comma));
    if (!part.empty()) {
      if (auto d = parse_directive(part)) {
        add_directive(parsed, std::move(*d));
      } else if (report) {
        report(fmt::format("ignoring `{}`: {}", part, d.error()));
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  add_directive(parsed, {std::string(kProgramTarget), Level::Info});
  return LogFilter(std::move(parsed));
}

}  // namespace talo_updater
