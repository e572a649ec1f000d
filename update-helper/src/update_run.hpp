// The helper's update run: the delay, the source of the new files, and the installation
// transaction.
#pragma once

#include "common/error.hpp"
#include "update-helper/src/args.hpp"
#include "update-helper/src/helper_log.hpp"
#include "update-helper/src/helper_system.hpp"

namespace talo_helper {

// Performs one update of `args.install_dir` from `args.staging` or the latest release.
// Returns the run's error for "FATAL ERROR: {:#}"; every road that stopped the service has
// asked for it to be started again, also after a restore of the backup that failed.
[[nodiscard]] talo::Result<> run_update(const Args& args, HelperLog& log, HelperSystem& system);

}  // namespace talo_helper
