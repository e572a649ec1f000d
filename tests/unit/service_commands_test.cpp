/*
 * Tests the updater's service commands (install, uninstall, start, stop and status) against a fake
 * service manager and a fake tool runner. The ServiceCommands fixture builds a
 * ServiceCommandPlatform from those fakes, a settable executable path, and two writers that append
 * to out_ and err_. run() clears the output and the recorded manager calls before each command.
 * Tests compare what was printed, the returned error, and the exact sequence of manager operations
 * with their access rights, including that service handles are closed before the manager handle.
 */
#include "updater/src/service_commands.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/fake_service_manager.hpp"
#include "tests/support/fake_tool_runner.hpp"
#include "tests/support/native_text.hpp"

namespace talo_updater {
namespace {

namespace fs = std::filesystem;
namespace access = talo::scm_access;
namespace state = talo::scm_state;
using talo_test::ScCall;
using talo_test::ScOp;

// This path contains no space or quote, so the binary path built from it is expected unquoted.
constexpr const char* kExe = "C:\\Talo\\bin\\talo-updater.exe";

class ServiceCommands : public testing::Test {
 public:
  // The platform is built from the fixture's current members at each call, so a test's arrange
  // step that changes scm_, tools_ or exe_ takes effect for the next command.
  ServiceCommandPlatform platform() {
    return ServiceCommandPlatform{.services = scm_,
                                  .tools = tools_,
                                  .executable_path = exe_,
                                  .write_stdout = [this](std::string_view s) { out_ += s; },
                                  .write_stderr = [this](std::string_view s) { err_ += s; }};
  }

  // Runs one command and returns its result; out_ and err_ hold what it printed.
  talo::Result<> run(talo::Result<> (*command)(ServiceCommandPlatform&)) {
    out_.clear();
    err_.clear();
    // Clearing the recorded calls makes each run's list start at its own Connect. Tests that reuse
    // scm_ between two runs rely on this when they index into the calls.
    scm_.calls.clear();
    auto p = platform();
    return command(p);
  }

