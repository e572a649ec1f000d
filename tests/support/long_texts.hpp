// The long texts that tests of cut values expect: escaped DEL characters as a report or a log
// line shows them, and the body of the test server's /long-body route.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace talo_test {

// Returns `count` escaped DEL characters, as reports and log lines show them.
inline std::string escaped_dels(std::size_t count) {
  std::string out;
  out.reserve(count * 6);
  for (std::size_t i = 0; i < count; ++i) out += "\\u{7f}";
  return out;
}

// Returns the first `size` bytes of the body that tests/support/http_test_server.py's route
// /long-body sends: the line "API rate limit exceeded" and a line feed, repeated. Each line
// feed is written as `line_feed` (a report that escapes controls shows it as \n).
inline std::string rate_limit_body(std::size_t size, std::string_view line_feed = "\n") {
  constexpr std::string_view line = "API rate limit exceeded\n";
  std::string out;
  out.reserve(size);
  for (std::size_t sent = 0; sent < size; sent += line.size()) {
    const std::string_view piece = line.substr(0, size - sent);
    if (piece.ends_with('\n')) {
      out.append(piece.substr(0, piece.size() - 1)).append(line_feed);
    } else {
      out.append(piece);
    }
  }
  return out;
}

}  // namespace talo_test
