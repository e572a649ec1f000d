/*
 * Names an archive's digest companion and extracts the lower-cased digest from the companion's
 * body.
 */
#include "common/net/digest_companion.hpp"

#include "common/text/unicode_text.hpp"
#include "common/text/utf8.hpp"

namespace talo {

std::string digest_companion_name(std::string_view asset_name) {
  return std::string(asset_name) + ".sha256";
}

std::optional<std::string> companion_digest(std::string_view body) {
  const std::string text = utf8_lossy(body);
  // The token is a view into text, so text must stay alive until to_lower has read it.
  const std::string_view token = first_token(text);
  if (token.empty()) return std::nullopt;
  return to_lower(token);
}

}  // namespace talo