  talo_test::FakeServiceManager scm_;
  talo_test::FakeToolRunner tools_;
  // This is a Result so a test can make the executable path lookup fail, as the "no executable
  // path" case does.
  talo::Result<fs::path> exe_ = fs::path(kExe);
  std::string out_, err_;
};

// The path is quoted only when it contains a space or a quote, and an inner quote is escaped with
// a backslash. The service argument follows in every case.
TEST(UpdaterBinaryPath, QuotesThePathOnlyWhenItMust) {
  struct Case {
    const char* exe;
    const char* binary_path;
  } cases[] = {
      {"C:\\Talo\\bin\\talo-updater.exe", "C:\\Talo\\bin\\talo-updater.exe service"},
      {"C:\\Program Files\\Talo\\talo-updater.exe",
       "\"C:\\Program Files\\Talo\\talo-updater.exe\" service"},
      {"C:\\odd\"name\\talo-updater.exe", "\"C:\\odd\\\"name\\talo-updater.exe\" service"},
  };
  for (const auto& c : cases) EXPECT_EQ(updater_binary_path(c.exe), c.binary_path) << c.exe;
}

// An installation directory that is not Unicode (an unpaired surrogate on Windows) reaches the
// service's command line unit for unit.
TEST(UpdaterBinaryPath, KeepsAPathThatIsNotUnicode) {
  // The odd directory name is built around talo_test::kUnpaired, and native() turns the text into
  // the platform's path form.
  const std::string odd = fmt::format("C:\\T{}lo\\bin\\talo-updater.exe", talo_test::kUnpaired);
  const fs::path exe(talo_test::native(odd));
  EXPECT_EQ(updater_binary_path(exe), odd + " service");
  // The binary path must equal the input bytes plus " service", and decode_native must give back
  // the same native text, so nothing is lost in either direction.
  EXPECT_TRUE(talo::decode_native(updater_binary_path(exe)) == talo_test::native(odd + " service"));
}

// Install connects with the create-service right, creates TaloUpdater with change-config access,
// sets the description, and closes the service handle and then the manager. Only after that does
// it run sc, and the recovery line is printed before the installed line.
TEST_F(ServiceCommands, InstallCreatesTheServiceWithEveryPropertyAndSetsTheRecoveryPolicy) {
  ASSERT_TRUE(run(install_updater_service));
  EXPECT_EQ(out_,
            "Service recovery policy configured (auto-restart on failure)\n"
            "Service 'TaloUpdater' installed successfully\n");
  EXPECT_EQ(err_, "");
  ASSERT_TRUE(scm_.has_service("TaloUpdater"));
  const auto& created = scm_.service("TaloUpdater");
  ASSERT_TRUE(created.created_with);
  EXPECT_EQ(created.created_with->display_name, "Talo Zyr Updater");
  EXPECT_EQ(created.created_with->binary_path, "C:\\Talo\\bin\\talo-updater.exe service");
  EXPECT_TRUE(created.created_with->auto_start);
  EXPECT_EQ(created.description,
            "Talo Zyr watchdog and auto-updater \xE2\x80\x94 monitors TaloAgent and applies "
            "updates");
  EXPECT_EQ(scm_.calls,
            (std::vector<ScCall>{{ScOp::Connect, "", access::kManagerCreateService},
                                 {ScOp::Create, "TaloUpdater", access::kServiceChangeConfig},
                                 {ScOp::Describe, "TaloUpdater", 0},
                                 {ScOp::CloseService, "TaloUpdater", 0},
                                 {ScOp::CloseManager, "", 0}}));
  // The recovery policy is set through a single "sc failure" run with a reset of 60 and three
  // restart actions of 5000, 10000 and 30000.
  EXPECT_EQ(tools_.runs, (std::vector<talo_test::FakeToolRunner::Run>{
                             {"sc",
                              {"failure", "TaloUpdater", "reset=", "60",
                               "actions=", "restart/5000/restart/10000/restart/30000"}}}));
}

// Neither a tool that cannot start nor one that exits non-zero fails the install. Each prints a
// warning to stderr, the recovery line is missing from stdout, and the installed line still
// follows.
TEST_F(ServiceCommands, TheRecoveryPolicyIsBestEffort) {
  struct Case {
    const char* name;
    std::optional<talo::Error> start_error;
    std::uint32_t exit_code;
    std::string tool_stderr;
    std::string out, err;
  } cases[] = {
      {"sc cannot be started", talo::Error::os(2, "The system cannot find the file specified."), 0,
       "", "",
       "Warning: failed to run sc.exe: The system cannot find the file specified. (os error 2)\n"},
      {"sc fails", std::nullopt, 1060, "[SC] OpenService FAILED 1060:\r\n\xff", "",
       "Warning: failed to set recovery policy: [SC] OpenService FAILED 1060:\r\n\xEF\xBF\xBD\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty manager so TaloUpdater is not left over from the previous
    // case.
    scm_ = {};
    tools_.start_error = c.start_error;
    // With a non-zero exit code, the tool's stderr goes into the warning: its CR LF is kept, and
    // the 0xFF byte, which is not UTF-8, comes out as the replacement bytes in the expected text.
    tools_.output = {.exit_code = c.exit_code, .standard_error = c.tool_stderr};
    ASSERT_TRUE(run(install_updater_service));
    EXPECT_EQ(out_, "Service 'TaloUpdater' installed successfully\n");
    EXPECT_EQ(err_, c.err);
  }
}

TEST_F(ServiceCommands, InstallFailures) {
  struct Case {
    const char* name;
    std::function<void(ServiceCommands&)> arrange;
    talo::Error error;
    std::vector<ScOp> ops;
    // The installed-already case's service was added without created_with, so it counts as not
    // created. A failed description leaves the newly created service in place.
    bool created;  // a service was created by this install, and stays
  } cases[] = {
      {"no connection",
       [](ServiceCommands& t) { t.scm_.connect_error = talo_test::access_denied(); },
       talo_test::access_denied(),
       {ScOp::Connect},
       false},
      {"no executable path",
       [](ServiceCommands& t) { t.exe_ = talo::fail(talo::Error::os(122, "Too small.")); },
       talo::Error::os(122, "Too small."),
       {ScOp::Connect, ScOp::CloseManager},
       false},
      {"installed already",
       [](ServiceCommands& t) { t.scm_.add_service("TaloUpdater"); },
       talo_test::winapi_error(1073, "The specified service already exists."),
       {ScOp::Connect, ScOp::Create, ScOp::CloseManager},
       false},
      {"no description",
       [](ServiceCommands& t) { t.scm_.describe_error = talo_test::access_denied(); },
       talo_test::access_denied(),
       {ScOp::Connect, ScOp::Create, ScOp::Describe, ScOp::CloseService, ScOp::CloseManager},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scm_ = {};
    // Restore what a previous case's arrange may have changed. tools_.runs is cleared here because
    // run() does not clear it.
    exe_ = fs::path(kExe);
    tools_.runs.clear();
    c.arrange(*this);
    auto r = run(install_updater_service);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    std::vector<ScOp> ops;
    // Only the operation order is compared here, not service names or access rights.
    for (const auto& call : scm_.calls) ops.push_back(call.op);
    EXPECT_EQ(ops, c.ops);
    EXPECT_EQ(out_, "");
    EXPECT_EQ(err_, "");
    EXPECT_TRUE(tools_.runs.empty()) << "sc runs only after the description";
    EXPECT_EQ(scm_.has_service("TaloUpdater") && scm_.service("TaloUpdater").created_with,
              c.created);
  }
}

// One row per single-request command: the right it opens the service with, the manager operation
// it performs, and the line it prints on success.
struct ControlCase {
  const char* name;
  talo::Result<> (*command)(ServiceCommandPlatform&);
  std::uint32_t access;
  ScOp op;
  const char* line;
};

const ControlCase kControlCases[] = {
    {"uninstall", uninstall_updater_service, access::kServiceDelete, ScOp::Remove,
     "Service 'TaloUpdater' uninstalled successfully\n"},
    {"start", start_updater_service, access::kServiceStart, ScOp::Start,
     "Service 'TaloUpdater' started\n"},
    {"stop", stop_updater_service, access::kServiceStop, ScOp::Stop,
     "Service 'TaloUpdater' stopped\n"},
};

// Each command connects with the plain connect right, opens TaloUpdater with only its own right,
// makes one request, and closes the service before the manager.
TEST_F(ServiceCommands, UninstallStartAndStopMakeOneRequestWithTheirRight) {
  for (const auto& c : kControlCases) {
    SCOPED_TRACE(c.name);
    scm_ = {};
    scm_.add_service("TaloUpdater", {state::running});
    ASSERT_TRUE(run(c.command));
    EXPECT_EQ(out_, c.line);
    EXPECT_EQ(scm_.calls, (std::vector<ScCall>{{ScOp::Connect, "", access::kManagerConnect},
                                               {ScOp::Open, "TaloUpdater", c.access},
                                               {c.op, "TaloUpdater", 0},
                                               {ScOp::CloseService, "TaloUpdater", 0},
                                               {ScOp::CloseManager, "", 0}}));
  }
}

// The error the system gives is what the command returns, with nothing added, and nothing is
// printed.
TEST_F(ServiceCommands, UninstallStartAndStopReturnTheSystemsErrorUnchanged) {
  for (const auto& c : kControlCases) {
    SCOPED_TRACE(c.name);
    // The service does not exist.
    scm_ = {};
    auto missing = run(c.command);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), talo_test::service_does_not_exist());
    // Even when the open fails, the manager handle is closed last.
    EXPECT_EQ(scm_.calls.back().op, ScOp::CloseManager);
    // The request itself fails.
    auto& s = scm_.add_service("TaloUpdater");
    // Every request's error is set so whichever command runs hits its own. Stop gets a different
    // error, which shows the error comes from the request the command actually made.
    s.remove_error = s.start_error = talo_test::service_already_running();
    s.stop_error = talo_test::service_not_active();
    auto failed = run(c.command);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), c.op == ScOp::Stop ? talo_test::service_not_active()
                                                 : talo_test::service_already_running());
    // Five calls are Connect, Open, the request, CloseService and CloseManager, so a failed
    // request still closes both handles, in that order.
    EXPECT_EQ(scm_.calls.size(), 5u);
    EXPECT_EQ(scm_.calls[3].op, ScOp::CloseService);
    EXPECT_EQ(out_, "");
  }
}

