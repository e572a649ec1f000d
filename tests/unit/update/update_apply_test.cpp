/*
 * Tests apply_update, the coroutine that downloads a release, verifies and extracts it, backs up
 * the installation, stops the agent and tray, copies the files, and starts the agent, rolling back
 * on failure. It also tests the two helpers that name the archive and label download errors. Stand
 * builds one run: an installed tree, a running agent service whose pipe cannot be opened, a
 * taskkill that finds nothing, and an HTTP fake serving a built archive whose digest matches.
 * apply() drives the run on a virtual clock and renders its log events. check_road compares each
 * run with a Road: the result, events, agent control requests, elapsed virtual time, installation,
 * result record, version file and kept-backup mark.
 */
#include "updater/src/update/update_apply.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/files/backup_state.hpp"
#include "common/files/path_text.hpp"
#include "common/log.hpp"
#include "common/sha256.hpp"
#include "tests/support/capturing_sink.hpp"
#include "tests/support/fake_agent_pipe.hpp"
#include "tests/support/fake_http_client.hpp"
#include "tests/support/fake_service_manager.hpp"
#include "tests/support/fake_tool_runner.hpp"
#include "tests/support/file_tree.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/virtual_scheduler.hpp"
#include "tests/support/zip_builder.hpp"

namespace talo_updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using talo_test::FileTree;
using talo_test::make_tree;
using talo_test::read_tree;
using talo_test::ScOp;

// --- the archive's file name ----------------------------------------------------------------

TEST(ArchiveFileName, TakesTheLastSegmentWithoutQueryOrFragment) {
  // The archive name is the last path segment, taken after the query and fragment are cut off, and
  // percent escapes are not decoded. update.zip replaces any segment that is empty, "." or "..",
  // that ends in a dot or a blank, or that holds a backslash, colon, *, quote, <, >, | or a
  // control character. It also replaces "extracted" in any letter case. UTF-8 letters pass
  // through.
  struct Case {
    std::string url;
    std::string name;
  } cases[] = {
      {"https://h/releases/v1.2.0/talo-windows-x64.zip", "talo-windows-x64.zip"},
      {"https://h/a/release.zip?X-Amz-Signature=ab%3Acd&X-Amz-Date=1", "release.zip"},
      {"https://h/a/release.zip#part", "release.zip"},
      {"https://h/a/release.zip?q=1#frag/x", "release.zip"},
      {"https://h/a/release%20one.zip", "release%20one.zip"},
      {"release.zip", "release.zip"},
      {"https://h/a/b.zip.part2", "b.zip.part2"},
      {"https://h/a/", "update.zip"},
      {"https://h/a/?file=x.zip", "update.zip"},
      {"", "update.zip"},
      {"https://h/a/.", "update.zip"},
      {"https://h/a/..", "update.zip"},
      {"https://h/a/...zip", "...zip"},
      {"https://h/a/b\\c.zip", "update.zip"},
      {"https://h/a/c:d.zip", "update.zip"},
      {"https://h/a/r*.zip", "update.zip"},
      {"https://h/a/r\".zip", "update.zip"},
      {"https://h/a/r<1>.zip", "update.zip"},
      {"https://h/a/r|.zip", "update.zip"},
      {std::string("https://h/a/r\x01.zip"), "update.zip"},
      {"https://h/a/r\t.zip", "update.zip"},
      {"https://h/a/release.zip.", "update.zip"},
      {"https://h/a/release.zip ", "update.zip"},
      {"https://h/a/r\xC3\xA9sum\xC3\xA9.zip", "r\xC3\xA9sum\xC3\xA9.zip"},
      // The extraction folder's name, in any letter case, is no name for the archive beside it.
      {"https://h/a/extracted", "update.zip"},
      {"https://h/a/EXTRACTED", "update.zip"},
      {"https://h/a/Extracted?sig=1", "update.zip"},
      {"extracted", "update.zip"},
      {"https://h/a/extracted.zip", "extracted.zip"},
      {"https://h/a/extracted2", "extracted2"},
  };
  // The URL is printed with a failing case so the case can be identified.
  for (const auto& c : cases) EXPECT_EQ(archive_file_name(c.url), c.name) << c.url;
}

// --- the context over a failed download ------------------------------------------------------

TEST(DownloadErrorContext, SeparatesTheRequestTheBodyAndTheFile) {
  using K = talo::HttpErrorKind;
  // The context follows where the error arose. Sending, time-outs, an oversized body, redirects, a
  // bad URL and internal failures give "Download failed", even when the time-out or size limit
  // hits while the body is being read. Other body-read errors give "Failed to read response". Sink
  // errors, and errors that did not come from the HTTP client at all, give "Failed to write file".
  const std::string url = "http://h/r.zip";
  // Builds an error raised while reading the body of url, with the given cause.
  auto reading = [&](std::string cause) {
    return talo_test::http_body_error(url, talo::Error(std::move(cause)));
  };
  struct Case {
    std::string name;
    talo::Error error;
    std::string context;
  } cases[] = {
      {"refused connection",
       talo_test::http_send_error(url, talo::Error::os(12029, "cannot connect")),
       "Download failed"},
      {"total time-out before the answer", talo_test::http_timed_out(url), "Download failed"},
      {"idle time-out in the body", talo_test::http_body_timed_out(url), "Download failed"},
      {"body above the bound", talo_test::http_too_large(url, 4), "Download failed"},
      {"redirect loop", talo::http_error(K::redirect, "x", talo::Error("too many redirects")),
       "Download failed"},
      {"bad URL",
       talo::http_error(K::invalid_url, "http://",
                        talo::Error("empty host").context("invalid URL \"http://\"")),
       "Download failed"},
      {"the request failed in an unexpected way",
       talo::http_error(K::internal, url, talo::Error("HTTP request failed: bad_alloc")),
       "Download failed"},
      {"body broke off", reading("connection closed after 3 of 9 bytes of the body"),
       "Failed to read response"},
      {"system error in the body", reading("The connection was reset (os error 12030)"),
       "Failed to read response"},
      {"the request cancelled while the body was read", reading("request cancelled"),
       "Failed to read response"},
      {"the file's own error",
       talo::http_error(K::sink, url, talo::Error::os(5, "Access is denied.")),
       "Failed to write file"},
      {"an error that did not come from the client", talo::Error::os(5, "Access is denied."),
       "Failed to write file"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::download_error_context(c.error), c.context) << c.name;
  }
}

// --- apply_update's roads ---------------------------------------------------------------------

const std::string kUrl = "https://releases.test/v1.2.0/talo-windows-x64.zip?sig=a%3Ab&exp=9";
const std::string kArchive = "talo-windows-x64.zip";

