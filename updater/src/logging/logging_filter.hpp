// The log filter: which events are written, from the directives of TALO_LOG.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.hpp"
#include "updater/src/logging/logging_hooks.hpp"

namespace talo_updater {

// The environment variable that holds the filter directives.
inline constexpr std::string_view kLogFilterEnv = "TALO_LOG";

// Which events are written. A directive matches an event whose target begins with the
// directive's target (an empty target matches every event); the matching directive with the
// longest target decides; an event that no directive matches is not written.
class LogFilter {
 public:
  struct Directive {
    std::string target;
    // The lowest level written; none means off.
    std::optional<talo::log::Level> level;
  };

  explicit LogFilter(std::vector<Directive> directives);

  bool enabled(talo::log::Level level, std::string_view target) const;
  // Returns the directives, the most specific first.
  std::span<const Directive> directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
};

// Returns the filter of `directives`, a comma-separated list of `target=level` and bare levels
// (trace, debug, info, warn, error or off, in any case; empty parts are skipped; a later
// directive for the same target replaces an earlier one), with `talo_updater=info` added in
// place of any directive for exactly `talo_updater`. Each directive that cannot be parsed is
// skipped and passed to `report` as "ignoring `<directive>`: <reason>".
LogFilter make_log_filter(std::string_view directives, const Report& report);

}  // namespace talo_updater
