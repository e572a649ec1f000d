/*
 * Names the companion of an asset by appending ".sha256", and reads the first
 * white-space-separated token of a companion's body, with ASCII capitals lowered.
 */
#include "common/digest_companion.hpp"

#include "common/unicode_text.hpp"
#include "common/utf8.hpp"

namespace talo {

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
      // Leading white space is skipped; the first white space after a token ends it, so " ABC def"
      // yields "abc".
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
