// The TOML reader's messages: position display and the wording of keys defined twice.

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <set>

#include "common/utf8.hpp"
#include "updater/src/config_toml.hpp"

namespace talo_updater::detail {

namespace {

// UTF-8 continuation bytes have the bit pattern 10xxxxxx, so skipping them steps over whole code
// points.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Returns the line `line` (1-based) of `text` without its line break, or nothing.
std::optional<std::string_view> line_at(std::string_view text, std::uint32_t line) {
  // Skips line - 1 line breaks and returns nothing if the text runs out first. A trailing '\r' is
  // trimmed, so CRLF documents show the same line as LF ones.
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
  // Counts bytes that start a code point: "é" is two bytes but counts as 1.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return !is_continuation(c); }));
}

// {"update", "auto_apply"} becomes "update.auto_apply"; an empty path gives an empty string.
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
  // A zero line or column means the position is unknown.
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
  // Without a position there is no line to show, so the reason stands alone, with the key path
  // appended when one is known.
  if (begin.line == 0 || begin.column == 0) {
    if (failure.keys.empty()) return failure.reason;
    return fmt::format("{} in `{}`", failure.reason, join_keys(failure.keys));
  }
  // A line number past the end of the text shows as an empty line.
  std::string_view content = line_at(text, begin.line).value_or(std::string_view{});

  // The line up to the marked column, as blanks (tabs kept so that the marker lines up).
  std::string lead;
  std::size_t skipped = 0, i = 0;
  // Walks column - 1 code points of the line. For column 5 on "\tab = 1", the lead is a tab plus
  // three spaces, so the marker sits under '=' at any tab width.
  for (; skipped + 1 < begin.column && i < content.size(); ++skipped) {
    lead += content[i] == '\t' ? '\t' : ' ';
    ++i;
    while (i < content.size() && is_continuation(content[i])) ++i;
  }
  // The loop keeps skipped at or below column - 1, so this never underflows; it pads with spaces
  // when the column lies past the line's end.
  lead.append(begin.column - 1 - skipped, ' ');

  // The marked text, cut at the end of its first line; a point marks one column.
  const toml::source_position end = failure.where.end;
  // A region spanning several lines marks the rest of the first line. A same-line region marks end
  // - begin columns, capped at what is left of the line: begin 5, end 9 and 6 code points left
  // give width 4.
  std::size_t width = 1;
  if (end.line > begin.line) {
    width = code_points(content.substr(i));
  } else if (end.line == begin.line && end.column > begin.column) {
    width = std::min<std::size_t>(code_points(content.substr(i)), end.column - begin.column);
  }
  // Keeps at least one caret even when the column is past the end of the line and nothing is left.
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

// An empty table path means the key was defined at the top level of the document.
std::string duplicate_key_reason(const DuplicateKey& duplicate) {
  if (duplicate.table.empty()) {
    return fmt::format("duplicate key `{}` in document root", duplicate.key);
  }
  return fmt::format("duplicate key `{}` in table `{}`", duplicate.key, join_keys(duplicate.table));
}

namespace {

using KeyPath = std::vector<std::string>;

// Appends only the first b_count elements of b, so b_count must not exceed b.size().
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
  // The text is viewed, not copied, so it must outlive the scanner. `stop` is the byte offset
  // where the redefinition was reported.
  DuplicateScanner(std::string_view text, std::size_t stop) : s_(text), stop_(stop) {}

  // Reads statements until one is a header or key/value that names the key at stop_. Reaching
  // stop_ or the end first gives nothing. A header or key_value that returns false without setting
  // found_ means the scan lost its place, and nothing is returned either.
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
  // substr clamps at the end of the text, so a token cut short there simply does not match.
  bool next_is(std::string_view t) const { return s_.substr(i_, t.size()) == t; }

  void skip_blanks() {
    while (!at_end() && (cur() == ' ' || cur() == '\t')) ++i_;
  }

  // Stops before the line break, so the caller still sees the end of the line.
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

  // The characters allowed in a bare key: ASCII letters, digits, '_' and '-'.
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
    // Quoted keys are decoded to the key's text so the name in the message matches the key rather
    // than its spelling. A literal segment ends at the next single quote, with no escapes. A basic
    // segment decodes TOML escapes and fails on an unknown one or a missing closing quote. A bare
    // segment must have at least one character.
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
    std::size_t start = i_;
    while (!at_end() && is_bare(cur())) ++i_;
    out.assign(s_.substr(start, i_ - start));
    return i_ > start;
  }

