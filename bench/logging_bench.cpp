// Costs of the log set-up: emitting an event that is written, emitting one the filter refuses,
// and the background writer's sustained rate of lines into a file.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tests/support/temp_dir.hpp"
#include "updater/src/logging/logging.hpp"

namespace {

namespace fs = std::filesystem;
using talo_test::TempDir;
using talo_updater::init_logging;
using talo_updater::LogSettings;

LogSettings quiet_settings() {
  LogSettings s;
  s.filter_directives = "";
  s.report_error = [](std::string_view) {};
  s.report_output = [](std::string_view) {};
  return s;
}

std::size_t lines_in(const fs::path& dir) {
  std::size_t lines = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::FILE* f = std::fopen(e.path().c_str(), "rb");
    if (f == nullptr) continue;
    char buffer[1 << 16];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
      for (std::size_t i = 0; i < n; ++i) lines += buffer[i] == '\n';
    }
    std::fclose(f);
  }
  return lines;
}

// The logging set up once for all threads of a benchmark run; thread 0 makes and ends it,
// the loop's start and end keep the other threads inside that span.
struct Shared {
  std::optional<TempDir> dir;
  std::optional<talo_updater::LogGuard> guard;
};
Shared shared;

bool set_up(benchmark::State& state) {
  if (state.thread_index() != 0) return true;
  shared.dir.emplace();
  auto guard = init_logging(shared.dir->path(), quiet_settings());
  if (!guard) {
    state.SkipWithError(guard.error().message().c_str());
    return false;
  }
  shared.guard.emplace(std::move(*guard));
  return true;
}

// Ends the logging; returns the lines that reached the file.
std::size_t tear_down(benchmark::State& state) {
  if (state.thread_index() != 0) return 0;
  shared.guard.reset();
  std::size_t lines = lines_in(shared.dir->path());
  shared.dir.reset();
  return lines;
}

// One INFO event with three fields that the filter passes; the writer runs meanwhile. The
// counter `written` is the share of events that reached the file (the rest found the queue
// full and were dropped).
void BM_EmitWritten(benchmark::State& state) {
  if (!set_up(state)) return;
  const std::string path = "C:\\Talo\\updates\\0.5.0\\extracted";
  std::int64_t attempt = 0;
  for (auto _ : state) {
    talo::log::info("talo_updater::watchdog", "Agent stopped, attempting restart",
                    {talo::log::plain("attempt", ++attempt), talo::log::plain("max", 10),
                     talo::log::quoted("path", path)});
  }
  std::size_t lines = tear_down(state);
  if (state.thread_index() == 0) {
    state.counters["written"] =
        static_cast<double>(lines) / static_cast<double>(state.iterations() * state.threads());
  }
}
BENCHMARK(BM_EmitWritten)->Threads(1)->Threads(4)->UseRealTime();

// The same call at DEBUG for a module at INFO: the caller renders the fields, the filter
// refuses the event.
void BM_EmitFilteredOut(benchmark::State& state) {
  if (!set_up(state)) return;
  const std::string path = "C:\\Talo\\updates\\0.5.0\\extracted";
  std::int64_t attempt = 0;
  for (auto _ : state) {
    talo::log::debug("talo_updater::ipc_client", "Agent stopped, attempting restart",
                     {talo::log::plain("attempt", ++attempt), talo::log::plain("max", 10),
                      talo::log::quoted("path", path)});
  }
  tear_down(state);
}
BENCHMARK(BM_EmitFilteredOut)->Threads(1)->Threads(4)->UseRealTime();

// The filter's refusal alone, as a caller that asks enabled() before rendering fields.
void BM_EnabledFilteredOut(benchmark::State& state) {
  if (!set_up(state)) return;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        talo::log::enabled(talo::log::Level::Debug, "talo_updater::ipc_client"));
  }
  tear_down(state);
}
BENCHMARK(BM_EnabledFilteredOut)->Threads(1)->Threads(4)->UseRealTime();

// Formatting one line alone (time stamp, level, message, three rendered fields).
void BM_FormatLine(benchmark::State& state) {
  const talo::log::Field fields[] = {talo::log::plain("attempt", 3), talo::log::plain("max", 10),
                                     talo::log::quoted("path", "C:\\Talo\\updates\\0.5.0")};
  auto now = std::chrono::system_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(talo_updater::format_log_line(
        now, talo::log::Level::Info, "Agent stopped, attempting restart", fields));
  }
}
BENCHMARK(BM_FormatLine);

// Holds the writer back until the queue is filled, so that only writing is timed.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool armed = false;
  bool open = false;
};

// The background writer's sustained rate: a full queue of typical lines, written out into the
// day's file, timed from the writer's start until the guard's release has seen it end.
void BM_WriterSustained(benchmark::State& state) {
  const auto lines = static_cast<std::size_t>(state.range(0));
  const std::string path = "C:\\Talo\\updates\\0.5.0\\extracted";
  for (auto _ : state) {
    state.PauseTiming();
    TempDir dir;
    auto gate = std::make_shared<Gate>();
    LogSettings s = quiet_settings();
    s.queue_capacity = lines + 1;
    s.stop_wait_timeout = std::chrono::minutes(5);
    s.file_clock = [gate] {
      std::unique_lock lock(gate->mutex);
      gate->cv.wait(lock, [&] { return !gate->armed || gate->open; });
      return std::chrono::system_clock::now();
    };
    auto guard = init_logging(dir.path(), std::move(s));
    if (!guard) {
      state.SkipWithError(guard.error().message().c_str());
      return;
    }
    {
      std::lock_guard lock(gate->mutex);
      gate->armed = true;
    }
    for (std::size_t i = 0; i < lines; ++i) {
      talo::log::info("talo_updater::watchdog", "Agent stopped, attempting restart",
                      {talo::log::plain("attempt", i), talo::log::plain("max", 10),
                       talo::log::quoted("path", path)});
    }
    state.ResumeTiming();
    {
      std::lock_guard lock(gate->mutex);
      gate->open = true;
    }
    gate->cv.notify_all();
    guard->release();
    state.PauseTiming();
    if (lines_in(dir.path()) != lines) state.SkipWithError("not every line was written");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(lines));
}
BENCHMARK(BM_WriterSustained)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
