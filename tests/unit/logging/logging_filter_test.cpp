/*
 * Checks the log filter built from a comma-separated directive string, where each directive is a
 * bare level for all targets or target=level. An event passes by the directive whose target is the
 * longest prefix of the event's target. A directive for talo_updater at INFO is added and takes
 * the place of any user directive for exactly that target. Bad directives are each reported
 * through the callback and skipped, while the rest still apply.
 */
#include "updater/src/logging/logging_filter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace talo_updater {
namespace {

using talo::log::Level;

// With empty directives other targets get nothing, even at ERROR, since no bare level is given;
// talo_updater_tools passes because the added talo_updater directive matches it as a prefix.
TEST(LogFilter, DirectivesDecideByLongestMatchingTarget) {
  // Each case gives the directive string, the event's target and level, and whether the filter
  // should let the event through.
  struct Case {
    std::string_view directives;
    std::string_view target;
    Level level;
    bool written;
  } cases[] = {
      // Unset: the program's own events from INFO up, nothing of other targets.
      {"", "talo_updater", Level::Info, true},
      {"", "talo_updater::watchdog", Level::Info, true},
      {"", "talo_updater::watchdog", Level::Error, true},
      {"", "talo_updater::ipc_client", Level::Debug, false},
      {"", "asio", Level::Error, false},
      // A bare level covers other targets; the program's own stay at INFO.
      {"debug", "hyper", Level::Debug, true},
      {"debug", "hyper", Level::Trace, false},
      {"debug", "talo_updater::health", Level::Debug, false},
      {"debug", "talo_updater", Level::Info, true},
      // The added directive replaces one for exactly talo_updater.
      {"talo_updater=debug", "talo_updater", Level::Debug, false},
      {"talo_updater=debug", "talo_updater::health", Level::Debug, false},
      {"talo_updater=off", "talo_updater", Level::Info, true},
      // A module directive is more specific than the added one.
      {"talo_updater::ipc_client=debug", "talo_updater::ipc_client", Level::Debug, true},
      {"talo_updater::ipc_client=debug", "talo_updater::ipc_client", Level::Trace, false},
      {"talo_updater::ipc_client=debug", "talo_updater::watchdog", Level::Debug, false},
      {"talo_updater::health=off", "talo_updater::health", Level::Error, false},
      {"talo_updater::health=off", "talo_updater::watchdog", Level::Info, true},
      {"talo_updater::watchdog=error", "talo_updater::watchdog", Level::Warn, false},
      // Matching is by the start of the target, not by module boundaries.
      {"talo_updater::heal=trace", "talo_updater::health", Level::Trace, true},
      {"talo_updater::health=trace", "talo_updater::heal", Level::Trace, false},
      {"", "talo_updater_tools", Level::Info, true},
      {"talo_updater::health=trace", "talo_updater::health::pipe", Level::Trace, true},
      // Levels in any case; parts trimmed; empty parts skipped; the last duplicate wins.
      {"talo_updater::watchdog=DeBuG", "talo_updater::watchdog", Level::Debug, true},
      {" , talo_updater::health = debug ,,", "talo_updater::health", Level::Debug, true},
      {"x=error,x=debug", "x", Level::Debug, true},
      {"x=debug,x=error", "x", Level::Debug, false},
      {"off", "hyper", Level::Error, false},
      {"TRACE", "hyper", Level::Trace, true},
  };
  // A new filter and report list per case keeps one case's directives from carrying into the next.
  for (const auto& c : cases) {
    std::vector<std::string> reports;
    LogFilter f =
        make_log_filter(c.directives, [&](std::string_view r) { reports.emplace_back(r); });
    // enabled takes the level first and the target second; the failure message prints the level as
    // its integer value.
    EXPECT_EQ(f.enabled(c.level, c.target), c.written)
        << "directives `" << c.directives << "`, target " << c.target << ", level "
        << static_cast<int>(c.level);
    // Valid strings, including ones with blanks, empty parts and duplicates, must produce no
    // report.
    EXPECT_TRUE(reports.empty()) << c.directives;
  }
}

TEST(LogFilter, ReportsAndSkipsBadDirectives) {
  // Each bad directive is paired with the exact report expected, which quotes the whole directive
  // and then names the failing part.
  struct Case {
    std::string_view directive;
    std::string_view report;
  } cases[] = {
      {"talo_updater::health=loud",
       "ignoring `talo_updater::health=loud`: invalid level `loud`, expected trace, debug, info, "
       "warn, error or off"},
      {"x=", "ignoring `x=`: invalid level ``, expected trace, debug, info, warn, error or off"},
      {"x=debug=trace",
       "ignoring `x=debug=trace`: invalid level `debug=trace`, expected trace, debug, info, warn, "
       "error or off"},
      {"=debug", "ignoring `=debug`: missing target before `=`"},
      {"verbose",
       "ignoring `verbose`: expected a level (trace, debug, info, warn, error or off) or "
       "target=level"},
      {"a b=info", "ignoring `a b=info`: invalid target `a b`"},
      {"talo_updater[span]=debug",
       "ignoring `talo_updater[span]=debug`: invalid target `talo_updater[span]`"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> reports;
    // Following the bad directive with a valid one shows that parsing goes on past a rejected
    // part.
    std::string directives = fmt::format("{},talo_updater::health=debug", c.directive);
    LogFilter f = make_log_filter(directives, [&](std::string_view r) { reports.emplace_back(r); });
    EXPECT_EQ(reports, std::vector<std::string>{std::string(c.report)});
    // The remaining directives still apply, and nothing else was added.
    EXPECT_TRUE(f.enabled(Level::Debug, "talo_updater::health")) << c.directive;
    // x stays disabled, showing that neither `x=` nor `x=debug=trace` left a partial directive
    // behind.
    EXPECT_FALSE(f.enabled(Level::Info, "x")) << c.directive;
    // Two directives remain: the valid health one and the one added for talo_updater.
    EXPECT_EQ(f.directives().size(), 2u) << c.directive;
  }
}

}  // namespace
}  // namespace talo_updater
