// The updater's wiring on a runtime: the release sources, the update application and the
// self-update built over the platform record, as the watchdog loop's steps and as the check
// command's sources.
#pragma once

#include <memory>

#include "updater/src/update/release_sources.hpp"
#include "updater/src/updater_platform.hpp"
#include "updater/src/watchdog/watchdog.hpp"

namespace talo_updater {

class Runtime;

// Returns the release sources over the platform's HTTP clients and releases API, their
// blocking work on the runtime's pool. `platform` and `runtime` must outlive them.
ReleaseSources make_release_sources(const UpdaterPlatform& platform, Runtime& runtime);

// Returns the loop's steps: check_for_update over make_release_sources with apply_update over
// the platform, cleanup_old_staging, and the self-update's swap and staging beside the
// platform's executable; their blocking work on the runtime's pool. `platform` and `runtime`
// must outlive them.
std::unique_ptr<WatchdogSteps> make_updater_steps(const UpdaterPlatform& platform,
                                                  Runtime& runtime);

// Returns what the loop uses: the platform's services, pipes, clock and process exit, and
// `steps`.
WatchdogPlatform watchdog_platform(const UpdaterPlatform& platform, WatchdogSteps& steps);

}  // namespace talo_updater