// The installation before the update. An entry with a trailing slash and empty contents is a
// directory. kUpdated differs only in the agent executable and python/x.py, because the release
// carries nothing else.
const FileTree kInstalled = {{"bin/", ""},
                             {"bin/talo-agent.exe", "A1"},
                             {"bin/talo-tray.exe", "T1"},
                             {"python/", ""},
                             {"python/x.py", "P1"},
                             {"config/", ""},
                             {"config/agent.toml", "C"}};
const FileTree kUpdated = {{"bin/", ""},
                           {"bin/talo-agent.exe", "A2"},
                           {"bin/talo-tray.exe", "T1"},
                           {"python/", ""},
                           {"python/x.py", "P2"},
                           {"config/", ""},
                           {"config/agent.toml", "C"}};

// The release carries only the agent executable and one Python file, and no tray. The tests
// compute size and digest from separate calls and compare them with the Stand's copy, so they rely
// on each call producing the same bytes.
std::string release_zip() {
  return talo_test::ZipBuilder()
      .deflated("bin/talo-agent.exe", "A2")
      .deflated("python/x.py", "P2")
      .build();
}

// Returns the error of replacing a directory with a file on this system.
std::string replace_directory_error() {
  // The message for copying a file over a non-empty directory depends on the platform. It is
  // obtained by making the same failing copy in a scratch directory instead of being written out.
  talo_test::TempDir tmp;
  talo_test::write_file(tmp / "f", "x");
  fs::create_directories(tmp / "d" / "inner");
  return talo_test::copy_error(tmp / "f", tmp / "d");
}

// Returns the error of creating a directory where a file is.
std::string create_over_file_error() {
  // "(created)" is returned only if the platform allowed the directory, and the case that uses it
  // would then fail its comparison.
  talo_test::TempDir tmp;
  talo_test::write_file(tmp / "f", "x");
  std::error_code ec;
  fs::create_directories(tmp / "f", ec);
  return ec ? talo::os_error(ec).message() : "(created)";
}

// One update with fakes of the agent service, its pipe, the tools and the HTTP client.
struct Stand {
  // The agent starts running, with its process id equal to the pipe server's. A stop passes
  // through stop_pending to stopped, and a start through start_pending to running. The pipe
  // reports not found, so the tray's IPC shutdown fails and taskkill is used instead. Its exit
  // code 128 is reported as "not running or already stopped". The digest is taken from the served
  // archive, so verification passes.
  Stand() {
    make_tree(install, kInstalled);
    auto& agent = services.add_service("TaloAgent", {talo::scm_state::running});
    agent.process_id = pipe.server_pid;
    agent.states_after_stop = {{talo::scm_state::stop_pending, talo::scm_state::stopped}};
    agent.states_after_start = {{talo::scm_state::start_pending, talo::scm_state::running}};
    // The stopped agent no longer serves its pipe.
    pipe.open_error = talo_test::pipe_not_found();
    tools.answer("taskkill", {talo_test::tool_output(128)});
    http.respond(kUrl, 200, zip);
    config.agent.data_dir = data_dir;
    release.sha256 = talo::to_hex(*talo::sha256(zip));
  }

  // The sink is installed only for this call, so a second apply() on the same Stand sees only its
  // own events. run_virtual drives the coroutine on the virtual clock, so a 15 s wait takes no
  // real time and is added to clock.elapsed(). The platform is given hooked_tools, not tools, so a
  // test's hook sees each tool call first.
  talo::Result<bool> apply() {
    talo_test::CapturingSink sink;
    EXPECT_TRUE(talo::log::install_sink(&sink));
    ApplyPlatform platform{
        services, pipe, hooked_tools, clock, http.factory(), clock.get_executor(), limits};
    auto result =
        talo_test::run_virtual(clock, apply_update(config, install, "1.1.0", release, platform));
    talo::log::remove_sink(&sink);
    events = render(sink.events());
    return result;
  }

