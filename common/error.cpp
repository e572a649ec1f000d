#include "common/error.hpp"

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
    append_indented(out, fmt::format("{:>5}: ", i), 7, causes[i]);
  }
  return out;
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xc2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
          // C1 control characters (U+0080 to U+009F).
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
          ++i;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace talo
