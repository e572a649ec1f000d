/*
 * Sets up the updater's file logging. init_logging prunes and opens the current day's file, starts
 * a writer thread, and installs a sink. The sink filters each event by target and level, formats
 * it with a UTC timestamp on the emitting thread, and hands it to a bounded LineQueue. The writer
 * drains the queue in batches into DailyFile, which gathers bytes up to WRITE_CHUNK and moves to a
 * new file at each midnight of its clock. LogGuard owns the sink, queue and thread. Releasing it
 * removes the sink first, then queues a stop and waits a bounded time for the writer, detaching
 * the thread if it does not finish.
 */
#include "updater/src/logging.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "common/append_file.hpp"
#include "common/file_times.hpp"

namespace talo_updater {
namespace {

namespace fs = std::filesystem;
using talo::Error;
using talo::log::Level;
using time_point = std::chrono::system_clock::time_point;

// make_log_filter adds this target at Info last, replacing any directive the user gave for exactly
// this target.
constexpr std::string_view PROGRAM_TARGET = "talo_updater";
// Lines the writer gathers before it writes them to the file in one call.
constexpr std::size_t WRITE_CHUNK = 64 * 1024;
// How often the idle writer looks for new lines before it sleeps until woken.
constexpr int IDLE_CHECKS = 100;

// --- filter ----------------------------------------------------------------------------------

std::string_view trim(std::string_view s) {
  // Only ASCII blanks are trimmed.
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    // Folds ASCII letters only; other bytes must match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// The level of a directive: a level, or none for off; nothing when the text names no level.
std::optional<std::optional<Level>> parse_level(std::string_view text) {
  static constexpr std::pair<std::string_view, Level> names[] = {
      {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
      {"warn", Level::Warn},   {"error", Level::Error},
  };
  for (const auto& [name, level] : names) {
    if (equals_ignoring_case(text, name)) return std::optional<Level>(level);
  }
  if (equals_ignoring_case(text, "off")) return std::optional<Level>();
  return std::nullopt;
}

// An empty target passes this check, so parse_directive rejects empty targets first.
bool valid_target(std::string_view target) {
  return std::ranges::all_of(target, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '-' || c == '.';
  });
}

// A bare level applies to every target through the empty target; "talo_updater::ipc_client =
// trace" is trimmed on both sides of '='. Only the first '=' splits, so "a=b=c" fails with invalid
// level `b=c`.
talo::Result<LogFilter::Directive> parse_directive(std::string_view text) {
  constexpr std::string_view levels = "trace, debug, info, warn, error or off";
  std::size_t eq = text.find('=');
  if (eq == std::string_view::npos) {
    if (auto level = parse_level(text)) return LogFilter::Directive{"", *level};
    return talo::fail(fmt::format("expected a level ({}) or target=level", levels));
  }
  std::string_view target = trim(text.substr(0, eq));
  std::string_view level_text = trim(text.substr(eq + 1));
  if (target.empty()) return talo::fail("missing target before `=`");
  if (!valid_target(target)) return talo::fail(fmt::format("invalid target `{}`", target));
  auto level = parse_level(level_text);
  if (!level) {
    return talo::fail(fmt::format("invalid level `{}`, expected {}", level_text, levels));
  }
  return LogFilter::Directive{std::string(target), *level};
}

// A later directive for the same target replaces the earlier one in its place, so "debug,warn"
// ends with the empty target at Warn.
void add_directive(std::vector<LogFilter::Directive>& directives, LogFilter::Directive d) {
  auto same = std::ranges::find(directives, d.target, &LogFilter::Directive::target);
  if (same != directives.end()) {
    *same = std::move(d);
  } else {
    directives.push_back(std::move(d));
  }
}

// --- line format -----------------------------------------------------------------------------

// Appends text to a std::string or an fmt buffer.
inline void put(std::string& out, std::string_view text) { out.append(text); }
inline void put(fmt::memory_buffer& out, std::string_view text) {
  out.append(text.data(), text.data() + text.size());
}

// Writes digits in reverse, pads with zeros to `width`, then puts the sign before them. So 7 at
// width 2 gives "07" and -5 at width 4 gives "-0005". Negating through unsigned arithmetic keeps
// the most negative value exact.
template <class Out>
void put_digits(Out& out, long long value, int width) {
  char digits[24];
  int n = 0;
  bool negative = value < 0;
  unsigned long long v = negative ? 0ULL - static_cast<unsigned long long>(value)
                                  : static_cast<unsigned long long>(value);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n < width && n < static_cast<int>(sizeof digits)) digits[n++] = '0';
  if (negative) digits[n++] = '-';
  std::reverse(digits, digits + n);
  put(out, std::string_view(digits, static_cast<std::size_t>(n)));
}

// Indexes the texts by the enum's numeric value, so they must keep Level's order. Every text is
// five characters wide so that the message column lines up.
std::string_view level_text(Level level) {
  static constexpr std::array<std::string_view, 5> texts = {"TRACE", "DEBUG", " INFO", " WARN",
                                                            "ERROR"};
  auto i = static_cast<std::size_t>(level);
  return i < texts.size() ? texts[i] : "  ???";
}

// Produces "YYYY-MM-DDTHH:MM:SS.ffffffZ LEVEL message name=value..." plus a newline. floor
// truncates the stamp to microseconds and, for times before the epoch, keeps the time of day
// non-negative.
template <class Out>
void put_log_line(Out& out, time_point stamp, Level level, std::string_view message,
                  std::span<const talo::log::Field> fields) {
  using namespace std::chrono;
  auto micros = floor<microseconds>(stamp);
  auto day = floor<days>(micros);
  year_month_day date(day);
  hh_mm_ss<microseconds> time(micros - day);
  put_digits(out, static_cast<int>(date.year()), 4);
  put(out, "-");
  put_digits(out, static_cast<unsigned>(date.month()), 2);
  put(out, "-");
  put_digits(out, static_cast<unsigned>(date.day()), 2);
  put(out, "T");
  put_digits(out, time.hours().count(), 2);
  put(out, ":");
  put_digits(out, time.minutes().count(), 2);
  put(out, ":");
  put_digits(out, time.seconds().count(), 2);
  put(out, ".");
  put_digits(out, time.subseconds().count(), 6);
  put(out, "Z ");
  put(out, level_text(level));
  put(out, " ");
  put(out, message);
  for (const auto& f : fields) {
    put(out, " ");
    put(out, f.name);
    put(out, "=");
    put(out, f.value);
  }
  put(out, "\n");
}

// --- files -----------------------------------------------------------------------------------

// Returns whether a file name is valid text: UTF-8 where names are bytes, UTF-16 where they
// are wide characters.
template <class Char>
bool valid_name(std::basic_string_view<Char> name) {
  // The UTF-8 branch rejects lead bytes it does not know, truncated sequences, overlong forms,
  // surrogates and code points above U+10FFFF. Example: the bytes C0 80 decode to 0, which is
  // below min_by_len[2] = 0x80, so the name is refused.
  if constexpr (sizeof(Char) == 1) {
    std::size_t i = 0;
    while (i < name.size()) {
      auto c = static_cast<unsigned char>(name[i]);
      std::size_t len = c < 0x80           ? 1
                        : (c >> 5) == 0x6  ? 2
                        : (c >> 4) == 0xe  ? 3
                        : (c >> 3) == 0x1e ? 4
                                           : 0;
      if (len == 0 || i + len > name.size()) return false;
      std::uint32_t cp = len == 1 ? c : len == 2 ? c & 0x1f : len == 3 ? c & 0x0f : c & 0x07;
      for (std::size_t k = 1; k < len; ++k) {
        auto cc = static_cast<unsigned char>(name[i + k]);
        if ((cc & 0xc0) != 0x80) return false;
        cp = (cp << 6) | (cc & 0x3f);
      }
      constexpr std::uint32_t min_by_len[] = {0, 0, 0x80, 0x800, 0x10000};
      if (cp < min_by_len[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
      i += len;
    }
    return true;
  } else {
    // The UTF-16 branch accepts a high surrogate only when a low one follows it, and rejects a low
    // surrogate that stands alone.
    for (std::size_t i = 0; i < name.size(); ++i) {
      auto c = static_cast<std::uint32_t>(name[i]);
      if (c >= 0xd800 && c <= 0xdbff) {
        if (i + 1 >= name.size()) return false;
        auto next = static_cast<std::uint32_t>(name[i + 1]);
        if (next < 0xdc00 || next > 0xdfff) return false;
        ++i;
      } else if (c >= 0xdc00 && c <= 0xdfff) {
        return false;
      }
    }
    return true;
  }
}

// Widens each byte of the prefix to the name's character type, which compares correctly only for
// an ASCII prefix.
template <class Char>
bool has_prefix(std::basic_string_view<Char> name, std::string_view prefix) {
  if (name.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (name[i] != static_cast<Char>(prefix[i])) return false;
  }
  return true;
}

// Returns the path as UTF-8 text for messages; never throws.
std::string display(const fs::path& p) {
  try {
    auto u8 = p.u8string();
    return std::string(u8.begin(), u8.end());
  } catch (const std::exception&) {
    return "<path that is not valid text>";
  }
}

Error os_error(const std::error_code& ec) {
  return Error::os(static_cast<std::uint32_t>(ec.value()), ec.message());
}

fs::path day_file(const fs::path& dir, time_point t) { return dir / log_file_name(t); }

// Midnight of the following day in the clock's UTC day grid; floor also gives the right day for
// times before the epoch.
time_point next_midnight(time_point t) {
  return std::chrono::floor<std::chrono::days>(t) + std::chrono::days(1);
}

// Opens the day's file for appending; when that fails, creates the directory and tries again.
talo::Result<talo::AppendFile> open_day_file(const fs::path& dir, time_point now) {
  auto file = talo::AppendFile::open(day_file(dir, now));
  if (file) return file;
  std::error_code ec;
  fs::create_directories(dir, ec);
  return talo::AppendFile::open(day_file(dir, now));
}

// Write and flush errors are ignored, since this is the last place to report anything.
void write_to(std::FILE* stream, std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// The daily file writer; used only by the background thread once built.
class DailyFile {
 public:
  // The first rollover is the midnight after `opened`, so a file opened late in the day rolls at
  // the very next midnight.
  DailyFile(fs::path dir, bool retention, WallClock clock, Report report, talo::AppendFile file,
            time_point opened)
      : dir_(std::move(dir)),
        retention_(retention),
        clock_(std::move(clock)),
        report_(std::move(report)),
        file_(std::move(file)),
        next_rollover_(next_midnight(opened)) {}

  // Adds one line, first moving to the new day's file when the time of writing has reached
  // the next midnight.
  void write(std::string_view line) {
    // Rollover is checked as each line is written, using the file clock; a day without lines never
    // creates its file.
    time_point now = clock_();
    if (now >= next_rollover_) roll_over(now);
    buffer_ += line;
    if (buffer_.size() >= WRITE_CHUNK) flush();
  }

  // Writes the gathered lines; a failed write loses them without a report.
  void flush() {
    if (buffer_.empty()) return;
    (void)file_.write(buffer_);
    buffer_.clear();
  }

 private:
  // Flushes first so that the gathered lines stay in the old day's file. next_rollover_ advances
  // before the open, so a failed open is reported once per day instead of once per line, and
  // writing goes on into the old file. Retention runs before the open and leaves room for the new
  // file.
  void roll_over(time_point now) {
    flush();
    next_rollover_ = next_midnight(now);
    if (retention_) apply_log_retention(dir_, report_);
    auto file = open_day_file(dir_, now);
    if (!file) {
      report_(fmt::format("Couldn't create writer for logs: {}", file.error()));
      return;
    }
    file_ = std::move(*file);
  }

  fs::path dir_;
  bool retention_;
  WallClock clock_;
  Report report_;
  talo::AppendFile file_;
  time_point next_rollover_;
  std::string buffer_;
};

// The bounded queue between the emitting threads and the background writer. Lines are kept
// back to back in one buffer that the writer swaps for its own, so that queueing a line
// allocates nothing once the buffers have grown. A queued stop takes one place of the
// capacity.
struct LineQueue {
  // The capacity counts lines, not bytes.
  explicit LineQueue(std::size_t capacity) : capacity(capacity) {}

  // Queues `line`, or drops it when the queue is full or stopping; never waits for the writer.
  void push(std::string_view line) {
    bool wake;
    {
      std::lock_guard lock(mutex);
      // A full or stopping queue drops the line silently, so an emitting thread never blocks on
      // the file.
      if (stop || abandoned || ends.size() >= capacity) return;
      bytes.append(line);
      ends.push_back(bytes.size());
      // Only a writer that marked itself idle gets a notify call, so pushes during a burst make
      // none.
      wake = writer_idle;
      writer_idle = false;
    }
    if (wake) writer_wake.notify_one();
  }

  // Reads shared state, so the caller must hold `mutex`, as the predicates in release do.
  std::size_t queued() const { return ends.size(); }

  // The background thread: writes every line in queue order until a stop is taken.
  void run(DailyFile file) {
    std::string batch_bytes;
    std::vector<std::size_t> batch_ends;
    for (;;) {
      bool last;
      {
        std::unique_lock lock(mutex);
        // Stay awake a moment before sleeping, so that a burst of lines costs the emitters
        // few wake-up calls.
        for (int i = 0; i < IDLE_CHECKS && ends.empty() && !stop && !abandoned; ++i) {
          lock.unlock();
          std::this_thread::yield();
          lock.lock();
        }
        while (ends.empty() && !stop && !abandoned) {
          writer_idle = true;
          writer_wake.wait(lock);
        }
        writer_idle = false;
        // Swapping hands the queued lines to the writer and returns its cleared buffers, capacity
        // kept, to the queue, so emitters can queue again while the file is written.
        bytes.swap(batch_bytes);
        ends.swap(batch_ends);
        // Lines queued before the stop or the abandon are in this batch, so they are written
        // before the loop ends.
        last = stop || abandoned;
      }
      // Wakes release when it is waiting for room to queue the stop.
      changed.notify_all();
      std::size_t begin = 0;
      // `ends` holds each line's end offset; for example ends {10, 25} gives the lines [0, 10) and
      // [10, 25).
      for (std::size_t end : batch_ends) {
        file.write(std::string_view(batch_bytes).substr(begin, end - begin));
        begin = end;
      }
      file.flush();
      batch_bytes.clear();
      batch_ends.clear();
      if (last) break;
    }
    {
      std::lock_guard lock(mutex);
      finished = true;
    }
    changed.notify_all();
  }

  const std::size_t capacity;
  std::mutex mutex;
  std::condition_variable writer_wake;
  // Signalled when the writer has taken lines (room appeared) and when it has finished.
  std::condition_variable changed;
  std::string bytes;
  std::vector<std::size_t> ends;
  bool writer_idle = false;
  bool stop = false;
  bool abandoned = false;
  bool finished = false;
};

// write ignores the target because the logging core has already asked enabled() for it.
class LogSink final : public talo::log::Sink {
 public:
  LogSink(LogFilter filter, WallClock clock, std::shared_ptr<LineQueue> queue)
      : filter_(std::move(filter)), clock_(std::move(clock)), queue_(std::move(queue)) {}

  bool enabled(Level level, std::string_view target) const override {
    return filter_.enabled(level, target);
  }

  void write(Level level, std::string_view, std::string_view message,
             std::span<const talo::log::Field> fields) override {
    // Formatted on the emitting thread with the stamp clock, which is separate from the file clock
    // that decides rollover.
    fmt::memory_buffer line;
    put_log_line(line, clock_(), level, message, fields);
    queue_->push(std::string_view(line.data(), line.size()));
  }

 private:
  const LogFilter filter_;
  const WallClock clock_;
  const std::shared_ptr<LineQueue> queue_;
};

}  // namespace

// --- public ----------------------------------------------------------------------------------

LogFilter::LogFilter(std::vector<Directive> directives) : directives_(std::move(directives)) {
  std::ranges::stable_sort(directives_, std::ranges::greater{},
                           [](const Directive& d) { return d.target.size(); });
}

bool LogFilter::enabled(Level level, std::string_view target) const {
  for (const auto& d : directives_) {
    // The empty target matches every target; an off directive disables the target, and a target
    // that matches nothing is disabled.
    if (target.starts_with(d.target)) return d.level && level >= *d.level;
  }
  return false;
}

// Splits on commas, skips empty parts, reports and skips bad ones, then forces the program's own
// target. Example: "warn, talo_updater=debug" ends as the empty target at Warn and talo_updater at
// Info.
LogFilter make_log_filter(std::string_view directives, const Report& report) {
  std::vector<LogFilter::Directive> parsed;
  std::string_view rest = directives;
  while (true) {
    std::size_t comma = rest.find(',');
    std::string_view part = trim(rest.substr(0, comma));
    if (!part.empty()) {
      if (auto d = parse_directive(part)) {
        add_directive(parsed, std::move(*d));
      } else if (report) {
        report(fmt::format("ignoring `{}`: {}", part, d.error()));
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  add_directive(parsed, {std::string(PROGRAM_TARGET), Level::Info});
  return LogFilter(std::move(parsed));
}

std::string format_log_line(time_point stamp, Level level, std::string_view message,
                            std::span<const talo::log::Field> fields) {
  std::string out;
  put_log_line(out, stamp, level, message, fields);
  return out;
}

// The name is LOG_FILE_PREFIX, a dot and the UTC date as YYYY-MM-DD.
std::string log_file_name(time_point t) {
  std::chrono::year_month_day date(std::chrono::floor<std::chrono::days>(t));
  std::string name(LOG_FILE_PREFIX);
  name += '.';
  put_digits(name, static_cast<int>(date.year()), 4);
  name += '-';
  put_digits(name, static_cast<unsigned>(date.month()), 2);
  name += '-';
  put_digits(name, static_cast<unsigned>(date.day()), 2);
  return name;
}

// Considers only regular files, not links, whose names are valid text and start with
// LOG_FILE_PREFIX. They are sorted by creation time, oldest first, with ties broken by path. With
// N such files, N - (LOG_FILES_KEPT - 1) of them are removed, so that the file about to be opened
// makes LOG_FILES_KEPT. A listing error stops before anything is removed.
void apply_log_retention(const fs::path& log_dir, const Report& report) {
  auto say = [&](std::string line) {
    if (report) report(line);
  };
  auto listing_failed = [&](const std::error_code& ec) {
    say(fmt::format("Error reading the log directory/files: {}", os_error(ec)));
  };
  struct LogFile {
    fs::path path;
    time_point created;
  };
  std::vector<LogFile> files;
  std::error_code ec;
  fs::directory_iterator it(log_dir, ec);
  if (ec) return listing_failed(ec);
  // An increment that fails may end the loop with ec set; the check after the loop reports that
  // case.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return listing_failed(ec);
    const fs::path& path = it->path();
    auto name = path.filename().native();
    using Char = fs::path::value_type;
    if (!valid_name(std::basic_string_view<Char>(name)) ||
        !has_prefix(std::basic_string_view<Char>(name), LOG_FILE_PREFIX)) {
      continue;
    }
    std::error_code status_ec;
    auto status = it->symlink_status(status_ec);
    if (status_ec || !fs::is_regular_file(status)) continue;
    auto created = talo::file_creation_time(path);
    // A file whose creation time cannot be read is reported and left out, so it is never removed.
    if (!created) {
      say(fmt::format("Error reading the log directory/files: {}", created.error()));
      continue;
    }
    files.push_back({path, *created});
  }
  if (ec) return listing_failed(ec);
  if (files.size() < LOG_FILES_KEPT) return;
  std::ranges::sort(files, [](const LogFile& a, const LogFile& b) {
    return a.created != b.created ? a.created < b.created : a.path < b.path;
  });
  std::size_t excess = files.size() - (LOG_FILES_KEPT - 1);
  for (std::size_t i = 0; i < excess; ++i) {
    std::error_code remove_ec;
    fs::remove(files[i].path, remove_ec);
    if (remove_ec) {
      say(fmt::format("Failed to remove old log file {}: {}", display(files[i].path),
                      os_error(remove_ec)));
    }
  }
}

struct LogGuard::State {
  std::unique_ptr<LogSink> sink;
  std::shared_ptr<LineQueue> queue;
  std::thread writer;
  Report report_output;
  std::chrono::milliseconds stop_queue_timeout;
  std::chrono::milliseconds stop_wait_timeout;
};

LogGuard::LogGuard(std::unique_ptr<State> state) : state_(std::move(state)) {}
LogGuard::LogGuard(LogGuard&&) noexcept = default;
// This object's own writer is shut down before it takes over the other's state.
LogGuard& LogGuard::operator=(LogGuard&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}
LogGuard::~LogGuard() { release(); }

// The sink is removed first, then the stop is queued; a stop needs a free place. If no place opens
// within stop_queue_timeout, the queue is marked abandoned and the thread detached; the writer
// still drains what was queued. Otherwise release waits up to stop_wait_timeout for `finished`,
// then joins or detaches.
void LogGuard::release() {
  if (!state_) return;
  std::unique_ptr<State> state = std::move(state_);
  // From here on no emit reaches the sink, so every line it will ever queue is queued.
  talo::log::remove_sink(state->sink.get());
  state->sink.reset();
  LineQueue& q = *state->queue;
  std::unique_lock lock(q.mutex);
  bool room =
      q.changed.wait_for(lock, state->stop_queue_timeout, [&] { return q.queued() < q.capacity; });
  if (!room) {
    // The writer ends by itself once it has written what is queued.
    q.abandoned = true;
    lock.unlock();
    q.writer_wake.notify_one();
    state->writer.detach();
    Error error(
        fmt::format("no room in the log queue within {} ms", state->stop_queue_timeout.count()));
    state->report_output(fmt::format("Failed to send shutdown signal to logging worker. Error: {}",
                                     talo::quoted(error.message())));
    return;
  }
  q.stop = true;
  lock.unlock();
  q.writer_wake.notify_one();
  // Locked again only to wait for the writer's `finished` flag.
  lock.lock();
  bool finished = q.changed.wait_for(lock, state->stop_wait_timeout, [&] { return q.finished; });
  lock.unlock();
  if (finished) {
    state->writer.join();
  } else {
    state->writer.detach();
  }
}

talo::Result<LogGuard> init_logging(const fs::path& log_dir) {
  return init_logging(log_dir, LogSettings{});
}

// The retention run and the first open use one file-clock reading. If the open fails, a second try
// takes a fresh reading and sets retention off, which also disables pruning at each rollover. The
// sink is installed last, so no line is queued before the writer thread exists.
talo::Result<LogGuard> init_logging(const fs::path& log_dir, LogSettings settings) {
  Report report_error = settings.report_error
                            ? std::move(settings.report_error)
                            : Report([](std::string_view line) { write_to(stderr, line); });
  Report report_output = settings.report_output
                             ? std::move(settings.report_output)
                             : Report([](std::string_view line) { write_to(stdout, line); });

  if (!settings.stamp_clock) settings.stamp_clock = std::chrono::system_clock::now;
  if (!settings.file_clock) settings.file_clock = std::chrono::system_clock::now;

  std::error_code ec;
  // The error is ignored; a directory that cannot be made shows up as the open failure.
  fs::create_directories(log_dir, ec);

  // Build the daily file with retention, else once more without it.
  bool retention = true;
  time_point opened = settings.file_clock();
  apply_log_retention(log_dir, report_error);
  auto file = open_day_file(log_dir, opened);
  if (!file) {
    retention = false;
    opened = settings.file_clock();
    file = open_day_file(log_dir, opened);
  }
  if (!file) {
    return talo::fail(std::move(file.error())
                          .context(fmt::format("Failed to open log file {}",
                                               talo::quoted(display(day_file(log_dir, opened))))));
  }

  // A capacity of 0 is raised to 1 so that release can always queue its stop once the writer has
  // drained the queue.
  auto queue = std::make_shared<LineQueue>(std::max<std::size_t>(settings.queue_capacity, 1));
  auto state = std::make_unique<LogGuard::State>();
  state->queue = queue;
  state->report_output = std::move(report_output);
  state->stop_queue_timeout = settings.stop_queue_timeout;
  state->stop_wait_timeout = settings.stop_wait_timeout;
  try {
    // DailyFile is built here and moved into the thread, which alone uses it from then on; the
    // file clock goes with it, while the stamp clock goes to the sink.
    state->writer = std::thread([queue](DailyFile daily) { queue->run(std::move(daily)); },
                                DailyFile(log_dir, retention, std::move(settings.file_clock),
                                          report_error, std::move(*file), opened));
  } catch (const std::system_error& e) {
    return talo::fail(Error::os(static_cast<std::uint32_t>(e.code().value()), e.code().message())
                          .context("Failed to start the log writer thread"));
  }

  std::string directives;
  // Directives given in the settings take precedence over the LOG_FILTER_ENV variable; with
  // neither, only the program's own target logs, at Info.
  if (settings.filter_directives) {
    directives = *settings.filter_directives;
  } else if (const char* env = std::getenv(std::string(LOG_FILTER_ENV).c_str())) {
    directives = env;
  }
  state->sink = std::make_unique<LogSink>(make_log_filter(directives, report_error),
                                          std::move(settings.stamp_clock), queue);
  talo::log::install_sink(state->sink.get());
  return LogGuard(std::move(state));
}

}  // namespace talo_updater
