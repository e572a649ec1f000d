// The installation of one release: download into a staging directory, digest check,
// extraction, backup, the agent and tray stopped, the copy, the agent started again, and the
// roll-back from the backup when the copy, the start or the wait for the agent fails.
//
// Layout under <data_dir>\updates: <version>\<archive file name> (the download),
// <version>\extracted, backup, current-version.txt and last-update-result.json.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/net/http_client.hpp"
#include "common/system/agent_pipe.hpp"
#include "common/system/service_manager.hpp"
#include "common/system/tool_runner.hpp"
#include "updater/src/config/config.hpp"
#include "updater/src/update/release_sources.hpp"

namespace talo_updater {

// Seconds given to wait_for_stopped after each stop of the agent, and to wait_for_running
// after each start.
inline constexpr std::uint64_t UPDATE_STOP_WAIT_SECS = 15;
inline constexpr std::uint64_t UPDATE_START_WAIT_SECS = 60;

// The archive's name when the download URL gives none that Windows accepts.
inline constexpr std::string_view kDefaultArchiveName = "update.zip";

// Bounds of the archive's download. Reaching one ends the update with "Download failed".
struct DownloadLimits {
  // The whole request, redirects included.
  std::chrono::milliseconds total{std::chrono::minutes(30)};
  // Without a byte arriving (waiting for the answer included).
  std::chrono::milliseconds idle{std::chrono::seconds(60)};
  // The largest body accepted.
  std::uint64_t max_bytes = std::uint64_t{4} << 30;
};

// What an update uses of the system. The referenced objects must outlive the call.
struct ApplyPlatform {
  // The agent service's control, and the pipe server's check of the tray request.
  talo::ServiceManager& services;
  // The agent pipe, for the request to close the tray.
  talo::PipeConnector& pipes;
  // Runs `tasklist` and `taskkill` for the tray, and `taskkill` for an agent that does not stop.
  talo::ToolRunner& tools;
  // Measures the waits for the agent and the tray.
  talo::Clock& clock;
  // Builds the client of the download.
  talo::HttpClientFactory http;
  // Runs the file work (directories, digest, extraction, copies) off the awaiting thread.
  asio::any_io_executor blocking_pool;
  DownloadLimits download{};
};

// Returns the file name of the archive downloaded from `download_url`: its last path segment
// (after the last "/", the whole text when it has none) without query and fragment, taken
// literally; kDefaultArchiveName when that is empty, "." or "..", names the extraction folder
// beside it (`extracted` in any letter case), holds a character that Windows refuses in a file
// name (\ / : * ? " < > | and control characters), or ends in a dot or a blank.
std::string archive_file_name(std::string_view download_url);

// Installs `release` into `install_dir` (see the file comment). Returns true when the new files
// are installed and the agent runs; false when the agent did not run within
// UPDATE_START_WAIT_SECS, after the backup was restored and the agent started again. Fails,
// with nothing stopped or changed, when the staging, the download ("Download failed",
// "Download failed with status {}", "Failed to read response", "Failed to write file"), the
// digest ("SHA256 mismatch: expected {}, got {}"), the extraction, or the backup fails, or when
// the release brings nothing to install ("No files found in staging: {:?}" with the `extracted`
// directory); fails after the restore and a new start with "Update failed during file copy:
// {}", "Update failed: agent didn't start after update", or "Update failed: agent didn't start
// after update; rollback failed: {}" when the agent did not run and the restore failed too.
// Before each restore the agent is stopped again, and one that does not stop is ended with
// taskkill. Writes last-update-result.json on every road that stopped the agent,
// current-version.txt on success, and releases a kept backup (talo::release_backup) on success.
// Never cancelled once begun; `config` and `release` are borrowed for the call.
asio::awaitable<talo::Result<bool>> apply_update(const UpdaterConfig& config,
                                                 std::filesystem::path install_dir,
                                                 std::string current_version,
                                                 const UpdateInfo& release, ApplyPlatform platform);

namespace detail {

// Returns the context that the update puts over a failed download's error, by the error's
// kind: "Failed to write file" for the file's own errors (and an error of no HTTP kind),
// "Failed to read response" for a body that broke off, and "Download failed" for every other
// failure of the request, its time-outs and the size bound included.
std::string_view download_error_context(const talo::Error& error);

}  // namespace detail

}  // namespace talo_updater
