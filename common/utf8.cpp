/*
 * Decodes UTF-8 lossily and checks it: each well-formed sequence is copied as it is, and each
 * invalid one becomes the replacement bytes.
 */
#include <cstdint>

#include "common/utf8.hpp"

namespace talo {

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
  while (i < n) {
    std::uint8_t c = at(i);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Length and the allowed range of the second byte, per the UTF-8 well-formed table.
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      out += replacement;
      ++i;
      continue;
    }
    // Take the longest valid prefix; a broken sequence becomes one replacement character.
    std::size_t k = 1;
    // The scan stops at the first byte out of range or at the end of the text, so a sequence cut
    // off at the end also becomes one replacement.
    while (k < len && i + k < n) {
      std::uint8_t b = at(i + k);
      std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (b < l || b > h) break;
      ++k;
    }
    if (k == len) {
      out.append(bytes.substr(i, len));
    } else {
      out += replacement;
    }
    // Advancing by k rather than len lets the byte that broke a sequence be decoded anew as a
    // possible start.
    i += k;
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::string decoded = utf8_lossy(bytes);
  // Valid input comes back unchanged, and any replacement makes the output differ from the input
  // at the first replaced sequence, so equality holds only when nothing was replaced.
  return decoded.size() == bytes.size() && decoded == bytes;
}

}  // namespace talo
