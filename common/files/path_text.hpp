// Paths and command-line arguments as the system holds them ("native text": UTF-16 that may
// hold unpaired surrogates on Windows, bytes elsewhere), and their conversions to UTF-8, the
// same on every platform. None of these throws: std::filesystem's own conversions throw on
// text that is not Unicode, and on Windows its narrow strings use the ANSI code page.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace talo {

using NativeString = std::filesystem::path::string_type;
using NativeStringView = std::basic_string_view<std::filesystem::path::value_type>;

// Returns native `text` as UTF-8 for display: what is not Unicode becomes U+FFFD.
std::string native_to_utf8(NativeStringView text);
// Returns UTF-8 `text` as native text; on Windows invalid UTF-8 becomes U+FFFD, elsewhere the
// bytes are kept as they are.
NativeString native_from_utf8(std::string_view text);
// Returns whether native `text` is Unicode text (valid UTF-16, or valid UTF-8).
bool is_unicode(NativeStringView text);

// Returns native `text` as bytes that keep every unit: WTF-8 on Windows (utf8.hpp), the bytes
// themselves elsewhere; UTF-8 text stays as it is. decode_native gives the text back unchanged.
std::string encode_native(NativeStringView text);
NativeString decode_native(std::string_view bytes);

// Returns the path of UTF-8 `text`, as native_from_utf8 converts it.
inline std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(native_from_utf8(text));
}
// Returns `path` as UTF-8 for display (the plain rendering), as native_to_utf8 converts it.
inline std::string path_to_utf8(const std::filesystem::path& path) {
  return native_to_utf8(path.native());
}
// Returns `path` as a quoted literal (the `{:?}` rendering of talo::quoted); an unpaired
// surrogate is written as an escape such as \u{d800}, a byte that is not UTF-8 as \xNN.
std::string quoted_path(const std::filesystem::path& path);

}  // namespace talo
