/*
 * Applies one downloaded release to the installation in two phases. Update::run first runs
 * prepare: it creates the staging directory, downloads the archive, checks its SHA-256 when the
 * release names one, extracts it, checks that it holds update files and backs up the installation,
 * all before the agent is touched. Only then does it run transaction, which stops the agent and
 * the tray, copies the files in, and starts the agent and waits for it. Every failure in the
 * transaction restores the backup, restarts the agent and writes an update result record.
 */
#include "updater/src/update/update_apply.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "common/blocking_pool.hpp"
#include "common/files/backup_state.hpp"
#include "common/files/directories.hpp"
#include "common/files/output_file.hpp"
#include "common/files/path_text.hpp"
#include "common/log.hpp"
#include "common/sha256.hpp"
#include "common/text/ascii_case.hpp"
#include "updater/src/update/staging_area.hpp"
#include "updater/src/update/updater_extract.hpp"
#include "updater/src/update/updater_files.hpp"
#include "updater/src/update/updater_record.hpp"
#include "updater/src/update/updater_tray.hpp"
#include "updater/src/watchdog/health.hpp"

namespace talo_updater {
namespace {

namespace fs = std::filesystem;
namespace log = talo::log;

constexpr std::string_view kTarget = "talo_updater::updater";
// The agent's process, ended by force when the agent does not stop for the restore.
constexpr std::string_view kAgentImageName = "talo-agent.exe";

// Takes an unsigned char so that bytes of 0x80 and above, as in UTF-8 names, pass, while control
// characters, DEL and the listed punctuation are refused.
bool refused_in_file_name(unsigned char c) {
  constexpr std::string_view refused = "\\/:*?\"<>|";
  return c < 0x20 || c == 0x7F || refused.find(static_cast<char>(c)) != std::string_view::npos;
}

// `dir` is taken by value so that it lives in the coroutine frame while the blocking lambda, which
// captures it by reference, runs on the pool.
asio::awaitable<talo::Result<>> create_dirs(fs::path dir, asio::any_io_executor pool) {
  co_return co_await talo::run_blocking(std::move(pool), [&] { return talo::create_dirs(dir); });
}

// Writes the installed version's text exactly; failures are not reported.
void write_current_version(const fs::path& data_dir, const std::string& version) {
  // When the updates directory cannot be made, nothing is written at all.
  if (!talo::create_dirs(updates_dir(data_dir))) return;
  (void)talo::write_whole_file(current_version_file(data_dir), version);
}

// One update in progress: the inputs and the paths formed from them.
class Update {
 public:
  Update(const UpdaterConfig& config, fs::path install, std::string from_version,
         const UpdateInfo& release, ApplyPlatform& platform)
      : install_(std::move(install)),
        from_version_(std::move(from_version)),
        release_(release),
        platform_(platform),
        staging_(release_staging_dir(config.agent.data_dir, release.version)),
        archive_(staging_ / talo::path_from_utf8(archive_file_name(release.download_url))),
        extracted_(extracted_dir(staging_)),
        backup_(backup_dir(config.agent.data_dir)),
        data_dir_(config.agent.data_dir),
        self_update_enabled_(config.updater.self_update_enabled) {}

  // A failure in prepare returns before the agent is stopped, passing its error on unchanged, and
  // writes no result record.
  asio::awaitable<talo::Result<bool>> run() {
    auto prepared = co_await prepare();
    if (!prepared) co_return talo::fail(std::move(prepared.error()));
    co_return co_await transaction();
  }