  // Returns the events of the update and the agent control as "LEVEL message k=v ...", the
  // test's directory written <tmp> and path separators as "/".
  std::vector<std::string> render(const std::vector<talo_test::Event>& all) const {
    // quoted_path gives the directory in the same quoted, escaped form that paths take inside
    // fields. The quotes are then cut off. The first occurrence of that root becomes <tmp>, and
    // each escaped pair of backslashes becomes "/". Only the updater and health targets are kept,
    // and levels is indexed by the level enum's value.
    std::string root = talo::quoted_path(tmp.path());
    root = root.substr(1, root.size() - 2);
    std::vector<std::string> out;
    for (const auto& e : all) {
      if (e.target != "talo_updater::updater" && e.target != "talo_updater::health") continue;
      constexpr const char* levels[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
      std::string line = fmt::format("{} {}", levels[static_cast<int>(e.level)], e.message);
      for (auto [k, v] : e.fields) {
        if (auto at = v.find(root); at != std::string::npos) v.replace(at, root.size(), "<tmp>");
        for (std::size_t at; (at = v.find("\\\\")) != std::string::npos;) v.replace(at, 2, "/");
        line += fmt::format(" {}={}", k, v);
      }
      out.push_back(std::move(line));
    }
    return out;
  }

  // Returns the start and stop requests to the agent, in order.
  std::vector<ScOp> agent_requests() const {
    // Queries and other calls are dropped, so a road compares only the order of starts and stops.
    std::vector<ScOp> out;
    for (const auto& c : services.calls) {
      if (c.op == ScOp::Start || c.op == ScOp::Stop) out.push_back(c.op);
    }
    return out;
  }

  // Every path below derives from tmp. zip is built before the constructor body reads it for
  // release.sha256, because all members are constructed before that body runs.
  talo_test::TempDir tmp;
  const fs::path install = tmp / "install";
  const fs::path data_dir = tmp / "data";
  const fs::path updates = data_dir / "updates";
  const std::string zip = release_zip();
  UpdaterConfig config;
  // size is only reported in the "Downloading update" event. The served body is smaller, and
  // downloaded() reports the real count.
  UpdateInfo release{.version = "1.2.0", .download_url = kUrl, .size = 4711};
  talo_test::FakeServiceManager services;
  talo_test::FakeAgentPipe pipe;
  talo_test::FakeHttp http;
  // Default limits. One error case lowers max_bytes to 10.
  DownloadLimits limits;
  std::vector<std::string> events;
  talo_test::FakeToolRunner tools{&clock};
  // Any before hook a test sets here runs ahead of each tool call. It can change the fakes' state
  // in the middle of the run.
  talo_test::HookedToolRunner hooked_tools{tools};
  // Last, so that it is destroyed first (it destroys the coroutines still waiting on it).
  talo_test::VirtualScheduler clock;
};

// The events of the steps that the roads share.
const std::vector<std::string> kDownload = {
    "INFO Downloading update url=" + kUrl + " size=4711",
};
// The debug event after the download reports the path written and the number of bytes actually
// received.
std::vector<std::string> downloaded(std::size_t bytes) {
  return {fmt::format("DEBUG Downloaded path=\"<tmp>/data/updates/1.2.0/{}\" size={}", kArchive,
                      bytes)};
}
const std::vector<std::string> kVerified = {"INFO SHA256 checksum verified"};
const std::vector<std::string> kExtractedAndBackedUp = {
    "INFO Extracted update path=\"<tmp>/data/updates/1.2.0/extracted\"",
    "DEBUG Backed up file=talo-agent.exe",
    "DEBUG Backed up file=talo-tray.exe",
    "DEBUG Backed up directory dir=python",
};
// With the Stand's defaults, the agent stops after one pending state, which costs the 1 s stop
// wait.
const std::vector<std::string> kStop = {
    "INFO Stopping TaloAgent service",
    "INFO TaloAgent service stop requested",
    "DEBUG TaloAgent is now stopped",
};
// The pipe's not-found error makes the IPC shutdown fail with os error 2. taskkill's exit code 128
// is then logged as a tray that was not running.
const std::vector<std::string> kTray = {
    "INFO Requesting graceful tray shutdown via IPC",
    "WARN ShutdownTray IPC failed, falling back to taskkill error=The system cannot find the "
    "file specified. (os error 2)",
    "INFO Force-killing talo-tray.exe",
    "DEBUG talo-tray.exe not running or already stopped",
};
// Only the agent executable is copied from bin, since the release has no tray. python is copied as
// a whole directory.
const std::vector<std::string> kCopyBin = {
    "INFO Archive root resolved root=\"<tmp>/data/updates/1.2.0/extracted\"",
    "DEBUG Copied file=talo-agent.exe",
    "INFO Copying directory dir=python",
};
// The running event is kept separate, because roads whose start times out log a timeout warning in
// its place.
const std::vector<std::string> kStart = {
    "INFO Starting TaloAgent service",
    "INFO TaloAgent service start requested",
};
const std::vector<std::string> kRunning = {"DEBUG TaloAgent is now running"};
const std::vector<std::string> kRestore = {"INFO Rolling back update from backup"};

// Concatenates the event lists in the order given.
std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The update area after the staging, the extraction and the backup.
const FileTree kStagedAndBackedUp = {
    {"1.2.0/", ""},
    {"1.2.0/extracted/", ""},
    {"1.2.0/extracted/bin/", ""},
    {"1.2.0/extracted/bin/talo-agent.exe", "A2"},
    {"1.2.0/extracted/python/", ""},
    {"1.2.0/extracted/python/x.py", "P2"},
    {"backup/", ""},
    {"backup/python/", ""},
    {"backup/python/x.py", "P1"},
    {"backup/talo-agent.exe", "A1"},
    {"backup/talo-tray.exe", "T1"},
};

// Adds or overwrites entries in a copy of tree.
FileTree with(FileTree tree, const FileTree& more) {
  for (const auto& [k, v] : more) tree[k] = v;
  return tree;
}

// Removes key from a copy of tree. A missing key leaves the tree as it was.
FileTree without(FileTree tree, const std::string& key) {
  tree.erase(key);
  return tree;
}

// The expected outcome of one run. When value is unset, error must equal the outermost message of
// the returned error.
struct Road {
  std::string name;
  std::function<void(Stand&)> arrange;
  // The returned value, or the returned error's outermost message.
  std::optional<bool> value;
  std::string error;
  std::vector<std::string> events;
  std::vector<ScOp> agent_requests;
  // The virtual time the run spent waiting, summed over stop waits, pauses and start waits.
  talo::Clock::duration elapsed;
  // The installation afterwards; unchecked when unset.
  std::optional<FileTree> install;
  // The record's status and message; none when no record may exist.
  std::optional<std::pair<std::string, std::string>> record;
  // When set, current-version.txt must hold 1.2.0. Otherwise it must not be a regular file, so a
  // directory in its place passes.
  bool new_version_recorded = false;
  // Whether the backup is left kept (its restore failed).
  bool backup_kept = false;
};

// Each road runs on a fresh Stand, so no fake, file or clock state carries over between roads.
void check_road(const Road& road) {
  SCOPED_TRACE(road.name);
  Stand stand;
  if (road.arrange) road.arrange(stand);
  const auto result = stand.apply();

  if (road.value) {
    ASSERT_TRUE(result.has_value()) << talo::format_chain(result.error());
    EXPECT_EQ(*result, *road.value);
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), road.error);
  }
  EXPECT_EQ(stand.events, road.events);
  EXPECT_EQ(stand.agent_requests(), road.agent_requests);
  EXPECT_EQ(stand.clock.elapsed(), road.elapsed);
  if (road.install) {
    EXPECT_EQ(read_tree(stand.install), *road.install);
  }

  const fs::path record_file = stand.updates / "last-update-result.json";
  if (road.record) {
    // A missing record file reads as empty, fails to parse and so fails is_object.
    auto record = nlohmann::json::parse(talo_test::read_file_or_empty(record_file), nullptr, false);
    ASSERT_TRUE(record.is_object());
    EXPECT_EQ(record["status"], road.record->first);
    EXPECT_EQ(record["message"], road.record->second);
    EXPECT_EQ(record["from_version"], "1.1.0");
    EXPECT_EQ(record["to_version"], "1.2.0");
    const std::string stamp = record["timestamp"].get<std::string>();
    // The timestamp must be digits followed by "s_since_epoch", with a first digit that is not 0.
    // "1234s_since_epoch" passes and "0s_since_epoch" fails. With no 's' at all, seconds is the
    // whole stamp and the equality fails.
    const std::string seconds = stamp.substr(0, stamp.find('s'));
    EXPECT_EQ(stamp, seconds + "s_since_epoch");
    EXPECT_TRUE(!seconds.empty() && seconds[0] != '0' &&
                seconds.find_first_not_of("0123456789") == std::string::npos)
        << stamp;
  } else {
    EXPECT_FALSE(fs::exists(record_file));
  }
  const fs::path version_file = stand.updates / "current-version.txt";
  if (road.new_version_recorded) {
    EXPECT_EQ(talo_test::read_file_or_empty(version_file), "1.2.0");
  } else {
    EXPECT_FALSE(fs::is_regular_file(version_file));
  }
  EXPECT_EQ(talo::backup_is_kept(stand.updates / "backup"), road.backup_kept);
}

