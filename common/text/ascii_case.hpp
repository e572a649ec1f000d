// ASCII letter case, for texts whose case rules are ASCII's (URL schemes and hosts, digests
// in hexadecimal, file-name extensions, log levels). Bytes other than the ASCII capital
// letters, those of UTF-8 sequences included, are left as they are.
#pragma once

#include <string>
#include <string_view>

namespace talo {

// Returns `c` lower-cased when it is an ASCII capital letter, else `c` itself.
constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Returns `text` with its ASCII capital letters lower-cased.
std::string ascii_lower(std::string_view text);

// Returns whether `a` and `b` are equal but for the case of their ASCII letters.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace talo
