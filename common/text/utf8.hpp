// UTF-8 and wide text: encoding, checks and conversions that never fail.
//
// Wide text is UTF-16 where wchar_t has 16 bits (Windows) and code points where it has 32; in
// both, a surrogate unit without its partner is an unpaired surrogate, which Windows allows in
// file names and command lines. WTF-8 is UTF-8 that also holds unpaired surrogates, each in its
// three-byte form (ED A0 80 for U+D800), so that wide text passes through narrow strings
// unchanged.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace talo {

// Appends the UTF-8 form of the code point `c` (at most U+10FFFF; a surrogate gets its
// three-byte WTF-8 form).
void append_utf8(std::string& out, char32_t c);

// One step of decoding: the code point at the start of the text and the bytes it takes, or,
// for an invalid sequence, no code point and the bytes of its longest valid prefix (at least
// one byte).
struct Utf8Step {
  std::optional<char32_t> code_point;
  std::size_t size = 0;
};

// Decodes the first character of the non-empty `bytes` as UTF-8, or as WTF-8 when
// `surrogates` (a surrogate's three-byte form is then a code point too).
Utf8Step decode_utf8_step(std::string_view bytes, bool surrogates = false);

// Returns `bytes` decoded as UTF-8, each invalid sequence replaced by U+FFFD (the longest
// valid prefix of a broken sequence counts as one invalid sequence).
std::string utf8_lossy(std::string_view bytes);

// Returns whether `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Returns `text` as UTF-8, each unpaired surrogate (and each unit above U+10FFFF) replaced by
// U+FFFD.
std::string wide_to_utf8(std::wstring_view text);
// Returns UTF-8 `text` as wide text, each invalid sequence replaced by U+FFFD.
std::wstring utf8_to_wide(std::string_view text);
// Returns whether `text` is Unicode text: no unpaired surrogate, no unit above U+10FFFF.
bool is_valid_wide(std::wstring_view text);

// Returns `text` as WTF-8; wtf8_to_wide gives it back unchanged. Units above U+10FFFF become
// U+FFFD.
std::string wide_to_wtf8(std::wstring_view text);
// Returns WTF-8 `text` as wide text, each invalid sequence replaced by U+FFFD.
std::wstring wtf8_to_wide(std::string_view text);

}  // namespace talo
