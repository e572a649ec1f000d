/*
 * Picks, at compile time, one of two Native specializations by std::filesystem::path's unit type,
 * and every public function forwards to it, so each platform compiles a single set of conversions.
 * On byte platforms, text passes through unchanged except for display and the Unicode check. On
 * wide platforms, every conversion goes through the wide, UTF-8 and WTF-8 helpers of utf8.hpp.
 */
#include "common/files/path_text.hpp"

#include "common/error.hpp"
#include "common/text/utf8.hpp"

namespace talo {
namespace {

// The conversions for one kind of native unit: bytes or wide characters.
template <class Char>
struct Native;

// For byte paths, from_utf8, encode and decode copy the bytes as they are, so
// decode_native(encode_native(x)) equals x.
template <>
struct Native<char> {
  static std::string to_utf8(std::string_view text) { return utf8_lossy(text); }
  static std::string from_utf8(std::string_view text) { return std::string(text); }
  static bool is_unicode(std::string_view text) { return is_valid_utf8(text); }
  static std::string encode(std::string_view text) { return std::string(text); }
  static std::string decode(std::string_view bytes) { return std::string(bytes); }
  static std::string quote(std::string_view text) { return talo::quoted(text); }
};

template <>
struct Native<wchar_t> {
  static std::string to_utf8(std::wstring_view text) { return wide_to_utf8(text); }
  static std::wstring from_utf8(std::string_view text) { return utf8_to_wide(text); }
  static bool is_unicode(std::wstring_view text) { return is_valid_wide(text); }
  static std::string encode(std::wstring_view text) { return wide_to_wtf8(text); }
  static std::wstring decode(std::string_view bytes) { return wtf8_to_wide(bytes); }
  // A wide path is quoted through its WTF-8 form, so an unpaired surrogate reaches quoted_wtf8 as
  // an escape instead of being replaced.
  static std::string quote(std::wstring_view text) { return quoted_wtf8(wide_to_wtf8(text)); }
};

using Platform = Native<std::filesystem::path::value_type>;

}  // namespace

std::string native_to_utf8(NativeStringView text) { return Platform::to_utf8(text); }

NativeString native_from_utf8(std::string_view text) { return Platform::from_utf8(text); }

bool is_unicode(NativeStringView text) { return Platform::is_unicode(text); }

std::string encode_native(NativeStringView text) { return Platform::encode(text); }

NativeString decode_native(std::string_view bytes) { return Platform::decode(bytes); }

std::string quoted_path(const std::filesystem::path& path) {
  return Platform::quote(path.native());
}

}  // namespace talo
