#include "updater/src/update/semver.hpp"

#include <algorithm>
#include <charconv>

namespace talo_updater {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

// Reads a version number at the front of `text`: "0" or digits without a leading zero,
// within 64 bits.
std::optional<std::uint64_t> take_number(std::string_view& text) {
  std::size_t n = 0;
  while (n < text.size() && is_digit(text[n])) ++n;
  if (n == 0 || (n > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + n, value);
  if (ec != std::errc() || end != text.data() + n) return std::nullopt;
  text.remove_prefix(n);
  return value;
}

// Checks dot-separated identifiers: each non-empty, of ASCII letters, digits and "-"; numeric
// ones without a leading zero when `numeric_no_leading_zero`.
bool valid_identifiers(std::string_view part, bool numeric_no_leading_zero) {
  if (part.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = part.find('.', start);
    std::string_view id =
        part.substr(start, dot == std::string_view::npos ? part.npos : dot - start);
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_identifier_char)) return false;
    if (numeric_no_leading_zero && id.size() > 1 && id[0] == '0' && all_digits(id)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Compares two numeric identifiers by value, whatever their length; among equal values the
// shorter text (fewer leading zeros) is lower.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  std::string_view va = a.substr(std::min(a.find_first_not_of('0'), a.size()));
  std::string_view vb = b.substr(std::min(b.find_first_not_of('0'), b.size()));
  if (auto c = va.size() <=> vb.size(); c != 0) return c;
  if (auto c = va <=> vb; c != 0) return c;
  return a.size() <=> b.size();
}

// Compares dot-separated identifier lists from the left: numeric below alphanumeric, numbers by
// value, the rest by bytes; a list that is a prefix of the other is lower.
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  while (true) {
    if (a.empty() || b.empty()) return !a.empty() <=> !b.empty();
    std::size_t da = a.find('.');
    std::size_t db = b.find('.');
    std::string_view ia = a.substr(0, da);
    std::string_view ib = b.substr(0, db);
    bool na = all_digits(ia);
    bool nb = all_digits(ib);
    std::strong_ordering c = na && nb ? compare_numeric(ia, ib)
                             : na     ? std::strong_ordering::less
                             : nb     ? std::strong_ordering::greater
                                      : ia <=> ib;
    if (c != 0) return c;
    a = da == std::string_view::npos ? std::string_view() : a.substr(da + 1);
    b = db == std::string_view::npos ? std::string_view() : b.substr(db + 1);
  }
}

}  // namespace

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A pre-release is below the release itself.
  if (a.pre.empty() != b.pre.empty())
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = compare_identifiers(a.pre, b.pre); c != 0) return c;
  // Build metadata is a last tie-break; none is lowest (the empty list is a prefix of any).
  return compare_identifiers(a.build, b.build);
}

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  auto major = take_number(text);
  if (!major || !text.starts_with('.')) return std::nullopt;
  text.remove_prefix(1);
  auto minor = take_number(text);
  if (!minor || !text.starts_with('.')) return std::nullopt;
  text.remove_prefix(1);
  auto patch = take_number(text);
  if (!patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  std::string_view build;
  if (std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    build = text.substr(plus + 1);
    if (!valid_identifiers(build, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (!text.empty()) {
    if (text[0] != '-') return std::nullopt;
    text.remove_prefix(1);
    if (!valid_identifiers(text, true)) return std::nullopt;
    v.pre = text;
  }
  v.build = build;
  return v;
}

SemVer parse_semver_or_zero(std::string_view text) { return parse_semver(text).value_or(SemVer{}); }

std::strong_ordering compare_staging_names(std::string_view a, std::string_view b) {
  auto va = parse_semver(a);
  auto vb = parse_semver(b);
  if (va && vb) {
    if (auto c = *va <=> *vb; c != 0) return c;
    return a <=> b;
  }
  if (va || vb) return va ? std::strong_ordering::greater : std::strong_ordering::less;
  return a <=> b;
}

}  // namespace talo_updater