// Makes a taskkill of the agent end it: the stopped agent then accepts the control again and
// starts.
void end_agent_on_taskkill(Stand& s) {
  // The hook reacts only to a taskkill whose last argument is talo-agent.exe, so the tray's
  // earlier taskkill still answers 128. It clears the query hook and the stop and start errors,
  // leaves the agent stopped, and restores a normal start. Later taskkills answer 0, which is
  // logged as "killed".
  s.hooked_tools.before = [&s](std::string_view tool, std::span<const std::string> args) {
    if (tool != "taskkill" || args.back() != "talo-agent.exe") return;
    auto& killed = s.services.service("TaloAgent");
    killed.on_query = nullptr;
    killed.stop_error.reset();
    killed.start_error.reset();
    killed.states = {talo::scm_state::stopped};
    killed.states_after_start = {{talo::scm_state::start_pending, talo::scm_state::running}};
    s.tools.answer("taskkill", {talo_test::tool_output(0)});
  };
}

// Makes the agent refuse every stop and keep running until its process is ended.
void agent_keeps_running(Stand& s) {
  // Every stop is refused with access denied and the state stays running. Each stop therefore
  // waits out 15 s, until a taskkill of the agent ends it.
  auto& agent = s.services.service("TaloAgent");
  agent.stop_error = talo_test::access_denied();
  agent.states = {talo::scm_state::running};
  end_agent_on_taskkill(s);
}

// Puts a directory where the release's python/x.py goes, so that the copy fails there.
void block_python_copy(Stand& s) {
  // A non-empty directory now stands where the release's python/x.py is copied. The copy fails
  // there with the same message as replace_directory_error().
  fs::remove(s.install / "python" / "x.py");
  make_tree(s.install, {{"python/x.py/inner", "I"}});
}

// The installation restored after a copy that block_python_copy made fail: the one before the
// update, but for the directory in python/x.py's place.
const FileTree kRestoredOverBlockedPython =
    without(with(kInstalled, {{"python/x.py/", ""}, {"python/x.py/inner", "I"}}), "python/x.py");

// The record of an update that completed.
const std::pair<std::string, std::string> kCompleted = {"completed",
                                                        "Update applied successfully."};

// The events of an agent that refuses the stop before the copy and keeps running.
const std::vector<std::string> kRefusedStop = {
    "INFO Stopping TaloAgent service",
    "WARN Failed to stop agent (may already be stopped) error=Failed to stop TaloAgent service",
    "WARN Timeout waiting for TaloAgent to stop",
};

// The events of an agent that refuses the stop before a restore and whose process is ended.
const std::vector<std::string> kEndedForRestore = {
    "INFO Stopping TaloAgent service",
    "WARN Timeout waiting for TaloAgent to stop",
    "INFO Force-killing talo-agent.exe",
    "INFO talo-agent.exe killed",
};

