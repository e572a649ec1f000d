// The TOML reader's messages: position display and the wording of keys defined twice.

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "updater/src/config/config_toml.hpp"

namespace talo_updater::detail {

namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Returns the line `line` (1-based) of `text` without its line break, or nothing.
std::optional<std::string_view> line_at(std::string_view text, std::uint32_t line) {
  std::size_t start = 0;
  for (std::uint32_t n = 1; n < line; ++n) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) return std::nullopt;
    start = nl + 1;
  }
  std::size_t end = text.find('\n', start);
  std::string_view content = text.substr(start, end == std::string_view::npos ? end : end - start);
  if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
  return content;
}

// Returns the number of code points in `text`.
std::size_t code_points(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return !is_continuation(c); }));
}

std::string join_keys(const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& k : keys) {
    if (!out.empty()) out += '.';
    out += k;
  }
  return out;
}

}  // namespace

std::optional<std::size_t> offset_of(std::string_view text, toml::source_position position) {
  if (position.line == 0 || position.column == 0) return std::nullopt;
  std::size_t start = 0;
  for (std::uint32_t n = 1; n < position.line; ++n) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) return std::nullopt;
    start = nl + 1;
  }
  std::size_t i = start;
  for (std::uint32_t col = 1; col < position.column && i < text.size() && text[i] != '\n'; ++col) {
    ++i;
    while (i < text.size() && is_continuation(text[i])) ++i;
  }
  return i;
}

std::string render_toml_failure(std::string_view text, const TomlFailure& failure) {
  const toml::source_position begin = failure.where.begin;
  if (begin.line == 0 || begin.column == 0) {
    if (failure.keys.empty()) return failure.reason;
    return fmt::format("{} in `{}`", failure.reason, join_keys(failure.keys));
  }
  std::string_view content = line_at(text, begin.line).value_or(std::string_view{});

  // The line up to the marked column, as blanks (tabs kept so that the marker lines up).
  std::string lead;
  std::size_t skipped = 0, i = 0;
  for (; skipped + 1 < begin.column && i < content.size(); ++skipped) {
    lead += content[i] == '\t' ? '\t' : ' ';
    ++i;
    while (i < content.size() && is_continuation(content[i])) ++i;
  }
  lead.append(begin.column - 1 - skipped, ' ');

  // The marked text, cut at the end of its first line; a point marks one column.
  const toml::source_position end = failure.where.end;
  std::size_t width = 1;
  if (end.line > begin.line) {
    width = code_points(content.substr(i));
  } else if (end.line == begin.line && end.column > begin.column) {
    width = std::min<std::size_t>(code_points(content.substr(i)), end.column - begin.column);
  }
  width = std::max<std::size_t>(width, 1);

  const std::string number = std::to_string(begin.line);
  const std::string gutter(number.size(), ' ');
  return fmt::format(
      "TOML parse error at line {}, column {}\n"
      "{} |\n"
      "{} | {}\n"
      "{} | {}{}\n"
      "{}",
      begin.line, begin.column, gutter, number, content, gutter, lead, std::string(width, '^'),
      failure.reason);
}

std::string duplicate_key_reason(const DuplicateKey& duplicate) {
  if (duplicate.table.empty()) {
    return fmt::format("duplicate key `{}` in document root", duplicate.key);
  }
  return fmt::format("duplicate key `{}` in table `{}`", duplicate.key, join_keys(duplicate.table));
}

}  // namespace talo_updater::detail
