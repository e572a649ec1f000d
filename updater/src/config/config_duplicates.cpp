/*
 * Names the key that a TOML document defines twice once toml++ has reported a redefinition at a
 * byte offset. `is_redefinition_error` recognises such reports by their wording.
 * `find_duplicate_key` then runs a `DuplicateScanner` from the start of the text; it tracks the
 * current header and every key path given a value, and stops at the statement holding the offset.
 * Whether that offset falls on a header, on a segment of a dotted key, or where a value begins
 * decides which key and table are named.
 */
#include "updater/src/config/config_duplicates.hpp"

#include <algorithm>
#include <cstdint>
#include <set>

#include "common/text/utf8.hpp"

namespace talo_updater::detail {

bool is_redefinition_error(std::string_view description) {
  // The second form needs both phrases, so a message that only mentions inserting does not match.
  return description.find("cannot redefine existing") != std::string_view::npos ||
         (description.find("cannot insert '") != std::string_view::npos &&
          description.find("into existing inline table") != std::string_view::npos);
}

namespace {

using KeyPath = std::vector<std::string>;

// Returns `a` followed by the first `b_count` segments of `b`; e.g. `a` = [x], `b` = [y, z] and a
// count of 1 give [x, y].
KeyPath concat(const KeyPath& a, const KeyPath& b, std::size_t b_count) {
  KeyPath out = a;
  out.insert(out.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(b_count));
  return out;
}

// Walks the statements of a document that toml++ has accepted up to byte offset `stop`, where
// it reported a redefinition, and names the key defined there. It understands only as much
// TOML as it needs to keep its place: headers, keys, and values to skip.
class DuplicateScanner {
 public:
  DuplicateScanner(std::string_view text, std::size_t stop) : s_(text), stop_(stop) {}

