// Unicode white space and lower-casing of UTF-8 text, as the release sources read the texts
// they are given.
#pragma once

#include <string>
#include <string_view>

namespace talo {

// Returns whether `c` has the Unicode property White_Space: U+0009 to U+000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000. The byte-order
// mark U+FEFF is not white space.
bool is_white_space(char32_t c);

// Returns `text` without white space at both ends. Bytes that are not valid UTF-8 are not
// white space.
std::string_view trim_white_space(std::string_view text);

// Returns the first run of characters of `text` that are not white space, or the empty text
// when there is none.
std::string_view first_token(std::string_view text);

// Returns `text` lower-cased by the full Unicode mapping (so U+0130 gives "i\u0307"), without
// the context rule for a final sigma; bytes that are not valid UTF-8 are kept as they are.
std::string to_lower(std::string_view text);

}  // namespace talo
