/*
 * Converts between UTF-8 (or WTF-8) and wide text and checks both. decode_utf8_step decodes one
 * character against the well-formed byte table; the lossy decoder, the checker and decode_to_wide
 * loop over it, each step advancing by at least one byte. walk_wide pairs surrogates on the way
 * back and hands unpaired units to a callback, which encode_wide and is_valid_wide use. The
 * surrogates flag chooses WTF-8 over strict UTF-8 in both directions.
 */
#include "common/text/utf8.hpp"

#include <cstdint>

namespace talo {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_surrogate(std::uint32_t u) { return u >= 0xD800 && u <= 0xDFFF; }

// Walks wide text by code point: `on_char` gets each code point, `on_unpaired` each unpaired
// surrogate unit and each unit above U+10FFFF.
template <class OnChar, class OnUnpaired>
void walk_wide(std::wstring_view text, OnChar on_char, OnUnpaired on_unpaired) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto u = static_cast<std::uint32_t>(text[i]);
    // A high surrogate pairs only with a low one right after it. Example: D83D DE00 gives 0x10000
    // + (0x3D << 10) + 0x200 = 0x1F600.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size()) {
      auto next = static_cast<std::uint32_t>(text[i + 1]);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        on_char(static_cast<char32_t>(0x10000 + ((u - 0xD800) << 10) + (next - 0xDC00)));
        ++i;
        continue;
      }
    }
    // A unit above 0x10FFFF can occur only where wchar_t has 32 bits.
    if (is_surrogate(u) || u > 0x10FFFF) {
      on_unpaired(u);
    } else {
      on_char(static_cast<char32_t>(u));
    }
  }
}

void append_wide(std::wstring& out, char32_t c) {
  // Where wchar_t has 32 bits, each code point, a surrogate included, fits in one unit.
  if constexpr (sizeof(wchar_t) == 2) {
    if (c >= 0x10000) {
      c -= 0x10000;
      // Example: 0x1F600 - 0x10000 = 0xF600; 0xF600 >> 10 = 0x3D gives D83D, and 0xF600 & 0x3FF =
      // 0x200 gives DE00.
      out += static_cast<wchar_t>(0xD800 + (c >> 10));
      out += static_cast<wchar_t>(0xDC00 + (c & 0x3FF));
      return;
    }
  }
  out += static_cast<wchar_t>(c);
}

std::wstring decode_to_wide(std::string_view text, bool surrogates) {
  std::wstring out;
  // Each step yields at most two units from at least one byte, and two only from four bytes, so
  // the wide text never needs more units than the input has bytes.
  out.reserve(text.size());
  while (!text.empty()) {
    Utf8Step step = decode_utf8_step(text, surrogates);
    // An invalid sequence of any length becomes a single U+FFFD.
    append_wide(out, step.code_point.value_or(kReplacement));
    text.remove_prefix(step.size);
  }
  return out;
}

// Returns wide text as UTF-8; unpaired surrogates are kept (WTF-8) when `surrogates`, and
// become U+FFFD otherwise, as does a unit above U+10FFFF.
std::string encode_wide(std::wstring_view text, bool surrogates) {
  std::string out;
  out.reserve(text.size());
  walk_wide(
      text, [&](char32_t c) { append_utf8(out, c); },
      [&](std::uint32_t u) { append_utf8(out, surrogates && is_surrogate(u) ? u : kReplacement); });
  return out;
}

}  // namespace

void append_utf8(std::string& out, char32_t c) {
  // c is not checked; callers keep it at or below U+10FFFF.
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

Utf8Step decode_utf8_step(std::string_view bytes, bool surrogates) {
  auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
  const std::uint8_t c = at(0);
  if (c < 0x80) return {c, 1};
  // Length, initial bits and the allowed range of the second byte, per the UTF-8 well-formed
  // table (WTF-8 lets ED be followed by A0 to BF as well).
  std::size_t len = 0;
  std::uint32_t cp = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
    // The narrowed second-byte ranges exclude over-long forms after E0 and F0, surrogates after ED
    // (unless surrogates), and code points above U+10FFFF after F4.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED && !surrogates) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  }
  // C0, C1, F5 to FF and lone continuation bytes start no sequence, so one byte is invalid.
  if (len == 0) return {std::nullopt, 1};
  std::size_t k = 1;
  for (; k < len && k < bytes.size(); ++k) {
    std::uint8_t b = at(k);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) break;
    cp = (cp << 6) | (b & 0x3F);
  }
  // k counts the lead byte and the continuation bytes accepted, so a broken or cut sequence
  // reports its valid prefix: E2 82 41 gives size 2, and 41 is decoded next.
  if (k < len) return {std::nullopt, k};
  return {static_cast<char32_t>(cp), len};
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    Utf8Step step = decode_utf8_step(bytes);
    if (step.code_point) {
      // Valid sequences are copied byte for byte, not re-encoded.
      out.append(bytes.substr(0, step.size));
    } else {
      append_utf8(out, kReplacement);
    }
    bytes.remove_prefix(step.size);
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    Utf8Step step = decode_utf8_step(bytes);
    if (!step.code_point) return false;
    bytes.remove_prefix(step.size);
  }
  return true;
}

std::string wide_to_utf8(std::wstring_view text) { return encode_wide(text, false); }

std::wstring utf8_to_wide(std::string_view text) { return decode_to_wide(text, false); }

bool is_valid_wide(std::wstring_view text) {
  bool valid = true;
  walk_wide(
      text, [](char32_t) {}, [&](std::uint32_t) { valid = false; });
  return valid;
}

std::string wide_to_wtf8(std::wstring_view text) { return encode_wide(text, true); }

std::wstring wtf8_to_wide(std::string_view text) { return decode_to_wide(text, true); }

}  // namespace talo
