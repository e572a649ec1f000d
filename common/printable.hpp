// Which characters a quoted rendering writes as they are.
#pragma once

namespace talo {

// Returns whether `c` shows as a visible character or the ASCII space. Not printable: the
// general categories Cc (controls), Cf (format characters such as U+00AD, U+200B, U+FEFF),
// Zl, Zp (U+2028, U+2029) and Zs other than the ASCII space (U+00A0, U+3000, ...), private use
// (Co), surrogates and the noncharacters. Other unassigned code points count as printable.
bool is_printable(char32_t c);

// Returns whether `c` extends the grapheme before it (Grapheme_Extend: nonspacing and
// enclosing marks and a few others), so that it shows only together with that character.
bool is_grapheme_extend(char32_t c);

}  // namespace talo
