// The updater's own version.
#pragma once

namespace talo_updater {

inline constexpr const char* UPDATER_VERSION = "0.4.22";

}  // namespace talo_updater
