// UTF-8 checks and lossy decoding.
#pragma once

#include <string>
#include <string_view>

namespace talo {

// Returns `bytes` decoded as UTF-8, each invalid sequence replaced by U+FFFD (the longest
// valid prefix of a broken sequence counts as one invalid sequence).
std::string utf8_lossy(std::string_view bytes);

// Returns whether `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

}  // namespace talo