  // Reads a dotted key; `starts` receives the offset of each segment.
  bool key(KeyPath& segments, std::vector<std::size_t>& starts) {
    // Blanks are allowed around each dot. For `a . "b"`, segments are {a, b} and starts {0, 4};
    // each start is the segment's first byte, the quote for a quoted one.
    while (true) {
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
    // start is the offset of the opening bracket; a report exactly there means this whole table
    // header redefines an earlier one.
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
    if (start == stop_) {
      // The duplicate is the header's last segment inside the table named by the others: a
      // repeated [a.b] gives key "b" in table "a".
      found_ = DuplicateKey{segments.back(), concat({}, segments, segments.size() - 1)};
      return false;
    }
    // The trailing blanks, comment and one line break are consumed, so i_ sits at the start of the
    // next line when testing whether the report falls within this header.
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
      // Example: with [[p]] x = 1 [[p]] x = 2, the second header erases {p, x}, so the second x is
      // not taken for a redefinition.
      while (it != values_.end() && it->size() > segments.size() &&
             std::equal(segments.begin(), segments.end(), it->begin())) {
        it = values_.erase(it);
      }
    }
    // Key/value lines that follow are read relative to this header's path.
    table_ = std::move(segments);
    return true;
  }

  // `base` is the current table path, or the enclosing key's path inside an inline table.
  bool key_value(const KeyPath& base) {
    KeyPath segments;
    std::vector<std::size_t> starts;
    if (!key(segments, starts)) return false;
    for (std::size_t n = 0; n < starts.size(); ++n) {
      // A report at a segment other than the last means that segment already holds a value and
      // this dotted key tries to extend it: `a = 1` then `a.b = 2` names key "a".
      if (starts[n] == stop_ && n + 1 < starts.size()) {
        found_ = DuplicateKey{segments[n], concat(base, segments, n)};
        return false;
      }
    }
    skip_blanks();
    if (at_end() || cur() != '=') return false;
    ++i_;
    skip_blanks();
    // A report at the value's first byte means the whole key is being defined again, so the last
    // segment is the duplicate.
    if (i_ == stop_) {
      found_ = DuplicateKey{segments.back(), concat(base, segments, segments.size() - 1)};
      return false;
    }
    KeyPath path = concat(base, segments, segments.size());
    // Every key path defined is recorded, including those holding inline tables, so later headers
    // and dotted keys can be checked against it.
    values_.insert(path);
    return value(path);
  }

  bool string_value() {
    const char quote = cur();
    // Triple quotes open a multi-line string. In the basic form a backslash skips the next byte so
    // an escaped quote cannot close it.
    if (next_is(quote == '"' ? "\"\"\"" : "'''")) {
      const std::string_view close = quote == '"' ? "\"\"\"" : "'''";
      i_ += 3;
      while (!at_end()) {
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
    // A single-line string fails if the line ends before its closing quote; in basic strings a
    // backslash skips the escaped byte.
    while (!at_end() && cur() != quote && cur() != '\n') {
      if (quote == '"' && cur() == '\\') ++i_;
      ++i_;
    }
    if (at_end() || cur() != quote) return false;
    ++i_;
    return true;
  }

  bool value(const KeyPath& path) {
    // Strings, arrays and inline tables are parsed as nested structures; any other value is
    // skipped as one token.
    if (at_end()) return false;
    if (cur() == '"' || cur() == '\'') return string_value();
    if (cur() == '[') {
      ++i_;
      while (true) {
        skip_blank_lines();
        // Gives up on an array or inline table that reaches stop_ without closing, since the
        // reported position lies inside it.
        if (at_end() || i_ > stop_) return false;
        if (cur() == ']') {
          ++i_;
          return true;
        }
        // Commas are consumed when present but not required, which is enough to keep its place in
        // text toml++ has already accepted.
        if (!value(path)) return false;
        skip_blank_lines();
        if (!at_end() && cur() == ',') ++i_;
      }
    }
    if (cur() == '{') {
      ++i_;
      while (true) {
        skip_blank_lines();
        if (at_end() || i_ > stop_) return false;
        if (cur() == '}') {
          ++i_;
          return true;
        }
        // Inline-table keys are recorded under the enclosing key's path, so a dotted key later in
        // the table is checked against them.
        if (!key_value(path)) return false;
        skip_blank_lines();
        if (!at_end() && cur() == ',') ++i_;
      }
    }
    const std::size_t start = i_;
    while (!at_end() && std::string_view(",]}#\r\n").find(cur()) == std::string_view::npos) ++i_;
    return i_ > start;
  }

  std::string_view s_;
  std::size_t stop_;
  std::size_t i_ = 0;
  // The path of the most recent table header; empty at the document root.
  KeyPath table_;
  // Every key path defined so far. std::set orders paths lexicographically, which the erase in
  // header() depends on.
  std::set<KeyPath> values_;
  std::optional<DuplicateKey> found_;
};

}  // namespace

// Each call uses a fresh scanner, so no state is carried between documents.
std::optional<DuplicateKey> find_duplicate_key(std::string_view text, std::size_t at) {
  return DuplicateScanner(text, at).run();
}

}  // namespace talo_updater::detail
