// Which characters a quoted rendering writes as they are, the escapes it writes for the
// others, and the bound on texts from outside where they are shown.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace talo {

// The most bytes of a version or a release tag where it is shown or logged (its use in
// comparisons and paths is not bounded here).
inline constexpr std::size_t kMaxShownVersionBytes = 256;
// The most bytes of one value of a report line or a log line, and of a log message: the last
// bound on texts that may come from outside (an error can carry part of an answer).
inline constexpr std::size_t kMaxShownValueBytes = 16 * 1024;

// Returns whether `c` shows as a visible character or the ASCII space. Not printable: the
// general categories Cc (controls), Cf (format characters such as U+00AD, U+200B, U+FEFF),
// Zl, Zp (U+2028, U+2029) and Zs other than the ASCII space (U+00A0, U+3000, ...), private use
// (Co), surrogates and the noncharacters. Other unassigned code points count as printable.
bool is_printable(char32_t c);

// Returns whether `c` extends the grapheme before it (Grapheme_Extend: nonspacing and
// enclosing marks and a few others), so that it shows only together with that character.
bool is_grapheme_extend(char32_t c);

// Appends the escape of `c` as the quoted rendering writes it: \n, \r, \t and \0, else \u{...}
// with the lower-case hexadecimal code point.
void append_escape(std::string& out, char32_t c);

// Returns whether `text` holds a control character: C0 (U+0000 to U+001F), DEL (U+007F) or C1
// (U+0080 to U+009F).
bool has_controls(std::string_view text);

// Returns `text` with each control character written as its escape (append_escape), so that a
// text from outside, shown as it is, can neither break a line nor drive a terminal. Every
// other character, non-ASCII included, and each byte that is not part of valid UTF-8 stays as
// it is.
std::string escape_controls(std::string_view text);

// Returns `text` as it is when it holds at most `max_bytes` bytes; otherwise its longest
// prefix of at most `max_bytes` bytes that ends on a character boundary (a UTF-8 sequence is
// never split; a byte that is not part of one counts as a character of its own), followed by
// the mark "… (cut: N bytes in all)" with N the length of `text` in bytes. Cut before
// escaping, so that the bound holds for the text, not for its escapes.
std::string cut_text(std::string_view text, std::size_t max_bytes);

}  // namespace talo
