/*
 * Builds and renders Error values: operating-system errors carry their numeric code, context()
 * prepends outer messages, and the chain is rendered joined by ": ", as a multi-line report, or as
 * an escaped quoted literal whose printable ASCII is copied directly and the rest decoded step by
 * step.
 */
#include "common/error.hpp"

#include "common/text/printable.hpp"
#include "common/text/utf8.hpp"

namespace talo {

Error Error::os(std::uint32_t code, std::string_view text) {
  Error e(fmt::format("{} (os error {})", text, code));
  e.os_code_ = code;
  return e;
}

Error os_error(const std::error_code& code) {
  return Error::os(static_cast<std::uint32_t>(code.value()), code.message());
}

Error Error::context(std::string context) && {
  // Inserting at the front keeps the chain outermost first; the os code and kind mark are left as
  // they were.
  chain_.insert(chain_.begin(), std::move(context));
  return std::move(*this);
}

Error Error::context(std::string context) const& {
  Error copy = *this;
  return std::move(copy).context(std::move(context));
}

std::string format_chain(const Error& error) {
  std::string out;
  for (const auto& m : error.chain()) {
    if (!out.empty()) out += ": ";
    out += m;
  }
  return out;
}

namespace {

// Appends `text` after `first_prefix`; every further line is indented by `indent` blanks.
void append_indented(std::string& out, std::string_view first_prefix, std::size_t indent,
                     std::string_view text) {
  out += first_prefix;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    out.append(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
    // An indent is written only when text follows the newline, so a newline at the very end leaves
    // no blanks behind.
    if (start < text.size()) out.append(indent, ' ');
  }
  out += '\n';
}

}  // namespace

std::string format_report(const Error& error) {
  std::string out = "Error: ";
  out += error.message();
  out += '\n';
  auto causes = error.causes();
  if (causes.empty()) return out;
  out += "\nCaused by:\n";
  if (causes.size() == 1) {
    append_indented(out, "    ", 4, causes[0]);
    return out;
  }
  for (std::size_t i = 0; i < causes.size(); ++i) {
    // Numbers are right-aligned in five columns, so "    0: " is seven characters wide and matches
    // the indent of 7 for continuation lines.
    append_indented(out, fmt::format("{:>5}: ", i), 7, causes[i]);
  }
  return out;
}

namespace {

// Returns `text` in its quoted rendering; `wtf8` lets unpaired surrogates stand in it.
std::string quote(std::string_view text, bool wtf8) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  bool first = true;
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text.front());
    // Printable ASCII other than the quote and backslash is copied without decoding.
    if (byte >= 0x20 && byte < 0x7f && byte != '"' && byte != '\\') {
      out += static_cast<char>(byte);
      text.remove_prefix(1);
      first = false;
      continue;
    }
    Utf8Step step = decode_utf8_step(text, wtf8);
    // An invalid sequence is written byte by byte as \xNN.
    if (!step.code_point) {
      for (std::size_t k = 0; k < step.size; ++k) {
        out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[k]));
      }
    } else {
      const char32_t c = *step.code_point;
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (!is_printable(c) || (first && is_grapheme_extend(c))) {
        append_escape(out, c);
      } else {
        out.append(text.substr(0, step.size));
      }
    }
    text.remove_prefix(step.size);
    first = false;
  }
  out += '"';
  return out;
}

}  // namespace

std::string quoted(std::string_view text) { return quote(text, false); }

std::string quoted_wtf8(std::string_view text) { return quote(text, true); }

}  // namespace talo