// The first road's elapsed time is 1 s stop wait + 2 s pause after taskkill + 2 s start wait = 5
// s. Roads that skip a wait drop its term; for example, a stop that never ends gives 15 s + 2 s. A
// roll-back adds another stop, a restore and a start, each with its own wait.
TEST(ApplyUpdate, TheRoadsThatStopTheAgent) {
  // The size comes from a separately built archive and matches the Stand's, because every build is
  // the same.
  const std::size_t zip_size = release_zip().size();
  const std::string dir_error = replace_directory_error();
  // prepared covers everything up to the backup, head adds stopping the agent and the tray, and
  // installed is the copy through the final success event.
  const auto prepared = join({kDownload, downloaded(zip_size), kVerified, kExtractedAndBackedUp});
  const auto head = join({prepared, kStop, kTray});
  const auto installed =
      join({kCopyBin, kStart, kRunning, {"INFO Update applied successfully version=1.2.0"}});
  const Road roads[] = {
      {.name = "success from a signed URL",
       .value = true,
       .events = join({head, installed}),
       .agent_requests = {ScOp::Stop, ScOp::Start},
       .elapsed = 1s + 2s + 2s,  // stop wait, the pause after taskkill, start wait
       .install = kUpdated,
       .record = kCompleted,
       .new_version_recorded = true},
      {.name = "success without a digest",
       .arrange = [](Stand& s) { s.release.sha256.reset(); },
       .value = true,
       .events = join({kDownload,
                       downloaded(zip_size),
                       {"WARN No SHA256 checksum \u2014 skipping verification"},
                       kExtractedAndBackedUp,
                       kStop,
                       kTray,
                       installed}),
       .agent_requests = {ScOp::Stop, ScOp::Start},
       .elapsed = 5s,
       .install = kUpdated,
       .record = kCompleted,
       .new_version_recorded = true},
      {.name = "an agent that cannot be stopped but is stopped: the update goes on",
       .arrange =
           [](Stand& s) {
             // The stop is refused, but the service already reports stopped, so there is no 15 s
             // wait. The total is the 2 s pause plus the 2 s start wait, or 4 s.
             auto& agent = s.services.service("TaloAgent");
             agent.stop_error = talo_test::access_denied();
             agent.states = {talo::scm_state::stopped};
           },
       .value = true,
       .events = join({prepared,
                       {"INFO Stopping TaloAgent service",
                        "WARN Failed to stop agent (may already be stopped) "
                        "error=Failed to stop TaloAgent service",
                        "DEBUG TaloAgent is now stopped"},
                       kTray,
                       installed}),
       .agent_requests = {ScOp::Stop, ScOp::Start},
       .elapsed = 4s,
       .install = kUpdated,
       .record = kCompleted,
       .new_version_recorded = true},
      {.name = "an agent that cannot be stopped and keeps running: the update goes on after 15 s",
       .arrange =
           [](Stand& s) {
             // Only the stop is refused; the state stays running as the Stand set it. The update
             // gives up waiting after 15 s and goes on without ending the process.
             s.services.service("TaloAgent").stop_error = talo_test::access_denied();
           },
       .value = true,
       .events = join({prepared, kRefusedStop, kTray, installed}),
       .agent_requests = {ScOp::Stop, ScOp::Start},
       .elapsed = 15s + 2s + 2s,
       .install = kUpdated,
       .record = kCompleted,
       .new_version_recorded = true},
      {.name = "a stop that does not end within 15 s",
       .arrange =
           [](Stand& s) {
             // The stop never leaves stop_pending, which costs the full 15 s. The start reaches
             // running at once, so there is no start wait: 15 s + 2 s.
             s.services.service("TaloAgent").states_after_stop = {{talo::scm_state::stop_pending}};
             s.services.service("TaloAgent").states_after_start = {{talo::scm_state::running}};
           },
       .value = true,
       .events = join({prepared,
                       {"INFO Stopping TaloAgent service", "INFO TaloAgent service stop requested",
                        "WARN Timeout waiting for TaloAgent to stop"},
                       kTray,
                       installed}),
       .agent_requests = {ScOp::Stop, ScOp::Start},
       .elapsed = 15s + 2s,
       .install = kUpdated,
       .record = kCompleted,
       .new_version_recorded = true},
      {.name = "copy failure: restored, started again, recorded",
       .arrange = block_python_copy,
       .error = "Update failed during file copy: " + dir_error,
       .events = join({head,
                       kCopyBin,
                       {"WARN Failed to copy update files, rolling back error=" + dir_error},
                       kStop,
                       kRestore,
                       kStart,
                       kRunning}),
       .agent_requests = {ScOp::Stop, ScOp::Stop, ScOp::Start},
       .elapsed = 6s,
       .install = kRestoredOverBlockedPython,
       .record = {{"failed", "Copy failed: " + dir_error}}},
      {.name = "copy failure with an agent that keeps running: its process ended before the "
               "restore",
       .arrange =
           [](Stand& s) {
             // The agent refuses every stop. Before restoring, the roll-back waits 15 s again and
             // then kills the process, and the hook lets the following start succeed.
             agent_keeps_running(s);
             block_python_copy(s);
           },
       .error = "Update failed during file copy: " + dir_error,
       .events = join({prepared,
                       kRefusedStop,
                       kTray,
                       kCopyBin,
                       {"WARN Failed to copy update files, rolling back error=" + dir_error},
                       kEndedForRestore,
                       kRestore,
                       kStart,
                       kRunning}),
       .agent_requests = {ScOp::Stop, ScOp::Stop, ScOp::Start},
       // 15 s stop wait, the tray's pause, 15 s stop wait, the agent's pause, 2 s start wait.
       .elapsed = 15s + 2s + 15s + 2s + 2s,
       .install = kRestoredOverBlockedPython,
       .record = {{"failed", "Copy failed: " + dir_error}}},
      {.name = "copy failure and a restore that fails",
       .arrange =
           [](Stand& s) {
             // The installation gets a directory bin/zz.dll while the backup holds a file zz.dll.
             // Restoring that entry fails with the same error as the copy. Every other entry is
             // still restored, and the backup is marked kept.
             block_python_copy(s);
             make_tree(s.install, {{"bin/zz.dll/inner", "Z"}});
             // An older backup entry that cannot be put back over the directory zz.dll.
             make_tree(s.updates, {{"backup/zz.dll", "old"}});
           },
       .error = "Update failed during file copy: " + dir_error,
       .events = join({head,
                       kCopyBin,
                       {"WARN Failed to copy update files, rolling back error=" + dir_error},
                       kStop,
                       kRestore,
                       {"ERROR Rollback also failed! error=" + dir_error},
                       kStart,
                       kRunning}),
       .agent_requests = {ScOp::Stop, ScOp::Stop, ScOp::Start},
       .elapsed = 6s,
       // Everything but the entry that failed is restored.
       .install =
           with(kRestoredOverBlockedPython, {{"bin/zz.dll/", ""}, {"bin/zz.dll/inner", "Z"}}),
       .record = {{"failed", "Copy failed: " + dir_error}},
       .backup_kept = true},
      {.name = "start failure: restored, started again, recorded",
       .arrange =
           [](Stand& s) {
             // The start error stays set, so the start after the restore fails as well. That shows
             // up as a 60 s start timeout, and the result is an error rather than false.
             s.services.service("TaloAgent").start_error = talo_test::access_denied();
           },
       .error = "Update failed: agent didn't start after update",
       .events = join({head,
                       kCopyBin,
                       {"INFO Starting TaloAgent service"},
                       {"WARN Failed to start agent after update, rolling back "
                        "error=Failed to start TaloAgent service"},
                       kStop,
                       kRestore,
                       {"INFO Starting TaloAgent service"},
                       {"WARN Timeout waiting for TaloAgent to start"}}),
       .agent_requests = {ScOp::Stop, ScOp::Start, ScOp::Stop, ScOp::Start},
       .elapsed = 1s + 2s + 1s + 60s,
       .install = kInstalled,
       .record = {{"failed", "Failed to start after update: Failed to start TaloAgent service"}}},
      {.name = "start failure with an agent that keeps running: its process ended before the "
               "restore",
       .arrange =
           [](Stand& s) {
             // The first start fails with "already running" while the process still runs. The
             // roll-back kills it, and the hook clears the start error, so the restart succeeds.
             agent_keeps_running(s);
             s.services.service("TaloAgent").start_error = talo_test::service_already_running();
           },
       .error = "Update failed: agent didn't start after update",
       .events = join({prepared,
                       kRefusedStop,
                       kTray,
                       kCopyBin,
                       {"INFO Starting TaloAgent service"},
                       {"WARN Failed to start agent after update, rolling back "
                        "error=Failed to start TaloAgent service"},
                       kEndedForRestore,
                       kRestore,
                       kStart,
                       kRunning}),
       .agent_requests = {ScOp::Stop, ScOp::Start, ScOp::Stop, ScOp::Start},
       .elapsed = 15s + 2s + 15s + 2s + 2s,
       .install = kInstalled,
       .record = {{"failed", "Failed to start after update: Failed to start TaloAgent service"}}},
      {.name = "not running within 60 s: stopped, restored, started again, false",
       .arrange =
           [](Stand& s) {
             // The start never leaves start_pending. The 60 s timeout makes the result false and
             // the record rolled_back, and the restart after the restore times out again.
             s.services.service("TaloAgent").states_after_start = {
                 {talo::scm_state::start_pending}};
           },
       .value = false,
       .events = join({head,
                       kCopyBin,
                       kStart,
                       {"WARN Timeout waiting for TaloAgent to start"},
                       {"WARN Agent didn't reach Running state, rolling back"},
                       kStop,
                       kRestore,
                       kStart,
                       {"WARN Timeout waiting for TaloAgent to start"}}),
       .agent_requests = {ScOp::Stop, ScOp::Start, ScOp::Stop, ScOp::Start},
       .elapsed = 1s + 2s + 60s + 1s + 60s,
       .install = kInstalled,
       .record = {{"rolled_back", "Agent didn't start after update; rolled back."}}},
      {.name = "not running and refusing the stop: its process ended before the restore",
       .arrange =
           [](Stand& s) {
             // Only the start sequence is changed here. The stop refusal comes from the query hook
             // below.
             auto& agent = s.services.service("TaloAgent");
             agent.states_after_start = {{talo::scm_state::start_pending}};
             // While it starts, the agent refuses a stop; its process ends when killed.
             agent.on_query = [&agent] {
               // Each state query runs this hook. While the agent is starting, it makes stops fail
               // with error 1061, so the restore has to kill the process.
               if (agent.states.front() == talo::scm_state::start_pending) {
                 agent.stop_error = talo_test::winapi_error(
                     1061, "The service cannot accept control messages at this time.");
               }
             };
             // The kill clears on_query, so the second start is not affected by the refusal.
             end_agent_on_taskkill(s);
           },
       .value = false,
       .events = join({head,
                       kCopyBin,
                       kStart,
                       {"WARN Timeout waiting for TaloAgent to start",
                        "WARN Agent didn't reach Running state, rolling back"},
                       kEndedForRestore,
                       kRestore,
                       kStart,
                       kRunning}),
       .agent_requests = {ScOp::Stop, ScOp::Start, ScOp::Stop, ScOp::Start},
       // ... 60 s start wait, 15 s stop wait, the pause after taskkill, 2 s start wait.
       .elapsed = 1s + 2s + 60s + 15s + 2s + 2s,
       .install = kInstalled,
       .record = {{"rolled_back", "Agent didn't start after update; rolled back."}}},
      {.name = "not running and a restore that fails: recorded as failed, an error",
       .arrange =
           [](Stand& s) {
             // This is the same start timeout as the road above. The restore fails on zz.dll,
             // however, so the result is an error and the record says failed, not rolled_back.
             s.services.service("TaloAgent").states_after_start = {
                 {talo::scm_state::start_pending}};
             // An older backup entry that cannot be put back over the directory zz.dll.
             make_tree(s.install, {{"bin/zz.dll/inner", "Z"}});
             make_tree(s.updates, {{"backup/zz.dll", "old"}});
           },
       .error = "Update failed: agent didn't start after update; rollback failed: " + dir_error,
       .events = join({head,
                       kCopyBin,
                       kStart,
                       {"WARN Timeout waiting for TaloAgent to start"},
                       {"WARN Agent didn't reach Running state, rolling back"},
                       kStop,
                       kRestore,
                       {"ERROR Rollback also failed! error=" + dir_error},
                       kStart,
                       {"WARN Timeout waiting for TaloAgent to start"}}),
       .agent_requests = {ScOp::Stop, ScOp::Start, ScOp::Stop, ScOp::Start},
       .elapsed = 1s + 2s + 60s + 1s + 60s,
       .record = {{"failed", "Agent didn't start after update; rollback failed: " + dir_error}},
       .backup_kept = true},
      {.name = "success whose installed version cannot be written",
       .arrange =
           [](Stand& s) {
             // A directory in place of current-version.txt stops the version from being written.
             // The update still completes and records completed, and the check sees no regular
             // file there.
             make_tree(s.updates, {{"current-version.txt/x", "x"}});
           },
       .value = true,
       .events = join({head, installed}),
       .agent_requests = {ScOp::Stop, ScOp::Start},
       .elapsed = 5s,
       .install = kUpdated,
       .record = kCompleted},
  };
  // Each road runs independently on its own Stand, inside check_road.
  for (const auto& road : roads) {
    check_road(road);
  }
}

