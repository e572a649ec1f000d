#include "updater/src/logging/logging_format.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "tests/support/log_dir.hpp"
#include "tests/support/long_texts.hpp"

namespace talo_updater {
namespace {

using namespace std::chrono_literals;
using talo::log::Level;
using talo_test::utc;
using time_point = std::chrono::system_clock::time_point;

TEST(LogLine, FormatsTimeLevelMessageAndFields) {
  const talo::log::Field agent[] = {talo::log::plain("agent_id", "agent-7"),
                                    talo::log::quoted("config", "C:\\Talo\\config\\agent.toml")};
  const talo::log::Field mixed[] = {talo::log::plain("attempt", 3), talo::log::plain("ok", false),
                                    talo::log::plain("error", talo::Error("outer").context("top"))};
  struct Case {
    time_point stamp;
    Level level;
    std::string_view message;
    std::span<const talo::log::Field> fields;
    std::string_view line;
  } cases[] = {
      {utc(2026, 3, 1, 8, 15, 2, 123456), Level::Info, "Talo Updater starting in foreground mode",
       agent,
       "2026-03-01T08:15:02.123456Z  INFO Talo Updater starting in foreground mode "
       "agent_id=agent-7 config=\"C:\\\\Talo\\\\config\\\\agent.toml\"\n"},
      {utc(2026, 1, 2, 3, 4, 5, 42), Level::Warn, "w", {}, "2026-01-02T03:04:05.000042Z  WARN w\n"},
      {utc(2024, 2, 29, 23, 59, 59, 999999), Level::Error, "e", mixed,
       "2024-02-29T23:59:59.999999Z ERROR e attempt=3 ok=false error=top\n"},
      {utc(2026, 12, 31), Level::Debug, "d", {}, "2026-12-31T00:00:00.000000Z DEBUG d\n"},
      {utc(2026, 7, 4, 12), Level::Trace, "", {}, "2026-07-04T12:00:00.000000Z TRACE \n"},
      // Below a microsecond the time is cut, not rounded.
      {utc(2026, 3, 1) + 999ns, Level::Info, "m", {}, "2026-03-01T00:00:00.000000Z  INFO m\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_log_line(c.stamp, c.level, c.message, c.fields), c.line);
  }
}

// Texts from a server reach messages and plain fields (an error that carries a release tag or
// an answer's body): each event stays one line, its controls escaped as the quoted form
// writes them, everything else as it is. Quoted fields already hold no controls.
TEST(LogLine, EscapesControlCharactersOfMessagesAndValues) {
  const std::string forged =
      "1.0\n2026-03-01T08:15:02.000000Z  INFO Update applied successfully version=6.6.6";
  const talo::log::Field fields[] = {
      talo::log::plain("error", talo::Error("GitHub API returned 403 Forbidden: \x1b[2J\x1b]0;t\x07"
                                            "\r\n\xc2\x9b"
                                            "31m")),
      talo::log::plain("version", std::string("v\0\x7f caf\xc3\xa9 \xe4\xb8\x96\tx", 15)),
      talo::log::quoted("path", "C:\\T\nlo"),
  };
  EXPECT_EQ(format_log_line(utc(2026, 3, 1, 8, 15, 2), Level::Error, forged, fields),
            "2026-03-01T08:15:02.000000Z ERROR 1.0\\n2026-03-01T08:15:02.000000Z  INFO Update "
            "applied successfully version=6.6.6 error=GitHub API returned 403 Forbidden: "
            "\\u{1b}[2J\\u{1b}]0;t\\u{7}\\r\\n\\u{9b}31m version=v\\0\\u{7f} caf\xc3\xa9 "
            "\xe4\xb8\x96\\tx path=\"C:\\\\T\\nlo\"\n");
}

// No line grows with the texts an event carries: the message and every value are cut at
// 16 KiB before their controls are escaped; a text of exactly 16 KiB stays whole.
TEST(LogLine, CutsLongMessagesAndValuesBeforeEscaping) {
  const std::string bound(16 * 1024, 'b');
  const std::string long_message = std::string(16 * 1024, 'm') + "tail";
  const std::string dels(16 * 1024 * 1024, '\x7f');
  const talo::log::Field fields[] = {
      talo::log::plain("latest", dels),
      talo::log::plain("exact", bound),
      talo::log::quoted("path", std::string(20000, 'p')),
  };
  const std::string expected =
      "2026-03-01T08:15:02.000000Z  INFO " + std::string(16 * 1024, 'm') +
      "\u2026 (cut: 16388 bytes in all) latest=" + talo_test::escaped_dels(16 * 1024) +
      "\u2026 (cut: 16777216 bytes in all) exact=" + bound + " path=\"" +
      std::string(16 * 1024 - 1, 'p') + "\u2026 (cut: 20002 bytes in all)\n";
  const auto stamp = utc(2026, 3, 1, 8, 15, 2);
  EXPECT_EQ(format_log_line(stamp, Level::Info, long_message, fields), expected);
  fmt::memory_buffer buffer;
  append_log_line(buffer, stamp, Level::Info, long_message, fields);
  EXPECT_EQ(fmt::to_string(buffer), expected);
}

}  // namespace
}  // namespace talo_updater