  // Each header or key-value statement is read in turn. A false return ends the run with `found_`,
  // which stays empty when the text could not be followed.
  std::optional<DuplicateKey> run() {
    while (true) {
      skip_blank_lines();
      if (i_ > stop_ || i_ >= s_.size()) return std::nullopt;
      if (s_[i_] == '[') {
        if (!header()) return found_;
      } else if (!key_value(table_)) {
        return found_;
      }
    }
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  char cur() const { return s_[i_]; }
  bool next_is(std::string_view t) const { return s_.substr(i_, t.size()) == t; }

  void skip_blanks() {
    while (!at_end() && (cur() == ' ' || cur() == '\t')) ++i_;
  }

  void skip_comment() {
    if (!at_end() && cur() == '#') {
      while (!at_end() && cur() != '\n') ++i_;
    }
  }

  // Skips blanks, comments and line breaks.
  void skip_blank_lines() {
    while (true) {
      skip_blanks();
      skip_comment();
      if (at_end()) return;
      if (cur() == '\n') {
        ++i_;
      } else if (next_is("\r\n")) {
        i_ += 2;
      } else {
        return;
      }
    }
  }

  static bool is_bare(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  }

  bool hex_escape(int digits, std::string& out) {
    if (i_ + static_cast<std::size_t>(digits) > s_.size()) return false;
    std::uint32_t cp = 0;
    for (int d = 0; d < digits; ++d) {
      char c = s_[i_++];
      cp <<= 4;
      if (c >= '0' && c <= '9') {
        cp |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        cp |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        cp |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    if (cp > 0x10FFFF) return false;
    talo::append_utf8(out, static_cast<char32_t>(cp));
    return true;
  }

  // Reads one key segment (bare, basic or literal) into `out`.
  bool segment(std::string& out) {
    if (at_end()) return false;
    if (cur() == '\'') {
      std::size_t close = s_.find('\'', i_ + 1);
      if (close == std::string_view::npos) return false;
      out.assign(s_.substr(i_ + 1, close - i_ - 1));
      i_ = close + 1;
      return true;
    }
    if (cur() == '"') {
      ++i_;
      while (!at_end() && cur() != '"') {
        if (cur() != '\\') {
          out += s_[i_++];
          continue;
        }
        ++i_;
        if (at_end()) return false;
        char e = s_[i_++];
        switch (e) {
          case 'b':
            out += '\b';
            break;
          case 't':
            out += '\t';
            break;
          case 'n':
            out += '\n';
            break;
          case 'f':
            out += '\f';
            break;
          case 'r':
            out += '\r';
            break;
          case '"':
            out += '"';
            break;
          case '\\':
            out += '\\';
            break;
          case 'u':
            if (!hex_escape(4, out)) return false;
            break;
          case 'U':
            if (!hex_escape(8, out)) return false;
            break;
          default:
            return false;
        }
      }
      if (at_end()) return false;
      ++i_;
      return true;
    }
    // A bare key is letters, digits, `_` and `-`; an empty one, such as a key that starts at `=`,
    // fails.
    std::size_t start = i_;
    while (!at_end() && is_bare(cur())) ++i_;
    out.assign(s_.substr(start, i_ - start));
    return i_ > start;
  }

  // Reads a dotted key; `starts` receives the offset of each segment.
  bool key(KeyPath& segments, std::vector<std::size_t>& starts) {
    while (true) {
      // The offset of each segment's first character, quote included, is kept so that a report at
      // any segment can be matched.
      starts.push_back(i_);
      segments.emplace_back();
      if (!segment(segments.back())) return false;
      skip_blanks();
      if (at_end() || cur() != '.') return true;
      ++i_;
      skip_blanks();
    }
  }

  bool header() {
    const std::size_t start = i_;
    const bool array = next_is("[[");
    i_ += array ? 2 : 1;
    skip_blanks();
    KeyPath segments;
    std::vector<std::size_t> starts;
    if (!key(segments, starts)) return false;
    skip_blanks();
    if (!next_is(array ? "]]" : "]")) return false;
    i_ += array ? 2 : 1;
    // A report at the header's `[` means the table itself is defined twice; e.g. a second `[a.b]`
    // names key `b` in table `a`.
    if (start == stop_) {
      found_ = DuplicateKey{segments.back(), concat({}, segments, segments.size() - 1)};
      return false;
    }
    skip_blanks();
    skip_comment();
    if (next_is("\r\n")) {
      i_ += 2;
    } else if (!at_end() && cur() == '\n') {
      ++i_;
    }
    if (stop_ <= i_) {
      // Reported after the header: one of its enclosing keys holds a value.
      for (std::size_t n = 1; n < segments.size(); ++n) {
        // Prefixes are tried shortest first; e.g. after `a.b = 1`, `[a.b.c]` tries [a] then [a, b]
        // and names key `b` in table `a`.
        KeyPath prefix = concat({}, segments, n);
        if (values_.contains(prefix)) {
          found_ = DuplicateKey{segments[n - 1], concat({}, segments, n - 1)};
          return false;
        }
      }
    }
    if (array) {
      // A new element of an array of tables starts with no keys; in the ordered set the keys
      // below the array's path are contiguous.
      auto it = values_.upper_bound(segments);
      while (it != values_.end() && it->size() > segments.size() &&
             std::equal(segments.begin(), segments.end(), it->begin())) {
        it = values_.erase(it);
      }
    }
    // Later key-values are read relative to this header's path.
    table_ = std::move(segments);
    return true;
  }

  bool key_value(const KeyPath& base) {
    KeyPath segments;
    std::vector<std::size_t> starts;
    if (!key(segments, starts)) return false;
    for (std::size_t n = 0; n < starts.size(); ++n) {
      // A report at any segment but the last means that prefix already holds a value; e.g. `a = 1`
      // then `a.b = 2`, reported at `a`, names key `a` in the current table.
      if (starts[n] == stop_ && n + 1 < starts.size()) {
        found_ = DuplicateKey{segments[n], concat(base, segments, n)};
        return false;
      }
    }
    skip_blanks();
    if (at_end() || cur() != '=') return false;
    ++i_;
    skip_blanks();
    // A report where the value begins means the whole key was already set; e.g. a second `name =
    // 1` at the root names key `name` with an empty table path.
    if (i_ == stop_) {
      found_ = DuplicateKey{segments.back(), concat(base, segments, segments.size() - 1)};
      return false;
    }
    KeyPath path = concat(base, segments, segments.size());
    // Recorded before the value is read, so an inline table's keys are recorded with this path as
    // their base.
    values_.insert(path);
    return value(path);
  }

  bool string_value() {
    const char quote = cur();
    if (next_is(quote == '"' ? "\"\"\"" : "'''")) {
      const std::string_view close = quote == '"' ? "\"\"\"" : "'''";
      i_ += 3;
      while (!at_end()) {
        // A backslash skips the next character, so an escaped quote cannot close the string.
        if (quote == '"' && cur() == '\\') {
          i_ += 2;
          continue;
        }
        if (next_is(close)) {
          i_ += 3;
          // Up to two more quotes belong to the content.
          for (int k = 0; k < 2 && !at_end() && cur() == quote; ++k) ++i_;
          return true;
        }
        ++i_;
      }
      return false;
    }
    ++i_;
    // A single-line string that meets a line break before its closing quote fails.
    while (!at_end() && cur() != quote && cur() != '\n') {
      if (quote == '"' && cur() == '\\') ++i_;
      ++i_;
    }
    if (at_end() || cur() != quote) return false;
    ++i_;
    return true;
  }

  bool value(const KeyPath& path) {
    if (at_end()) return false;
    if (cur() == '"' || cur() == '\'') return string_value();
    if (cur() == '[') return items(']', [&] { return value(path); });
    if (cur() == '{') return items('}', [&] { return key_value(path); });
    const std::size_t start = i_;
    while (!at_end() && std::string_view(",]}#\r\n").find(cur()) == std::string_view::npos) ++i_;
    return i_ > start;
  }

  // Reads an array or an inline table from its opening bracket to `close`, each of its items
  // with `item`; fails when the text or the reading ends first.
  template <class Item>
  bool items(char close, Item item) {
    ++i_;
    while (true) {
      skip_blank_lines();
      // Reading never goes past the reported offset. A collection still open there fails the run
      // unless one of its items matched first.
      if (at_end() || i_ > stop_) return false;
      if (cur() == close) {
        ++i_;
        return true;
      }
      if (!item()) return false;
      skip_blank_lines();
      if (!at_end() && cur() == ',') ++i_;
    }
  }

  std::string_view s_;
  std::size_t stop_;
  std::size_t i_ = 0;
  KeyPath table_;
  // Holds the full paths of keys given values. The set is ordered so that one array-of-tables
  // element's keys can be erased as a block.
  std::set<KeyPath> values_;
  std::optional<DuplicateKey> found_;
};

}  // namespace

std::optional<DuplicateKey> find_duplicate_key(std::string_view text, std::size_t at) {
  return DuplicateScanner(text, at).run();
}

}  // namespace talo_updater::detail