// Nothing is stopped, changed or recorded when the update ends before the stop.
TEST(ApplyUpdate, TheErrorsBeforeTheStop) {
  const std::size_t zip_size = release_zip().size();
  const std::string dir_error = replace_directory_error();
  const std::string over_file = create_over_file_error();
  // The digest comes from a separate build of the same archive, which matches what the fake
  // serves.
  const std::string digest = talo::to_hex(*talo::sha256(release_zip()));
  // The upper-case form of a correct digest is refused, because the digest comparison
  // distinguishes letter case.
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name;
    std::function<void(Stand&)> arrange;
    // When whole is false, only the outermost message is compared, because the deeper messages
    // depend on the platform.
    std::string chain;  // the whole chain, or its outermost message when `whole` is false
    bool whole = true;
    std::vector<std::string> events;
  } cases[] = {
      {"the staging directory cannot be created",
       [](Stand& s) {
         // A file where the staging directory should go makes creating it fail with the platform's
         // message for that.
         make_tree(s.updates, {{"1.2.0", "a file"}});
       },
       over_file,
       false,
       {}},
      {"the client cannot be built",
       [](Stand& s) { s.http.fail_construction(talo::Error("no WinHTTP")); },
       "no WinHTTP",
       true,
       {}},
      {"refused connection", [](Stand& s) { s.http = talo_test::FakeHttp(); },
       "Download failed: error sending request for url (" + kUrl +
           "): A connection with the server could not be established (os error 12029)",
       true, kDownload},
      {"status 500",
       [](Stand& s) {
         // A fresh fake has no response for kUrl, which it reports as a refused connection.
         s.http = talo_test::FakeHttp();
         s.http.respond(kUrl, 500, "oops");
       },
       "Download failed with status 500 Internal Server Error", true, kDownload},
      {"status 404",
       [](Stand& s) {
         s.http = talo_test::FakeHttp();
         s.http.respond(kUrl, 404, "");
       },
       "Download failed with status 404 Not Found", true, kDownload},
      {"a body above the bound",
       [](Stand& s) {
         s.http = talo_test::FakeHttp();
         s.http.respond(kUrl, 200, std::string(11, 'x'));
         // The 11-byte body exceeds the 10-byte limit, and the error names the limit.
         s.limits.max_bytes = 10;
       },
       "Download failed: error reading response body for url (" + kUrl +
           "): response body is larger than the limit of 10 bytes",
       true, kDownload},
      {"the idle time-out",
       [](Stand& s) {
         s.http = talo_test::FakeHttp();
         s.http.respond_body_failure(kUrl, 200, talo_test::http_body_timed_out(kUrl));
       },
       "Download failed: error reading response body for url (" + kUrl + "): operation timed out",
       true, kDownload},
      {"a body that broke off",
       [](Stand& s) {
         s.http = talo_test::FakeHttp();
         s.http.respond_body_failure(
             kUrl, 200,
             talo_test::http_body_error(
                 kUrl, talo::Error("connection closed after 3 of 9 bytes of the body")));
       },
       "Failed to read response: error reading response body for url (" + kUrl +
           "): connection closed after 3 of 9 bytes of the body",
       true, kDownload},
      {"the archive cannot be written",
       [](Stand& s) {
         // A non-empty directory where the archive is written makes the download fail in the sink,
         // that is, the file.
         make_tree(s.updates, {{"1.2.0/" + kArchive + "/x", "x"}});
       },
       "Failed to write file", false, kDownload},
      {"a digest in upper case", [upper](Stand& s) { s.release.sha256 = upper; },
       fmt::format("SHA256 mismatch: expected {}, got {}", upper, digest), true,
       join({kDownload, downloaded(zip_size)})},
      {"a digest with a blank after it", [digest](Stand& s) { s.release.sha256 = digest + " "; },
       fmt::format("SHA256 mismatch: expected {} , got {}", digest, digest), true,
       join({kDownload, downloaded(zip_size)})},
      {"an empty digest", [](Stand& s) { s.release.sha256 = ""; },
       fmt::format("SHA256 mismatch: expected , got {}", digest), true,
       join({kDownload, downloaded(zip_size)})},
      {"a body that is no ZIP",
       [](Stand& s) {
         // With verification skipped, the failure comes from opening the archive. downloaded(22)
         // is the length of "<html>not found</html>": 6 + 9 + 7 bytes.
         s.http = talo_test::FakeHttp();
         s.http.respond(kUrl, 200, "<html>not found</html>");
         s.release.sha256.reset();
       },
       "Invalid ZIP", false,
       join({kDownload, downloaded(22), {"WARN No SHA256 checksum \u2014 skipping verification"}})},
      {"the backup fails",
       [](Stand& s) {
         // The agent executable is backed up first. The tray then fails, because its backup place
         // holds a non-empty directory.
         make_tree(s.updates, {{"backup/talo-tray.exe/inner", "x"}});
       },
       dir_error, false,
       join({kDownload,
             downloaded(zip_size),
             kVerified,
             {"INFO Extracted update path=\"<tmp>/data/updates/1.2.0/extracted\"",
              "DEBUG Backed up file=talo-agent.exe"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stand stand;
    c.arrange(stand);
    const auto result = stand.apply();
    // A run that ends before the stop leaves no trace: no agent requests, no virtual time, the
    // installation untouched, and no record or version file.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(c.whole ? talo::format_chain(result.error()) : result.error().message(), c.chain);
    EXPECT_EQ(stand.events, c.events);
    EXPECT_TRUE(stand.agent_requests().empty());
    EXPECT_EQ(stand.clock.elapsed(), 0s);
    EXPECT_EQ(read_tree(stand.install), kInstalled);
    EXPECT_FALSE(fs::exists(stand.updates / "last-update-result.json"));
    EXPECT_FALSE(fs::exists(stand.updates / "current-version.txt"));
  }
}

// A release whose archive gives neither the copy nor the self-update anything to install is
// refused before the backup; one that brings a file for either is installed.
TEST(ApplyUpdate, ARefusesAReleaseWithNothingToInstall) {
  // The cases show what the copy accepts. It needs bin at the top holding a file; a single top
  // folder's bin holding a file, as with pkg/bin; or a file anywhere in a tree. The updater
  // executable counts only with the self-update on, and only in bin or at the top. In a folder's
  // bin or inside a tree it does not count.
  struct Case {
    std::string name;
    std::string zip;
    bool refused;
    bool self_update = true;
  } cases[] = {
      {"one folder without bin at its top",
       talo_test::ZipBuilder().deflated("talo/app/bin/talo-agent.exe", "A2").build(), true},
      {"a bin holding only a folder",
       talo_test::ZipBuilder().deflated("bin/lib/x.dll", "X").build(), true},
      {"an empty archive", talo_test::ZipBuilder().build(), true},
      {"only the updater's executable",
       talo_test::ZipBuilder().deflated("bin/talo-updater.exe", "U2").build(), false},
      {"only the updater's executable, at the top",
       talo_test::ZipBuilder().deflated("talo-updater.exe", "U2").build(), false},
      {"only the updater's executable, with the self-update off",
       talo_test::ZipBuilder().deflated("bin/talo-updater.exe", "U2").build(), true, false},
      {"only the updater's executable, in a folder's bin where the self-update does not look",
       talo_test::ZipBuilder().deflated("pkg/bin/talo-updater.exe", "U2").build(), true},
      {"a folder's bin holding a library",
       talo_test::ZipBuilder().deflated("pkg/bin/agent.dll", "D2").build(), false},
      {"only a tree", talo_test::ZipBuilder().deflated("python/x.py", "P2").build(), false},
      {"a file deep in a tree, with the self-update off",
       talo_test::ZipBuilder().deflated("scripts/a/b/s.ps1", "S2").build(), false, false},
      {"an empty python folder", talo_test::ZipBuilder().directory("python/").build(), true},
      {"trees holding folders and the updater's executable only",
       talo_test::ZipBuilder()
           .directory("scripts/lib/")
           .deflated("python/talo-updater.exe", "U2")
           .build(),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stand stand;
    const std::string& zip = c.zip;
    stand.http = talo_test::FakeHttp();
    stand.http.respond(kUrl, 200, zip);
    stand.release.sha256.reset();
    // Only the "self-update off" cases turn it off; all others keep the default true.
    stand.config.updater.self_update_enabled = c.self_update;
    const auto result = stand.apply();
    // An accepted release only has to complete. The rest of its run is covered by the road tests.
    if (!c.refused) {
      EXPECT_EQ(result, talo::Result<bool>(true));
      continue;
    }
    ASSERT_FALSE(result.has_value());
    // The refusal comes after extraction, so the staging holds the extracted files. No backup
    // folder is created and the installation is untouched.
    EXPECT_EQ(
        talo::format_chain(result.error()),
        "No files found in staging: " + talo::quoted_path(stand.updates / "1.2.0" / "extracted"));
    EXPECT_EQ(stand.events,
              join({kDownload,
                    downloaded(zip.size()),
                    {"WARN No SHA256 checksum \u2014 skipping verification",
                     "INFO Extracted update path=\"<tmp>/data/updates/1.2.0/extracted\""}}));
    EXPECT_TRUE(stand.agent_requests().empty());
    EXPECT_EQ(read_tree(stand.install), kInstalled);
    EXPECT_FALSE(fs::exists(stand.updates / "backup"));
    EXPECT_FALSE(fs::exists(stand.updates / "last-update-result.json"));
    EXPECT_FALSE(fs::exists(stand.updates / "current-version.txt"));
  }
}

// A roll-back puts back every installed file that the copy replaced, not only the agent's
// executables: the old agent does not run beside the new release's libraries.
TEST(ApplyUpdate, ARollBackRestoresTheReplacedLibrariesToo) {
  Stand stand;
  // agent.dll is replaced by the release and so lands in the backup. mine.dll is not in the
  // release, so it is never backed up and never touched.
  make_tree(stand.install, {{"bin/agent.dll", "D1"}, {"bin/mine.dll", "M"}});
  const std::string zip = talo_test::ZipBuilder()
                              .deflated("bin/talo-agent.exe", "A2")
                              .deflated("bin/agent.dll", "D2")
                              .deflated("bin/added.dll", "N")
                              .build();
  stand.http = talo_test::FakeHttp();
  stand.http.respond(kUrl, 200, zip);
  stand.release.sha256.reset();
  // The refused start forces a roll-back after the copy has replaced agent.dll and added
  // added.dll.
  stand.services.service("TaloAgent").start_error = talo_test::access_denied();
  const auto result = stand.apply();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "Update failed: agent didn't start after update");
  // A file that the release added stays: no backup knows it.
  EXPECT_EQ(
      read_tree(stand.install),
      with(kInstalled, {{"bin/agent.dll", "D1"}, {"bin/mine.dll", "M"}, {"bin/added.dll", "N"}}));
  // The backup holds the library as it was before the update, which is what the restore put back.
  EXPECT_EQ(talo_test::read_file_or_empty(stand.updates / "backup" / "agent.dll"), "D1");
  EXPECT_FALSE(fs::exists(stand.updates / "backup" / "mine.dll"));
}

// A restore that fails leaves new files in the installation; the backup then holds the only
// copy of what ran. The next attempt of the same release goes on with that backup instead of
// taking a new one over it, and its restore brings the original back whole and releases it.
TEST(ApplyUpdate, ABackupWhoseRestoreFailedServesTheNextAttempt) {
  Stand stand;
  stand.services.service("TaloAgent").start_error = talo_test::access_denied();
  // The tray leaves a folder where its executable lies, after the backup took it and before
  // the copy: its restore fails.
  const fs::path tray = stand.install / "bin" / "talo-tray.exe";
  // The hook runs before the tray's taskkill, after the backup has taken T1 and before the copy.
  // Replacing the executable with a directory makes restoring it fail with the same error as
  // replace_directory_error().
  stand.hooked_tools.before = [&](std::string_view tool, std::span<const std::string> args) {
    if (tool != "taskkill" || args.back() != "talo-tray.exe") return;
    fs::remove(tray);
    make_tree(tray, {{"held", "H"}});
  };
  const auto first = stand.apply();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message(), "Update failed: agent didn't start after update");
  EXPECT_NE(std::ranges::find(stand.events,
                              "ERROR Rollback also failed! error=" + replace_directory_error()),
            stand.events.end());
  EXPECT_TRUE(talo::backup_is_kept(stand.updates / "backup"));
  // The executables and the tree are restored all the same.
  EXPECT_EQ(read_tree(stand.install),
            with(without(kInstalled, "bin/talo-tray.exe"),
                 {{"bin/talo-tray.exe/", ""}, {"bin/talo-tray.exe/held", "H"}}));

  // The new tray stayed in its place.
  stand.hooked_tools.before = nullptr;
  // A file T2 now stands in the tray's place. If the second run took a new backup, T2 would be
  // saved and restored. Getting T1 back proves that the kept backup was used.
  fs::remove_all(tray);
  talo_test::write_file(tray, "T2");
  // The start error is still set, so this run also rolls back. This time the restore succeeds and
  // the kept mark is cleared.
  const auto second = stand.apply();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "Update failed: agent didn't start after update");
  EXPECT_NE(std::ranges::find(stand.events,
                              "WARN Backup kept: the last restore from it failed "
                              "path=\"<tmp>/data/updates/backup\""),
            stand.events.end());
  EXPECT_EQ(std::ranges::find(stand.events, "DEBUG Backed up file=talo-tray.exe"),
            stand.events.end());
  EXPECT_EQ(read_tree(stand.install), kInstalled);
  EXPECT_FALSE(talo::backup_is_kept(stand.updates / "backup"));
}

// An update that completes releases a kept backup: it is no longer the only copy of what runs.
TEST(ApplyUpdate, AnUpdateThatCompletesReleasesAKeptBackup) {
  // The kept backup holds an older agent A0. An update that completes clears the mark but leaves
  // that content as it is; no fresh backup replaces it.
  Stand stand;
  make_tree(stand.updates, {{"backup/talo-agent.exe", "A0"}});
  ASSERT_TRUE(talo::mark_backup_kept(stand.updates / "backup", "Access is denied.").has_value());
  ASSERT_EQ(stand.apply(), talo::Result<bool>(true));
  EXPECT_EQ(read_tree(stand.install), kUpdated);
  EXPECT_FALSE(talo::backup_is_kept(stand.updates / "backup"));
  EXPECT_EQ(read_tree(stand.updates / "backup"), (FileTree{{"talo-agent.exe", "A0"}}));
}

// One client is built, with user agent talo-updater and a 30 min total timeout. One request
// streams to the staging path with a limit of 4 << 30 bytes (4294967296), a 60 s idle timeout and
// a required success status.
TEST(ApplyUpdate, TheDownloadIsBoundedAndStreamedIntoTheStagingDirectory) {
  Stand stand;
  ASSERT_TRUE(stand.apply().has_value());
  ASSERT_EQ(stand.http.clients_built.size(), 1u);
  EXPECT_EQ(stand.http.clients_built[0].user_agent, "talo-updater");
  EXPECT_EQ(stand.http.clients_built[0].timeout, std::chrono::milliseconds(30min));
  ASSERT_EQ(stand.http.requests.size(), 1u);
  const auto& request = stand.http.requests[0];
  EXPECT_EQ(request.url, kUrl);
  EXPECT_EQ(request.download_path, stand.updates / "1.2.0" / kArchive);
  ASSERT_TRUE(request.options.has_value());
  EXPECT_EQ(request.options->max_bytes, std::uint64_t{4} << 30);
  EXPECT_EQ(request.options->idle_timeout, std::chrono::milliseconds(60s));
  EXPECT_TRUE(request.options->require_success);
  FileTree updates = read_tree(stand.updates);
  // The record is dropped from the comparison because its timestamp changes from run to run. Its
  // content is checked by the road tests.
  updates.erase("last-update-result.json");
  EXPECT_EQ(updates, with(kStagedAndBackedUp,
                          {{"1.2.0/" + kArchive, stand.zip}, {"current-version.txt", "1.2.0"}}));
}

// A second update of the same version reuses the staging directory and keeps older backup
// entries.
TEST(ApplyUpdate, ASecondRunOfTheSameVersionReusesTheStaging) {
  // Preexisting files stand in for an earlier attempt at 1.2.0. The archive is overwritten with
  // the new body, while the stale extracted file and the old backup entry remain beside the new
  // ones.
  Stand stand;
  make_tree(stand.updates, {{"1.2.0/" + kArchive, "old archive"},
                            {"1.2.0/extracted/stale.txt", "S"},
                            {"backup/old-entry.txt", "O"}});
  ASSERT_EQ(stand.apply(), talo::Result<bool>(true));
  const FileTree updates = read_tree(stand.updates);
  EXPECT_EQ(updates.at("1.2.0/" + kArchive), stand.zip);
  EXPECT_EQ(updates.at("1.2.0/extracted/stale.txt"), "S");
  EXPECT_EQ(updates.at("backup/old-entry.txt"), "O");
  // The new backup entry sits next to the old one, holding the agent as it was installed.
  EXPECT_EQ(updates.at("backup/talo-agent.exe"), "A1");
}

}  // namespace
}  // namespace talo_updater
