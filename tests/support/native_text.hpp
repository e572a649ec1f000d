// Native text that is not Unicode, for the tests of paths and command lines: an unpaired
// surrogate where the system's text is UTF-16, bytes that are not UTF-8 where it is bytes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/files/path_text.hpp"

namespace talo_test {

inline constexpr bool kWideNames = sizeof(std::filesystem::path::value_type) == 2;

// The unit that is not Unicode, in its WTF-8 form: U+D800 where names are UTF-16, the same
// three bytes (which are not UTF-8) where names are bytes.
inline constexpr std::string_view kUnpaired = "\xed\xa0\x80";
// How the quoted rendering writes kUnpaired.
inline constexpr std::string_view kUnpairedQuoted = kWideNames ? "\\u{d800}" : "\\xED\\xA0\\x80";

// Returns `wtf8` as native text; kUnpaired in it becomes the unit that is not Unicode.
inline talo::NativeString native(std::string_view wtf8) { return talo::decode_native(wtf8); }

// Returns the arguments as native text, each converted as `native` does.
inline std::vector<talo::NativeString> native_args(const std::vector<std::string>& args) {
  std::vector<talo::NativeString> out;
  for (const std::string& a : args) out.push_back(native(a));
  return out;
}

}  // namespace talo_test
