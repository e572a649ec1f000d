/*
 * Tests the helper's wrappers around the sc, net and taskkill tools against a HelperHarness. Its
 * tool runner records each command line and hands out the queued answers per tool, repeating the
 * last one once the queue runs out. It also records pauses and log lines without waiting. The
 * tests cover how sc start output is judged, the stop sequence with its fallbacks, the quick stop,
 * and the restart after a rollback. Each table case builds a fresh harness, so no answers or
 * recordings carry over between cases.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/fake_tool_runner.hpp"
#include "tests/support/helper_harness.hpp"
#include "update-helper/src/service_tools.hpp"

namespace talo_helper {
namespace {

using std::chrono::seconds;
using talo_test::HelperHarness;
using talo_test::run_texts;
using talo_test::tool_not_found;
using talo_test::tool_output;
using Answers = std::vector<talo::Result<talo::ToolOutput>>;

// This is how format_chain renders the cause from tool_not_found, with OS code 2; it ends the
// expected chains below.
const std::string kNotFound = "The system cannot find the file specified. (os error 2)";

std::vector<std::string> repeated(std::vector<std::string> head, const std::string& item, int times,
                                  std::vector<std::string> tail = {}) {
  for (int i = 0; i < times; ++i) head.push_back(item);
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// sc start counts as a success on exit 0, on "1056" in stderr, or on upper-case RUNNING anywhere
// in stdout, even inside a longer word or among bytes that are not valid text.
TEST(HelperScStart, DecidesByExitCodeAndFixedWords) {
  struct Case {
    const char* what;
    talo::Result<talo::ToolOutput> answer;
    std::optional<std::string> error;  // the chain; nothing for success
  } cases[] = {
      {"exit 0", tool_output(0), std::nullopt},
      {"1056 on standard error", tool_output(1, "", "[SC] StartService FAILED 1056:"),
       std::nullopt},
      {"1056 on standard output only", tool_output(1, "[SC] StartService FAILED 1056:", ""),
       "sc start failed: [SC] StartService FAILED 1056: "},
      {"RUNNING inside a longer word", tool_output(2, "STATE: 4 XRUNNINGX", ""), std::nullopt},
      {"RUNNING on standard error only", tool_output(2, "", "RUNNING"),
       "sc start failed:  RUNNING"},
      {"lower-case running does not count", tool_output(1, "state: running", "failed"),
       "sc start failed: state: running failed"},
      {"streams trimmed", tool_output(1060, " \r\n out text \r\n", "\t err text \n"),
       "sc start failed: out text err text"},
      {"another code page", tool_output(1, "\xff\xfe STATE 4 RUNNING \x81", ""), std::nullopt},
      {"invalid bytes quoted as replacement characters", tool_output(1, "a\xff", "b"),
       "sc start failed: a\xEF\xBF\xBD b"},
      {"sc missing", talo::fail(tool_not_found()), "Failed to execute 'sc start': " + kNotFound},
  };
  for (const auto& c : cases) {
    HelperHarness h;
    h.tools.answer("sc", {c.answer});
    auto result = sc_start_service(h.system, "TaloAgent");
    EXPECT_EQ(run_texts(h.tools.runs), std::vector<std::string>{"sc start TaloAgent"}) << c.what;
    if (c.error) {
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(talo::format_chain(result.error()), *c.error) << c.what;
    } else {
      EXPECT_TRUE(result) << c.what << ": " << talo::format_chain(result.error());
    }
    // sc start neither pauses nor logs; callers report its result themselves.
    EXPECT_TRUE(h.pauses.empty()) << c.what;
    EXPECT_TRUE(h.lines.empty()) << c.what;
  }
}

TEST(HelperScStart, FailureToStartTheToolKeepsItsCause) {
  HelperHarness h;
  // Here the tool itself cannot start, rather than being answered with a failure.
  h.tools.start_error = tool_not_found();
  auto result = sc_start_service(h.system, "TaloAgent");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Failed to execute 'sc start'");
  // The top message names the command, and the cause's OS code 2 is still reachable from it.
  EXPECT_EQ(result.error().os_code(), 2u);
}

// Stopping follows a fixed sequence. First comes sc stop. "1062" in stderr or upper-case STOPPED
// in stdout means the service is already stopped, and the sequence ends. Exit 0, or a failure to
// start the tool, goes straight to waiting. Any other exit runs net stop once and then waits. The
// wait pauses 2 s before each of up to 15 queries; the pauses before and including the first query
// that shows STOPPED give the elapsed time. If no query shows it, a 3 s pause follows and then
// taskkill on talo-agent.exe.
TEST(HelperStopWithFallback, FollowsTheToolsOutcomes) {
  const talo::ToolOutput stopped = tool_output(0, "STATE              : 1  STOPPED");
  const talo::ToolOutput running = tool_output(0, "STATE              : 4  RUNNING");
  const talo::ToolOutput pending = tool_output(0, "STATE              : 3  STOP_PENDING");
  const std::string query = "sc query TaloAgent";
  struct Case {
    const char* what;
    std::string service = "TaloAgent";
    Answers sc;
    std::vector<std::string> runs;
    std::vector<std::string> lines;
    std::vector<seconds> pauses;
  };
  // The full wait is 15 × 2 s plus 3 s, 33 s before taskkill.
  std::vector<seconds> full(15, seconds(2));
  full.push_back(seconds(3));
  Case cases[] = {
      {.what = "sc missing: every attempt, then taskkill after 33 seconds",
       .sc = {talo::fail(tool_not_found())},
       .runs = repeated({"sc stop TaloAgent"}, query, 15, {"taskkill /f /im talo-agent.exe"}),
       .lines = {"  Trying 'sc stop TaloAgent'...", "  sc stop error: " + kNotFound,
                 "  Waiting for service to stop...", "  Service still running, trying taskkill..."},
       .pauses = full},
      {.what = "1062 on standard error",
       .sc = {tool_output(1062, "", "[SC] ControlService FAILED 1062:")},
       .runs = {"sc stop TaloAgent"},
       .lines = {"  Trying 'sc stop TaloAgent'...", "  Service already stopped"},
       .pauses = {}},
      {.what = "STOPPED on standard output",
       .sc = {tool_output(1, "STATE : 1 STOPPED", "")},
       .runs = {"sc stop TaloAgent"},
       .lines = {"  Trying 'sc stop TaloAgent'...", "  Service already stopped"},
       .pauses = {}},
      {.what = "exit 0, stopped at the first query",
       .sc = {tool_output(0, "STATE : 3 STOP_PENDING"), stopped},
       .runs = {"sc stop TaloAgent", query},
       .lines = {"  Trying 'sc stop TaloAgent'...", "  sc stop succeeded",
                 "  Waiting for service to stop...", "  Service stopped after 2s"},
       .pauses = {seconds(2)}},
      {.what = "another non-zero exit: net stop once, then the queries",
       .sc = {tool_output(5, "", "  [SC] OpenService FAILED 5:\r\n\r\nAccess is denied.\r\n"),
              pending, stopped},
       .runs = {"sc stop TaloAgent", "net stop TaloAgent", query, query},
       .lines = {"  Trying 'sc stop TaloAgent'...",
                 "  sc stop returned non-zero: [SC] OpenService FAILED 5:\\r\\n\\r\\nAccess is "
                 "denied.",
                 "  Trying 'net stop TaloAgent'...", "  Waiting for service to stop...",
                 "  Service stopped after 4s"},
       .pauses = {seconds(2), seconds(2)}},
      {.what = "1062 on standard output and lower-case stopped are not the words",
       .sc = {tool_output(1, "1062 stopped", "failed"), stopped},
       .runs = {"sc stop TaloAgent", "net stop TaloAgent", query},
       .lines = {"  Trying 'sc stop TaloAgent'...", "  sc stop returned non-zero: failed",
                 "  Trying 'net stop TaloAgent'...", "  Waiting for service to stop...",
                 "  Service stopped after 2s"},
       .pauses = {seconds(2)}},
      {.what = "stopped at the fifteenth query: no taskkill",
       .sc = {tool_output(0), running, running, running, running, running, running, running,
              running, running, running, running, running, running, running, stopped},
       .runs = repeated({"sc stop TaloAgent"}, query, 15),
       .lines = {"  Trying 'sc stop TaloAgent'...", "  sc stop succeeded",
                 "  Waiting for service to stop...", "  Service stopped after 30s"},
       .pauses = std::vector<seconds>(15, seconds(2))},
      {.what = "never stopped, another service: taskkill still ends talo-agent.exe",
       .service = "OtherService",
       .sc = {tool_output(0), tool_output(0, "state: stopped")},
       .runs = repeated({"sc stop OtherService"}, "sc query OtherService", 15,
                        {"taskkill /f /im talo-agent.exe"}),
       .lines = {"  Trying 'sc stop OtherService'...", "  sc stop succeeded",
                 "  Waiting for service to stop...", "  Service still running, trying taskkill..."},
       .pauses = full},
      {.what = "a query that cannot start counts as not stopped",
       .sc = {tool_output(0), talo::fail(tool_not_found()), stopped},
       .runs = {"sc stop TaloAgent", query, query},
       .lines = {"  Trying 'sc stop TaloAgent'...", "  sc stop succeeded",
                 "  Waiting for service to stop...", "  Service stopped after 4s"},
       .pauses = {seconds(2), seconds(2)}},
      {.what = "STOPPED found in another code page",
       .sc = {tool_output(0), tool_output(0, "\x81\xfe\xff\xc3 STOPPED")},
       .runs = {"sc stop TaloAgent", query},
       .lines = {"  Trying 'sc stop TaloAgent'...", "  sc stop succeeded",
                 "  Waiting for service to stop...", "  Service stopped after 2s"},
       .pauses = {seconds(2)}},
  };
  for (const auto& c : cases) {
    HelperHarness h;
    h.tools.answer("sc", c.sc);
    // net is always missing and taskkill exits 128; neither outcome changes the log lines.
    h.tools.answer("net", {talo::fail(tool_not_found())});
    h.tools.answer("taskkill", {tool_output(128)});
    stop_service_with_fallback(h.system, c.service, h.log);
    EXPECT_EQ(run_texts(h.tools.runs), c.runs) << c.what;
    EXPECT_EQ(h.lines, c.lines) << c.what;
    EXPECT_EQ(h.pauses, c.pauses) << c.what;
  }
}

TEST(HelperStopWithFallback, QueriesFollowEachPause) {
  HelperHarness h;
  h.tools.answer("sc", {tool_output(0), tool_output(0, "STOP_PENDING"), tool_output(0, "STOPPED")});
  stop_service_with_fallback(h.system, "TaloAgent", h.log);
  ASSERT_EQ(h.tools.runs.size(), 3u);
  // Each query runs after its pause: at 0 s for the stop, then at 2 s and 4 s on the harness
  // clock.
  EXPECT_EQ(HelperHarness::at_seconds(h.tools.runs[0]), 0);
  EXPECT_EQ(HelperHarness::at_seconds(h.tools.runs[1]), 2);
  EXPECT_EQ(HelperHarness::at_seconds(h.tools.runs[2]), 4);
}

TEST(HelperStopQuick, AsksOnceAndPausesThreeSeconds) {
  // Whatever sc stop answers, the quick stop asks once, pauses 3 s and logs nothing.
  for (auto answer : Answers{tool_output(0), tool_output(1062), talo::fail(tool_not_found())}) {
    HelperHarness h;
    h.tools.answer("sc", {answer});
    sc_stop_service_quick(h.system, "TaloAgent");
    EXPECT_EQ(run_texts(h.tools.runs), std::vector<std::string>{"sc stop TaloAgent"});
    EXPECT_EQ(h.pauses, std::vector<seconds>{seconds(3)});
    EXPECT_TRUE(h.lines.empty());
  }
}

// The given service is started first, then TaloUpdater; each outcome gets its own "Post-rollback"
// line, and a failure of the first start does not prevent the second.
TEST(HelperRestartAfterRollback, StartsBothAndLogsEachOutcome) {
  struct Case {
    const char* what;
    std::string service;
    Answers sc;
    std::vector<std::string> runs;
    std::vector<std::string> lines;
  } cases[] = {
      {"both start",
       "TaloAgent",
       {tool_output(0)},
       {"sc start TaloAgent", "sc start TaloUpdater"},
       {"  Post-rollback: sc start TaloAgent succeeded",
        "  Post-rollback: sc start TaloUpdater succeeded"}},
      {"the first fails, the second still starts",
       "TaloAgent",
       {tool_output(1053, "[SC] StartService FAILED 1053:", ""), tool_output(1, "", "1056")},
       {"sc start TaloAgent", "sc start TaloUpdater"},
       // The console drops the blank that the empty standard error leaves at the end.
       {"  Post-rollback: sc start TaloAgent failed: sc start failed: [SC] StartService FAILED "
        "1053:",
        "  Post-rollback: sc start TaloUpdater succeeded"}},
      {"sc missing: the whole chain",
       "TaloAgent",
       {talo::fail(tool_not_found())},
       {"sc start TaloAgent", "sc start TaloUpdater"},
       {"  Post-rollback: sc start TaloAgent failed: Failed to execute 'sc start': " + kNotFound,
        "  Post-rollback: sc start TaloUpdater failed: Failed to execute 'sc start': " +
            kNotFound}},
      {"TaloUpdater itself is started twice",
       "TaloUpdater",
       {tool_output(0)},
       {"sc start TaloUpdater", "sc start TaloUpdater"},
       {"  Post-rollback: sc start TaloUpdater succeeded",
        "  Post-rollback: sc start TaloUpdater succeeded"}},
  };
  for (const auto& c : cases) {
    HelperHarness h;
    h.tools.answer("sc", c.sc);
    restart_after_rollback(h.system, c.service, h.log);
    EXPECT_EQ(run_texts(h.tools.runs), c.runs) << c.what;
    EXPECT_EQ(h.lines, c.lines) << c.what;
    // The rollback restart starts both services without pausing.
    EXPECT_TRUE(h.pauses.empty()) << c.what;
  }
}

}  // namespace
}  // namespace talo_helper
