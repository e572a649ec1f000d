// http_download URL PATH [RUNS]: downloads URL into the file PATH RUNS times (default 1) with
// the system's HTTP client as the programs stream a release archive (BlockingHttpClient,
// require_success, a bound of 4 GiB, the 60-second idle time-out), and prints for each run the
// bytes and the wall time, then the process's working set before the first download and its
// peak working set and peak private bytes at the end (GetProcessMemoryInfo), one "name value"
// pair a line. Exits 0 on success; on failure prints the error with its whole chain to
// standard error and exits 1.
#include <windows.h>
// After <windows.h>, which psapi.h needs.
#include <fmt/format.h>
#include <psapi.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/files/path_text.hpp"
#include "common/system/system.hpp"

namespace {

PROCESS_MEMORY_COUNTERS memory_counters() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) {
    fmt::print(stderr, "GetProcessMemoryInfo failed ({})\n", ::GetLastError());
  }
  return counters;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fputs("usage: http_download URL PATH [RUNS]\n", stderr);
    return 2;
  }
  const std::string url = argv[1];
  const auto path = talo::path_from_utf8(argv[2]);
  const int runs = argc == 4 ? std::atoi(argv[3]) : 1;
  using namespace std::chrono_literals;

  auto client = talo::system_blocking_http_client({.user_agent = "talo-bench", .timeout = 30min});
  if (!client) {
    fmt::print(stderr, "{:#}\n", client.error());
    return 1;
  }
  const PROCESS_MEMORY_COUNTERS before = memory_counters();
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto got = client->download(
        url, path,
        {.max_bytes = std::uint64_t{4} << 30, .idle_timeout = 60s, .require_success = true});
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!got) {
      fmt::print(stderr, "{:#}\n", got.error());
      return 1;
    }
    if (!got->success()) {
      fmt::print(stderr, "status {}\n", got->status);
      return 1;
    }
    fmt::print("bytes {}\nseconds {:.3f}\n", got->bytes, secs);
  }
  const PROCESS_MEMORY_COUNTERS after = memory_counters();
  fmt::print("working_set_before_kib {}\npeak_working_set_kib {}\npeak_private_kib {}\n",
             before.WorkingSetSize / 1024, after.PeakWorkingSetSize / 1024,
             after.PeakPagefileUsage / 1024);
  return 0;
}
