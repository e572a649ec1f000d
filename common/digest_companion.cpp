#include "common/digest_companion.hpp"

#include "common/utf8.hpp"

namespace talo {
namespace {

// Returns whether `c` has the Unicode property White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

}  // namespace

std::string digest_companion_name(std::string_view asset_name) {
  return std::string(asset_name) + ".sha256";
}

std::optional<std::string> companion_digest(std::string_view body) {
  const std::string text = utf8_lossy(body);
  std::string_view rest = text;
  std::string token;
  while (!rest.empty()) {
    // The text is valid UTF-8 now, so every step yields a code point.
    Utf8Step step = decode_utf8_step(rest);
    const char32_t c = step.code_point.value_or(0xfffd);
    if (is_white_space(c)) {
      if (!token.empty()) break;
    } else if (c >= 'A' && c <= 'Z') {
      token += static_cast<char>(c - 'A' + 'a');
    } else {
      token.append(rest.substr(0, step.size));
    }
    rest.remove_prefix(step.size);
  }
  if (token.empty()) return std::nullopt;
  return token;
}

}  // namespace talo