 private:
  // Staging, download, digest, extraction and backup: nothing is stopped or changed yet.
  asio::awaitable<talo::Result<>> prepare() {
    auto& pool = platform_.blocking_pool;
    // The staging directory must exist first, because the download writes the archive into it.
    if (auto made = co_await create_dirs(staging_, pool); !made) co_return made;

    // The client's timeout is the limit for the whole download; the idle limit and the byte cap
    // are set per download below.
    auto client = platform_.http(talo::HttpClientSettings{.user_agent = kUpdaterUserAgent,
                                                          .timeout = platform_.download.total});
    if (!client) co_return talo::fail(std::move(client.error()));

    log::info(kTarget, "Downloading update",
              {log::plain("url", release_.download_url), log::plain("size", release_.size)});
    auto downloaded = co_await (*client)->download(
        release_.download_url, archive_,
        talo::DownloadOptions{.max_bytes = platform_.download.max_bytes,
                              .idle_timeout = platform_.download.idle,
                              .require_success = true});
    // The error keeps its cause and gains a context chosen by download_error_context from the kind
    // of HTTP error.
    if (!downloaded) {
      std::string context(detail::download_error_context(downloaded.error()));
      co_return talo::fail(std::move(downloaded.error()).context(std::move(context)));
    }
    // A completed response whose status is not a success is turned into an error that carries the
    // status text.
    if (!downloaded->success()) {
      co_return talo::fail(
          fmt::format("Download failed with status {}", talo::status_text(downloaded->status)));
    }
    log::debug(
        kTarget, "Downloaded",
        {log::Field{"path", talo::quoted_path(archive_)}, log::plain("size", downloaded->bytes)});

    // Without a digest the archive is used unchecked, with only a warning; with one, a mismatch or
    // a read failure ends prepare.
    if (!release_.sha256) {
      log::warn(kTarget, "No SHA256 checksum \u2014 skipping verification");
    } else {
      auto checked = co_await talo::run_blocking(
          pool, [&] { return talo::check_sha256_file(archive_, *release_.sha256); });
      if (!checked) co_return checked;
      log::info(kTarget, "SHA256 checksum verified");
    }

    if (auto made = co_await create_dirs(extracted_, pool); !made) co_return made;
    auto unpacked =
        co_await talo::run_blocking(pool, [&] { return extract_zip(archive_, extracted_); });
    if (!unpacked) co_return unpacked;
    log::info(kTarget, "Extracted update", {log::Field{"path", talo::quoted_path(extracted_)}});
    // An archive in which has_update_files finds nothing ends prepare here, before the backup is
    // made.
    const bool installable = co_await has_update_files(extracted_, self_update_enabled_, pool);
    if (!installable) {
      co_return talo::fail(
          fmt::format("No files found in staging: {}", talo::quoted_path(extracted_)));
    }

    // The backup is the last step of prepare, so each earlier failure leaves the installation and
    // the backup directory untouched.
    if (auto made = co_await create_dirs(backup_, pool); !made) co_return made;
    co_return co_await backup_files(install_, backup_, extracted_, pool);
  }

  // From the stop of the agent on: every road ends with the agent started and a record.
  asio::awaitable<talo::Result<bool>> transaction() {
    auto& pool = platform_.blocking_pool;
    // A failed stop is only logged, and the result of the wait is not looked at: the copy goes on
    // even while the agent still runs.
    if (auto stopped = stop_agent_service(platform_.services); !stopped) {
      log::warn(kTarget, "Failed to stop agent (may already be stopped)",
                {log::plain("error", stopped.error())});
    }
    co_await wait_for_stopped(platform_.services, platform_.clock, UPDATE_STOP_WAIT_SECS);
    co_await stop_tray_gracefully(
        TrayPlatform{IpcPlatform{platform_.pipes, platform_.services, platform_.clock},
                     platform_.tools, platform_.clock});

    // On a copy failure the restore's outcome is dropped; the copy error is what gets recorded and
    // returned.
    auto copied = co_await copy_update_files(extracted_, install_, pool);
    if (!copied) {
      const talo::Error& e = copied.error();
      log::warn(kTarget, "Failed to copy update files, rolling back", {log::plain("error", e)});
      (void)co_await restore_and_restart();
      co_await record(update_status::failed, fmt::format("Copy failed: {}", e));
      co_return talo::fail(fmt::format("Update failed during file copy: {}", e));
    }

    // A failed start rolls back the same way as a failed copy, and it is also reported as an
    // error.
    auto started = start_agent_service(platform_.services);
    if (!started) {
      const talo::Error& e = started.error();
      log::warn(kTarget, "Failed to start agent after update, rolling back",
                {log::plain("error", e)});
      (void)co_await restore_and_restart();
      co_await record(update_status::failed, fmt::format("Failed to start after update: {}", e));
      co_return talo::fail("Update failed: agent didn't start after update");
    }

    // When the agent does not reach Running within UPDATE_START_WAIT_SECS, the outcome depends on
    // the rollback. After a good rollback, rolled_back is recorded and false is returned, which is
    // not an error. After a failed one, failed is recorded and an error is returned.
    const bool running =
        co_await wait_for_running(platform_.services, platform_.clock, UPDATE_START_WAIT_SECS);
    if (!running) {
      log::warn(kTarget, "Agent didn't reach Running state, rolling back");
      auto restored = co_await restore_and_restart();
      if (!restored) {
        const talo::Error& e = restored.error();
        co_await record(update_status::failed,
                        fmt::format("Agent didn't start after update; rollback failed: {}", e));
        co_return talo::fail(
            fmt::format("Update failed: agent didn't start after update; rollback failed: {}", e));
      }
      co_await record(update_status::rolled_back, "Agent didn't start after update; rolled back.");
      co_return false;
    }

    // Both steps run on the pool and their failures are dropped; the lambda returns true only to
    // give it a result. The completed record is written whatever they did.
    co_await talo::run_blocking(pool, [&] {
      write_current_version(data_dir_, release_.version);
      // The installation runs on the new files: the backup need not be kept any more.
      (void)talo::release_backup(backup_);
      return true;
    });
    co_await record(update_status::completed, "Update applied successfully.");
    log::info(kTarget, "Update applied successfully", {log::plain("version", release_.version)});
    co_return true;
  }

