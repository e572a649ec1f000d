/*
 * Runs one helper invocation from the command line to the exit code. Parsing comes first, and a
 * parser exit returns before any log file is opened, so help or a refused command line creates
 * nothing. The log is then opened, the banner is written, and leftover .old files are purged
 * unless the backup is marked kept. Finally the parsed arguments are handed to run_update, whose
 * result becomes 0, or 1 after a fatal line.
 */
#include "update-helper/src/helper_main.hpp"

#include <fmt/format.h>

#include <variant>

#include "common/files/backup_state.hpp"
#include "common/files/directories.hpp"
#include "common/files/file_moves.hpp"
#include "update-helper/src/args.hpp"
#include "update-helper/src/update_run.hpp"

namespace talo_helper {
namespace fs = std::filesystem;

void purge_stale_files(const fs::path& install_dir, HelperLog& log) {
  // A directory that cannot be listed, or stops listing, leaves the rest in place.
  (void)talo::for_each_entry(install_dir, [&](const fs::directory_entry& entry) -> talo::Result<> {
    const fs::path& path = entry.path();
    // The extension comparison is exact, so "agent.exe.old" is removed while "agent.OLD" is kept.
    if (path.extension() != fs::path(".old")) return {};
    // The name as an optional value that is present.
    const std::string name = fmt::format("Some({})", talo::quoted_path(path.filename()));
    // The file is removed by its path, and the name is used only in the log line.
    if (auto removed = talo::remove_file(path); removed) {
      log_line(log, fmt::format("  Purged stale: {}", name));
    } else {
      log_line(log, fmt::format("  Could not remove {}: {}", name, removed.error()));
    }
    // Returning success even after a failed removal lets the listing go on to the remaining
    // entries.
    return {};
  });
}

int helper_main(std::span<const talo::NativeString> args, HelperProcess& process) {
  auto parsed = parse_args(args);
  if (auto* exit = std::get_if<ArgsExit>(&parsed)) {
    // The help text or the refusal goes to the process's own stdout or stderr writers, not to the
    // log.
    return talo::finish_in_parser(*exit, process.write_stdout, process.write_stderr);
  }
  const Args& parsed_args = std::get<Args>(parsed);

  HelperLog log = open_helper_log(process.log_path, process.write_stderr, process.wall_clock);
  log_line(log, "=== Talo Update Helper starting ===");
  log_line(log, fmt::format("Install dir: {}", talo::quoted_path(parsed_args.install_dir)));
  log_line(log, fmt::format("Service: {}", parsed_args.service_name));
  // After a failed restore the `.old` files may hold the installation's originals.
  if (talo::backup_is_kept(parsed_args.backup)) {
    log_line(log, "  Stale files kept: the last restore from the backup failed");
  } else {
    purge_stale_files(parsed_args.install_dir, log);
  }

  // Every step of the update, including any roll-back, happens inside run_update; only its final
  // error reaches this line.
  if (auto run = run_update(parsed_args, log, process.system); !run) {
    log_line(log, fmt::format("FATAL ERROR: {:#}", run.error()));
    return 1;
  }
  return 0;
}

}  // namespace talo_helper
