#include "update-helper/src/update_run.hpp"

#include <fmt/format.h>

#include <chrono>
#include <string>

#include "common/clock.hpp"
#include "common/files/backup_state.hpp"
#include "common/files/path_text.hpp"
#include "update-helper/src/installation.hpp"
#include "update-helper/src/release_download.hpp"
#include "update-helper/src/service_tools.hpp"

namespace talo_helper {
namespace fs = std::filesystem;
namespace {

talo::Result<fs::path> choose_source(const Args& args, HelperLog& log, HelperSystem& system) {
  if (args.staging) {
    log_line(log,
             fmt::format("Using pre-downloaded staging: {}", talo::quoted_path(*args.staging)));
    return *args.staging;
  }
  if (!args.download) return talo::fail("Either --staging or --download must be specified");
  const LogLine line = [&log](std::string_view message) { log_line(log, message); };
  return fetch_and_extract_release(args.work_dir, line, system.release);
}

// Restores the backup after a failed copy, start or wait and starts both services again, also
// after a restore that failed (they would otherwise stay stopped, TaloUpdater with them, which
// could repair the installation); `failure` is the run's error when the restore succeeds,
// otherwise the restore's own error is. An agent process that is still there would hold the
// files the restore replaces: it is ended first.
talo::Result<> roll_back(const Args& args, HelperLog& log, HelperSystem& system,
                         std::string failure) {
  end_agent_if_running(system, args.service_name, log);
  auto restored = rollback(system, args.backup, args.install_dir, log);
  restart_after_rollback(system, args.service_name, log);
  if (!restored) return restored;
  return talo::fail(std::move(failure));
}

talo::Result<> install(const Args& args, const fs::path& root, HelperLog& log,
                       HelperSystem& system) {
  stop_companions(system, log);

  log_line(log, fmt::format("Stopping service '{}'...", args.service_name));
  stop_service_with_fallback(system, args.service_name, log);

  if (auto backed_up = backup_install_dir(args.install_dir, args.backup, log); !backed_up) {
    // Nothing has been copied yet: the installation is as it was, so its services come back.
    restart_after_rollback(system, args.service_name, log);
    return backed_up;
  }

  log_line(log, "Copying new files...");
  if (auto copied = install_new_files(args.install_dir, root, log); !copied) {
    log_line(log, fmt::format("ERROR copying files: {:#}", copied.error()));
    log_line(log, "Rolling back...");
    return roll_back(args, log, system,
                     fmt::format("Update failed, rolled back: {}", copied.error()));
  }

  log_line(log, fmt::format("Starting service '{}'...", args.service_name));
  if (auto started = sc_start_service(system, args.service_name); !started) {
    log_line(log, fmt::format("ERROR starting service: {:#}", started.error()));
    log_line(log, "Rolling back...");
    return roll_back(args, log, system,
                     fmt::format("Start failed, rolled back: {}", started.error()));
  }

  if (!wait_for_service_start(system, args.service_name, args.timeout, log)) {
    log_line(log, "ERROR: Service did not start in time");
    log_line(log, "Rolling back...");
    sc_stop_service_quick(system, args.service_name);
    system.sleep(std::chrono::seconds(3));
    return roll_back(args, log, system, "Service failed to start, rolled back");
  }

  log_line(log, "=== Update applied successfully! ===");
  // The installation is good again: the next run may rebuild the backup from it.
  (void)talo::release_backup(args.backup);
  for (const char* service : COMPANION_SERVICES) {
    const std::vector<std::string> start{"start", service};
    (void)run_tool(system, "sc", start);
    log_line(log, fmt::format("  sc start {}: done", service));
  }
  delete_update_task(system);
  return {};
}

}  // namespace

talo::Result<> run_update(const Args& args, HelperLog& log, HelperSystem& system) {
  if (args.delay != 0) {
    log_line(log, fmt::format("Waiting {}s before starting...", args.delay));
    system.sleep(talo::saturating_seconds(args.delay));
  }

  auto source = choose_source(args, log, system);
  if (!source) return talo::fail(std::move(source.error()));

  const fs::path root = find_archive_root(*source);
  log_line(log, fmt::format("Archive root: {}", talo::quoted_path(root)));
  const std::uint64_t count = count_new_files(root);
  if (count == 0 && !has_extra_files(root)) {
    return talo::fail(
        fmt::format("No files found in staging: {}", talo::quoted_path(bin_source(root))));
  }
  log_line(log, fmt::format("Found {} files in staging", count));

  return install(args, root, log, system);
}

}  // namespace talo_helper