  // Stops the agent before a restore and makes sure that its process has ended: one that stays
  // START_PENDING may refuse the stop, one that refused the stop before the copy may still run,
  // and its process would keep the executable that the restore replaces open. When the agent
  // has not stopped within UPDATE_STOP_WAIT_SECS, its process is ended with taskkill (which
  // pauses after it).
  asio::awaitable<void> stop_agent_for_restore() {
    (void)stop_agent_service(platform_.services);
    // The outcome of the stop request is ignored; only the wait decides whether the process is
    // ended by force.
    const bool stopped =
        co_await wait_for_stopped(platform_.services, platform_.clock, UPDATE_STOP_WAIT_SECS);
    if (!stopped) co_await kill_image(platform_.tools, platform_.clock, kAgentImageName);
  }

  // Makes sure that the agent has ended, restores the backup (a failure is logged), starts the
  // agent (a failure is dropped) and waits for it to run (the answer is not looked at). Returns
  // the restore's outcome.
  [[nodiscard]] asio::awaitable<talo::Result<>> restore_and_restart() {
    // The agent is stopped first so that its process cannot keep files open that the restore
    // replaces.
    co_await stop_agent_for_restore();
    auto restored = co_await rollback_from_backup(install_, backup_, platform_.blocking_pool);
    if (!restored) {
      log::error(kTarget, "Rollback also failed!", {log::plain("error", restored.error())});
    }
    (void)start_agent_service(platform_.services);
    co_await wait_for_running(platform_.services, platform_.clock, UPDATE_START_WAIT_SECS);
    co_return restored;
  }

  // The record carries the version updated from, the release's version and the current Unix time,
  // and is written on the blocking pool.
  asio::awaitable<void> record(std::string_view status, std::string message) {
    UpdateResult result{.status = std::string(status),
                        .from_version = from_version_,
                        .to_version = release_.version,
                        .message = std::move(message),
                        .timestamp = unix_timestamp_string()};
    co_await write_update_result(data_dir_, std::move(result), platform_.blocking_pool);
  }

  fs::path install_;
  std::string from_version_;
  // A reference: the caller's UpdateInfo must stay alive until the awaitable of apply_update
  // completes.
  const UpdateInfo& release_;
  // Refers to apply_update's by-value parameter, which lives in that coroutine's frame for as long
  // as the Update does.
  ApplyPlatform& platform_;
  fs::path staging_;
  fs::path archive_;
  fs::path extracted_;
  fs::path backup_;
  fs::path data_dir_;
  bool self_update_enabled_;
};

}  // namespace

std::string archive_file_name(std::string_view download_url) {
  std::string_view text = download_url;
  text = text.substr(0, text.find_first_of("?#"));
  if (auto slash = text.rfind('/'); slash != std::string_view::npos) {
    text = text.substr(slash + 1);
  }
  // Windows compares names without regard to case: any "extracted" is the extraction folder.
  const bool refused =
      text.empty() || text == "." || text == ".." ||
      talo::equals_ignoring_ascii_case(text, kExtractedDirName) ||
      std::ranges::any_of(
          text, [](char c) { return refused_in_file_name(static_cast<unsigned char>(c)); }) ||
      text.back() == '.' || text.back() == ' ';
  return std::string(refused ? kDefaultArchiveName : text);
}

namespace detail {

// An error with no HTTP kind is treated like a sink error, that is, as a failure to write the
// file; body_read means reading the response failed, and any other kind is a general download
// failure.
std::string_view download_error_context(const talo::Error& error) {
  using Kind = talo::HttpErrorKind;
  const std::optional<Kind> kind = talo::http_error_kind(error);
  if (!kind || *kind == Kind::sink) return "Failed to write file";
  if (*kind == Kind::body_read) return "Failed to read response";
  return "Download failed";
}

}  // namespace detail

// `platform` is taken by value so that the reference kept by Update points into this coroutine's
// frame rather than at a caller's object.
asio::awaitable<talo::Result<bool>> apply_update(const UpdaterConfig& config, fs::path install_dir,
                                                 std::string current_version,
                                                 const UpdateInfo& release,
                                                 ApplyPlatform platform) {
  Update update(config, std::move(install_dir), std::move(current_version), release, platform);
  co_return co_await update.run();
}

}  // namespace talo_updater
