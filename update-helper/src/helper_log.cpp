/*
 * Builds the helper's log and writes to it. open_helper_log gathers a console writer, a clock and,
 * when the file opens, an append handle. log_line formats each message once, stamped with that
 * clock's time of day, and sends the line to whichever sinks exist. time_of_day_hms renders only
 * the time-of-day part of the clock value.
 */
#include "update-helper/src/helper_log.hpp"

#include <fmt/format.h>

#include <system_error>

#include "common/files/directories.hpp"
#include "common/text/printable.hpp"
#include "common/text/unicode_text.hpp"

namespace talo_helper {

std::filesystem::path helper_log_path() {
  return std::filesystem::path("C:\\Talo\\logs\\update-helper.log");
}

HelperLog open_helper_log(const std::filesystem::path& path,
                          std::function<void(std::string_view)> console,
                          std::function<std::chrono::system_clock::time_point()> wall_clock) {
  HelperLog log;
  log.console = std::move(console);
  log.wall_clock = std::move(wall_clock);
  (void)talo::create_dirs(path.parent_path());
  auto file = talo::AppendFile::open(path);
  // When the open fails, the log still works, writing to the console only.
  if (file) log.file.emplace(std::move(*file));
  return log;
}

void log_line(HelperLog& log, std::string_view message) {
  const std::string line =
      fmt::format("[{}] {}\n", time_of_day_hms(log.wall_clock()),
                  talo::escape_controls(talo::cut_text(message, talo::kMaxShownValueBytes)));
  if (log.console) {
    // Trimming removes the line end added by the format along with the surrounding white space,
    // and exactly one line end is then put back.
    std::string console(talo::trim_white_space(line));
    console += '\n';
    log.console(console);
  }
  if (log.file) (void)log.file->write(line);
}

std::string time_of_day_hms(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  // Whole seconds since 1970, for example 90061 s, which is one day plus 3661 s.
  const auto since = floor<seconds>(now - sys_seconds{});
  const std::int64_t total = since.count() < 0 ? 0 : since.count();
  // Continuing the example: 90061/3600 = 25, and 25 % 24 = 1; the minutes are 1 and the seconds
  // are 1, so the result is "01:01:01".
  return fmt::format("{:02}:{:02}:{:02}", (total / 3600) % 24, (total / 60) % 60, total % 60);
}

}  // namespace talo_helper
