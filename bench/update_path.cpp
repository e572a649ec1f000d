// update_path ARCHIVE WORK INSTALL: runs the portable part of an update as the updater does it,
// one step after another: the SHA-256 of ARCHIVE read in pieces, its extraction below
// WORK/extracted, and the copy of the release into the installation INSTALL. Prints the
// digest, each step's wall time in seconds and the process's peak resident set in KiB (from
// getrusage), one "name value" pair a line. Exits 0 on success; on failure prints the error
// with its whole chain to standard error and exits 1.
#include <fmt/format.h>
#include <sys/resource.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>

#include "common/archive/zip_extract.hpp"
#include "common/files/path_text.hpp"
#include "common/sha256.hpp"
#include "updater/src/update/updater_extract.hpp"
#include "updater/src/update/updater_files.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int failed(std::string_view step, const talo::Error& error) {
  fmt::print(stderr, "{}: {:#}\n", step, error);
  return 1;
}

// Runs copy_update_files as the updater does: awaited on an io_context, its file work on a
// blocking pool of one thread.
talo::Result<> copy_into_installation(const std::filesystem::path& extracted,
                                      const std::filesystem::path& install) {
  asio::io_context io;
  asio::thread_pool pool(1);
  std::optional<talo::Result<>> outcome;
  asio::co_spawn(io, talo_updater::copy_update_files(extracted, install, pool.get_executor()),
                 [&](std::exception_ptr e, talo::Result<> r) {
                   if (e) std::rethrow_exception(e);
                   outcome = std::move(r);
                 });
  io.run();
  pool.join();
  return std::move(*outcome);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: update_path ARCHIVE WORK INSTALL\n", stderr);
    return 2;
  }
  const auto archive = talo::path_from_utf8(argv[1]);
  const auto extracted = talo::path_from_utf8(argv[2]) / "extracted";
  const auto install = talo::path_from_utf8(argv[3]);
  const auto start = Clock::now();

  auto step = Clock::now();
  auto digest = talo::sha256_file(archive);
  if (!digest) return failed("sha256", digest.error());
  const double sha256_s = seconds_since(step);

  step = Clock::now();
  auto entries = talo::extract_zip(archive, extracted, talo_updater::kUpdateArchiveTexts);
  if (!entries) return failed("extract", entries.error());
  const double extract_s = seconds_since(step);

  step = Clock::now();
  if (auto copied = copy_into_installation(extracted, install); !copied) {
    return failed("copy", copied.error());
  }
  const double copy_s = seconds_since(step);
  const double total_s = seconds_since(start);

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  fmt::print(
      "sha256 {}\nentries {}\nsha256_s {:.3f}\nextract_s {:.3f}\ncopy_s {:.3f}\n"
      "total_s {:.3f}\npeak_rss_kib {}\n",
      talo::to_hex(*digest), *entries, sha256_s, extract_s, copy_s, total_s, usage.ru_maxrss);
  return 0;
}