// Status prints a line for TaloUpdater and then one for TaloAgent, with a word for each known
// state. An absent service, or one that cannot be opened, reads as not installed. A failed query,
// or a state outside the known ones (9 and 0 here), prints an error line instead of failing the
// command.
TEST_F(ServiceCommands, StatusPrintsOneLinePerService) {
  struct Case {
    const char* name;
    std::function<void(talo_test::FakeServiceManager&)> arrange;
    const char* updater_line;
  } cases[] = {
      {"stopped", [](auto& m) { m.add_service("TaloUpdater", {state::stopped}); },
       "Service 'TaloUpdater': Stopped\n"},
      {"start pending", [](auto& m) { m.add_service("TaloUpdater", {state::start_pending}); },
       "Service 'TaloUpdater': Starting...\n"},
      {"stop pending", [](auto& m) { m.add_service("TaloUpdater", {state::stop_pending}); },
       "Service 'TaloUpdater': Stopping...\n"},
      {"running", [](auto& m) { m.add_service("TaloUpdater", {state::running}); },
       "Service 'TaloUpdater': Running\n"},
      {"continue pending", [](auto& m) { m.add_service("TaloUpdater", {state::continue_pending}); },
       "Service 'TaloUpdater': Resuming...\n"},
      {"pause pending", [](auto& m) { m.add_service("TaloUpdater", {state::pause_pending}); },
       "Service 'TaloUpdater': Pausing...\n"},
      {"paused", [](auto& m) { m.add_service("TaloUpdater", {state::paused}); },
       "Service 'TaloUpdater': Paused\n"},
      {"absent", [](auto&) {}, "Service 'TaloUpdater': not installed\n"},
      {"not to be opened",
       [](auto& m) { m.add_service("TaloUpdater").open_error = talo_test::access_denied(); },
       "Service 'TaloUpdater': not installed\n"},
      {"query fails",
       [](auto& m) { m.add_service("TaloUpdater").query_error = talo_test::access_denied(); },
       "Service 'TaloUpdater': error querying status: IO error in winapi call\n"},
      {"unknown state", [](auto& m) { m.add_service("TaloUpdater", {9}); },
       "Service 'TaloUpdater': error querying status: invalid service status value\n"},
      {"state zero", [](auto& m) { m.add_service("TaloUpdater", {0}); },
       "Service 'TaloUpdater': error querying status: invalid service status value\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scm_ = {};
    c.arrange(scm_);
    // TaloAgent is present and paused in every case, so the second line is always the same and
    // shows that trouble with the first service does not stop the second.
    scm_.add_service("TaloAgent", {state::paused});
    ASSERT_TRUE(run(run_status_command));
    EXPECT_EQ(out_, std::string(c.updater_line) + "Service 'TaloAgent': Paused\n");
    // One connection with the connect right; each service opened for its status and closed
    // before the manager.
    ASSERT_GE(scm_.calls.size(), 4u);
    EXPECT_EQ(scm_.calls.front(), (ScCall{ScOp::Connect, "", access::kManagerConnect}));
    EXPECT_EQ(scm_.calls.back(), (ScCall{ScOp::CloseManager, "", 0}));
    for (const auto& call : scm_.calls) {
      if (call.op == ScOp::Open) {
        EXPECT_EQ(call.access, access::kServiceQueryStatus);
      }
    }
    // There are exactly two opens, one per service, whatever happened to TaloUpdater, and every
    // query is matched by one close.
    EXPECT_EQ(scm_.calls_of(ScOp::Open).size(), 2u);
    EXPECT_EQ(scm_.calls_of(ScOp::CloseService).size(), scm_.calls_of(ScOp::Query).size());
  }
}

// A failed connection is returned as the command's error before any line is printed.
TEST_F(ServiceCommands, StatusWithoutAManagerFailsBeforePrinting) {
  scm_.connect_error = talo_test::access_denied();
  auto r = run(run_status_command);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), talo_test::access_denied());
  EXPECT_EQ(out_, "");
}

}  // namespace
}  // namespace talo_updater
