// talo-update-helper.exe performing real updates of a test installation "C:\Talo Helper E2E\bin"
// under Wine: the agent fixture installed from there as the service TaloAgent, a second copy
// of the fixture as the service TaloUpdater, and a release whose talo-agent.exe is the fixture
// with arguments appended to its bytes (so that the release behaves differently from the
// installed agent until the roll-back restores it). The release comes from a staging directory
// or, with --download, as a ZIP from a local server that stands in for the releases API and
// its download host.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "common/files/backup_state.hpp"
#include "common/files/path_text.hpp"
#include "common/sha256.hpp"
#include "common/system/system.hpp"
#include "common/win/handle_win.hpp"
#include "tests/support/file_tree.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/zip_builder.hpp"
#include "tests/win/support/agent_service.hpp"
#include "tests/win/support/http_test_server.hpp"
#include "tests/win/support/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using talo_test::FileTree;
using talo_test::read_file;
using talo_test::read_tree;
using talo_test::service_state;

const fs::path kRoot = "C:\\Talo Helper E2E";
// The installation as the copy of the release leaves it (the agents' bytes named as
// HelperUpdate::tree names them).
const FileTree kUpdatedInstall = {{"talo-agent.exe", "<release agent>"},
                                  {"talo-agent.exe.old", "<installed agent>"},
                                  {"Helper.dll", "new helper dll"},
                                  {"Helper.dll.old", "old helper dll"},
                                  {"readme.txt", "new readme"},
                                  {"readme.txt.old", "old readme"},
                                  {"python/", ""},
                                  {"python/lib.py", "new lib"}};
const fs::path kLog = "C:\\Talo\\logs\\update-helper.log";

// Returns the lines of `text` without their "[HH:MM:SS] " stamps; other lines as they stand.
std::vector<std::string> messages(const std::string& text, bool trim_cr = true) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(start, nl - start);
    if (trim_cr && line.ends_with('\r')) line.pop_back();
    if (line.size() >= 11 && line[0] == '[' && line[9] == ']' && line[10] == ' ') {
      line.erase(0, 11);
    }
    out.push_back(line);
    start = nl + 1;
  }
  return out;
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Runs `command_line` without a console window and without handing it any handle; waits for it.
void run_detached(std::wstring command_line) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                      nullptr, nullptr, &startup, &info)) {
    return;
  }
  talo::win::unique_handle process(info.hProcess), thread(info.hThread);
  WaitForSingleObject(process.get(), 60000);
}

class HelperUpdate : public testing::Test {
 protected:
  // Wine starts its desktop process (explorer.exe /desktop) the first time a program without a
  // console window needs it, as schtasks does, and that process keeps the standard handles it
  // inherited: the helper's pipes of its schtasks run would never reach their end. A first
  // schtasks run with no handles to give starts the desktop for the session.
  static void SetUpTestSuite() { run_detached(L"C:\\windows\\system32\\schtasks.exe /query"); }

  void SetUp() override { install_fresh(); }

  // Installs the test installation and both services from scratch, both running.
  void install_fresh() {
    ASSERT_TRUE(talo_test::remove_service("TaloAgent"));
    ASSERT_TRUE(talo_test::remove_service("TaloUpdater"));
    remove_root();
    std::error_code ec;
    fs::remove(kLog, ec);
    fixture_ = read_file(talo_test::sibling_executable("talo-agent.exe"));
    installed_ = {{"talo-agent.exe", fixture_},
                  {"Helper.dll", "old helper dll"},
                  {"readme.txt", "old readme"},
                  {"python/", ""},
                  {"python/lib.py", "old lib"}};
    talo_test::make_tree(install(), installed_);
    ASSERT_TRUE(create_service("TaloAgent",
                               "\"" + talo::path_to_utf8(install() / "talo-agent.exe") + "\""));
    ASSERT_TRUE(create_service(
        "TaloUpdater",
        "\"" + talo::path_to_utf8(talo_test::sibling_executable("talo-agent.exe")) + "\""));
    ASSERT_EQ(talo_test::start_service("TaloAgent"), 0u);
    ASSERT_EQ(talo_test::start_service("TaloUpdater"), 0u);
    ASSERT_TRUE(talo_test::await_service_state("TaloAgent", SERVICE_RUNNING));
    ASSERT_TRUE(talo_test::await_service_state("TaloUpdater", SERVICE_RUNNING));
  }

  void TearDown() override {
    EXPECT_TRUE(talo_test::remove_service("TaloAgent"));
    EXPECT_TRUE(talo_test::remove_service("TaloUpdater"));
    remove_root();
  }

  // Removes the test root, waiting a while for the processes of removed services to let go.
  static void remove_root() {
    std::error_code ec;
    for (int i = 0; i < 50 && fs::exists(kRoot); ++i) {
      fs::remove_all(kRoot, ec);
      if (fs::exists(kRoot)) std::this_thread::sleep_for(100ms);
    }
  }

  static bool create_service(const std::string& name, const std::string& binary_path) {
    auto out = talo_test::run_sc({"create", name, "binPath=", binary_path, "start=", "demand"});
    return out && out->exit_code == 0;
  }

  // Returns the tree below `root` with the agents' bytes named, so that a failure prints short.
  FileTree tree(const fs::path& root) const {
    FileTree out = read_tree(root);
    for (auto& [name, contents] : out) {
      if (contents == fixture_) {
        contents = "<installed agent>";
      } else if (!release_agent_.empty() && contents == release_agent_) {
        contents = "<release agent>";
      } else if (contents.size() > 200) {
        contents = "<" + std::to_string(contents.size()) + " bytes>";
      }
    }
    return out;
  }

  fs::path install() const { return kRoot / "bin"; }
  fs::path staging() const { return kRoot / "staging"; }
  fs::path backup() const { return kRoot / "backup"; }
  fs::path work() const { return kRoot / "work"; }
  std::string q(const fs::path& p) const { return talo::quoted_path(p); }

  // Returns the release's files; its talo-agent.exe runs with `agent_arguments` appended, or is
  // not a program at all when they are empty.
  FileTree release_files(const std::string& agent_arguments) {
    release_agent_ = agent_arguments.empty()
                         ? std::string("not a program")
                         : fixture_ + "\nTALO-FIXTURE-ARGS: " + agent_arguments + "\n";
    return {{"bin/", ""},
            {"bin/talo-agent.exe", release_agent_},
            {"bin/Helper.dll", "new helper dll"},
            {"bin/readme.txt", "new readme"},
            {"python/", ""},
            {"python/lib.py", "new lib"}};
  }

  // Lays out the release in the staging directory.
  void make_release(const std::string& agent_arguments) {
    talo_test::make_tree(staging(), release_files(agent_arguments));
  }

  // Returns the release as its ZIP holds it: every entry below "talo/", in the map's order.
  talo_test::ZipBuilder release_zip(const std::string& agent_arguments) {
    talo_test::ZipBuilder zip;
    zip.directory("talo/");
    for (const auto& [name, contents] : release_files(agent_arguments)) {
      if (name.ends_with('/')) {
        zip.directory("talo/" + name);
      } else {
        zip.deflated("talo/" + name, contents);
      }
    }
    return zip;
  }

  // Runs the helper on the release in `staging_dir` (default: staging()).
  talo::ToolOutput helper(std::vector<std::string> extra = {}, fs::path staging_dir = {}) {
    if (staging_dir.empty()) staging_dir = staging();
    std::vector<std::string> args = {"--staging", talo::path_to_utf8(staging_dir)};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_helper(std::move(args));
  }

  // Runs the helper on the latest release that TALO_RELEASES_API_URL lists.
  talo::ToolOutput download_helper() { return run_helper({"--download"}); }

  // Runs the helper's executable `program` (default: the build's own) on the installation.
  talo::ToolOutput run_helper(std::vector<std::string> extra, fs::path program = {}) {
    if (program.empty()) program = talo_test::sibling_executable("talo-update-helper.exe");
    std::vector<std::string> args = {
        "--install-dir", talo::path_to_utf8(install()), "--backup", talo::path_to_utf8(backup()),
        "--work-dir",    talo::path_to_utf8(work()),    "--delay",  "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = talo::run_program(program, args);
    EXPECT_TRUE(r) << talo::format_chain(r.error());
    return r ? *r : talo::ToolOutput{.exit_code = 0xFFFFFFFF};
  }

  // The log's messages, with the file's own white space.
  std::vector<std::string> log() const { return messages(talo_test::read_file_or_empty(kLog)); }

  // The lines every run writes before it takes its release.
  std::vector<std::string> start_lines() const {
    return {"=== Talo Update Helper starting ===", "Install dir: " + q(install()),
            "Service: TaloAgent"};
  }

  // The lines every run with a staging directory writes up to the copy.
  std::vector<std::string> lines_to_backup() const {
    std::vector<std::string> out = start_lines();
    out.push_back("Using pre-downloaded staging: " + q(staging()));
    for (const std::string& line : lines_from_root(staging())) out.push_back(line);
    return out;
  }

  // The lines from the release's archive root `root` up to the copy, with the stop as Wine's
  // tools report it.
  std::vector<std::string> lines_from_root(const fs::path& root) const {
    return {"Archive root: " + q(root),
            "Found 3 files in staging",
            "Stopping companion services and processes...",
            "  sc stop TaloUpdater: done",
            "  taskkill talo-tray.exe: done",
            "  taskkill talo-updater.exe: done",
            "Stopping service 'TaloAgent'...",
            "  Trying 'sc stop TaloAgent'...",
            "  sc stop succeeded",
            "  Waiting for service to stop...",
            "  Service stopped after 2s",
            "Backing up current binaries to " + q(backup()) + "..."};
  }

  // Returns the whole log of a successful run: `head` up to the backup, the copy of the files
  // of `root` (in the order the system lists them) and the start.
  std::vector<std::string> success_lines(std::vector<std::string> head,
                                         const fs::path& root) const {
    head.push_back("Copying new files...");
    for (const std::string& name : talo_test::listing_order(root / "bin")) {
      head.push_back("  Copied: \"" + name + "\"");
    }
    head.insert(head.end(),
                {"  Copying directory: python/", "Starting service 'TaloAgent'...",
                 "Waiting up to 45s for service to start...",
                 "=== Update applied successfully! ===", "  sc start TaloUpdater: done"});
    return head;
  }

  // Expects the installation and the backup as a successful update leaves them.
  void expect_updated() const {
    EXPECT_EQ(tree(install()), kUpdatedInstall);
    EXPECT_EQ(tree(backup()), (FileTree{{"talo-agent.exe", "<installed agent>"},
                                        {"Helper.dll", "old helper dll"},
                                        {"python/", ""},
                                        {"python/lib.py", "old lib"}}));
  }

  // Expects the log to begin with `head` and end with `tail`.
  void expect_log(const std::vector<std::string>& head, const std::vector<std::string>& tail) {
    const std::vector<std::string> lines = log();
    ASSERT_GE(lines.size(), head.size() + tail.size()) << testing::PrintToString(lines);
    EXPECT_EQ(std::vector(lines.begin(), lines.begin() + head.size()), head);
    EXPECT_EQ(std::vector(lines.end() - tail.size(), lines.end()), tail)
        << testing::PrintToString(lines);
  }

  // Expects the log to end as a restore refused by a file held without sharing leaves it:
  // both services started again, then the restore's error.
  void expect_restore_refused_by_sharing() {
    const std::vector<std::string> lines = log();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(std::vector(lines.end() - 4, lines.end() - 1),
              (std::vector<std::string>{"Rolling back...",
                                        "  Post-rollback: sc start TaloAgent succeeded",
                                        "  Post-rollback: sc start TaloUpdater succeeded"}));
    EXPECT_TRUE(lines.back().starts_with("FATAL ERROR: ")) << lines.back();
    EXPECT_TRUE(lines.back().ends_with("(os error 32)")) << lines.back();
  }

  void expect_both_running() {
    EXPECT_TRUE(talo_test::await_service_state("TaloAgent", SERVICE_RUNNING, 10s));
    EXPECT_TRUE(talo_test::await_service_state("TaloUpdater", SERVICE_RUNNING, 10s));
  }

  // Holds `path` open with `share` for the life of the returned handle.
  static talo::win::unique_file hold(const fs::path& path, DWORD share) {
    talo::win::unique_file f(CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
    EXPECT_TRUE(f) << "cannot hold " << path.string();
    return f;
  }

  std::string fixture_;
  std::string release_agent_;
  FileTree installed_;
};

// The releases API and its download host, played by the local HTTPS server: TALO_RELEASES_API_URL
// points the helper at it for the life of the object.
class ServedRelease {
 public:
  explicit ServedRelease(const talo_test::HttpTestServers& servers)
      : servers_(servers), env_(talo_test::ScopedEnv::without_proxies()) {
    env_.set("TALO_RELEASES_API_URL", servers.https_url("/served/helper-e2e/api"));
  }

  // Returns the name of the Windows archive of `tag`.
  static std::string archive_name(const std::string& tag) {
    return "talo-" + tag + "-windows-x64.zip";
  }

  // Makes `tag` the latest release, with `archive` as its Windows archive and, when given,
  // `companion` as that archive's digest companion. An ARM archive of garbage comes first.
  void publish(const std::string& tag, const std::string& archive,
               const std::optional<std::string>& companion) {
    const std::string name = archive_name(tag);
    const std::string arm = "talo-" + tag + "-windows-arm64.zip";
    nlohmann::json assets = nlohmann::json::array({asset(arm)});
    if (companion) assets.push_back(asset(name + ".sha256"));
    assets.push_back(asset(name));
    const nlohmann::json release = {{"tag_name", tag}, {"assets", assets}};
    const fs::path releases =
        servers_.served("helper-e2e/api/repos/drumet/talo-zyr-releases/releases");
    fs::create_directories(releases);
    fs::create_directories(servers_.served("helper-e2e/dl"));
    talo_test::write_file(releases / "latest", release.dump(2));
    talo_test::write_file(servers_.served("helper-e2e/dl/" + arm), "not this one");
    talo_test::write_file(servers_.served("helper-e2e/dl/" + name), archive);
    if (companion)
      talo_test::write_file(servers_.served("helper-e2e/dl/" + name + ".sha256"), *companion);
  }

 private:
  nlohmann::json asset(const std::string& name) const {
    return {{"name", name},
            {"size", 1},
            {"browser_download_url", servers_.https_url("/served/helper-e2e/dl/" + name)}};
  }

  const talo_test::HttpTestServers& servers_;
  talo_test::ScopedEnv env_;
};

std::string hex_sha256(const std::string& bytes) { return talo::to_hex(*talo::sha256(bytes)); }

// Returns the lines of a download of `tag` whose archive of `bytes` bytes holds `entries`
// entries, `digest_line` telling the digest check.
std::vector<std::string> download_lines(const std::string& tag, std::size_t bytes,
                                        const std::string& digest_line, std::size_t entries) {
  return {"Downloading latest release from GitHub...",
          "Fetching release info from GitHub...",
          "Latest release: " + tag + " (" + tag.substr(1) + ")",
          "Downloading " + ServedRelease::archive_name(tag) + " ...",
          fmt::format("Downloaded {} bytes", bytes),
          digest_line,
          "Extracting...",
          fmt::format("Extracted {} files", entries)};
}

TEST_F(HelperUpdate, ReplacesTheFilesKeepsOldCopiesAndRestartsTheServices) {
  make_release("--release");
  auto out = helper();
  ASSERT_EQ(out.exit_code, 0u) << out.standard_error;
  EXPECT_EQ(out.standard_output, "");

  EXPECT_EQ(log(), success_lines(lines_to_backup(), staging()));
  // The console carries the same lines.
  EXPECT_EQ(messages(out.standard_error), log());

  expect_updated();
  expect_both_running();

  // The next start purges the `.old` copies.
  auto again = helper({}, kRoot / "missing");
  EXPECT_EQ(again.exit_code, 1u);
  for (const char* name : {"talo-agent.exe.old", "Helper.dll.old", "readme.txt.old"}) {
    EXPECT_TRUE(contains(log(), "  Purged stale: Some(\"" + std::string(name) + "\")")) << name;
    EXPECT_FALSE(fs::exists(install() / name)) << name;
  }
}

TEST_F(HelperUpdate, FileHeldWithoutDeleteSharingRollsBackAndRestartsBoth) {
  make_release("--release");
  auto held = hold(install() / "readme.txt", FILE_SHARE_READ | FILE_SHARE_WRITE);
  auto out = helper();
  held.reset();
  EXPECT_EQ(out.exit_code, 1u);

  const fs::path source = staging() / "bin" / "readme.txt";
  const fs::path target = install() / "readme.txt";
  const std::string copy = "Failed to copy " + q(source) + " -> " + q(target);
  const std::vector<std::string> lines = log();
  auto error = std::find_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("ERROR copying"); });
  ASSERT_NE(error, lines.end()) << testing::PrintToString(lines);
  EXPECT_TRUE(error->starts_with("ERROR copying files: " + copy +
                                 ": Failed to rename running file " + q(target) + " -> " +
                                 q(install() / "readme.txt.old") + ": "))
      << *error;
  EXPECT_TRUE(error->ends_with("(os error 32)")) << *error;
  expect_log(lines_to_backup(), {"Rolling back...", "  Post-rollback: sc start TaloAgent succeeded",
                                 "  Post-rollback: sc start TaloUpdater succeeded",
                                 "FATAL ERROR: Update failed, rolled back: " + copy});
  // The restore's line reaches the console only, between the roll-back and the restarts.
  const std::vector<std::string> console = messages(out.standard_error);
  auto rolled = std::find(console.begin(), console.end(), "Rollback complete");
  ASSERT_NE(rolled, console.end()) << out.standard_error;
  EXPECT_EQ(*(rolled - 1), "Rolling back...");
  EXPECT_EQ(*(rolled + 1), "  Post-rollback: sc start TaloAgent succeeded");
  EXPECT_FALSE(contains(lines, "Rollback complete"));

  FileTree installed = tree(install());
  EXPECT_EQ(installed["talo-agent.exe"], "<installed agent>");
  EXPECT_EQ(installed["Helper.dll"], "old helper dll");
  EXPECT_EQ(installed["readme.txt"], "old readme");
  EXPECT_EQ(installed["python/lib.py"], "old lib");
  EXPECT_EQ(installed.count("readme.txt.old"), 0u);
  expect_both_running();
}

TEST_F(HelperUpdate, ReleaseThatFailsToStartIsRolledBack) {
  // A failed start whose process has not ended yet would hold the file the roll-back restores;
  // a release that is no program has no process.
  make_release("");
  auto out = helper();
  EXPECT_EQ(out.exit_code, 1u);
  // Wine's sc prints nothing for a start that fails.
  expect_log({}, {"Starting service 'TaloAgent'...", "ERROR starting service: sc start failed:  ",
                  "Rolling back...", "  Post-rollback: sc start TaloAgent succeeded",
                  "  Post-rollback: sc start TaloUpdater succeeded",
                  "FATAL ERROR: Start failed, rolled back: sc start failed:  "});
  EXPECT_TRUE(contains(messages(out.standard_error), "Rollback complete"));
  EXPECT_EQ(tree(install()), (FileTree{{"talo-agent.exe", "<installed agent>"},
                                       {"talo-agent.exe.old", "<installed agent>"},
                                       {"Helper.dll", "old helper dll"},
                                       {"Helper.dll.old", "old helper dll"},
                                       {"readme.txt", "new readme"},
                                       {"readme.txt.old", "old readme"},
                                       {"python/", ""},
                                       {"python/lib.py", "old lib"}}));
  expect_both_running();
}

TEST_F(HelperUpdate, StartThatNeverRunsTimesOutAndIsRolledBack) {
  const struct {
    const char* what;
    const char* agent_arguments;
    // A stop refused while the agent starts leaves its process holding talo-agent.exe.
    bool refuses_stop;
  } cases[] = {
      {"an agent that accepts the stop", "--start-delay=60000 --stoppable-start", false},
      {"an agent that refuses the stop", "--start-delay=600000 --ignore-stop", true},
  };
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!first) {
      ASSERT_NO_FATAL_FAILURE(install_fresh());
    }
    first = false;
    make_release(c.agent_arguments);
    const auto began = std::chrono::steady_clock::now();
    auto out = helper({"--timeout", "3"});
    EXPECT_EQ(out.exit_code, 1u);
    EXPECT_GE(std::chrono::steady_clock::now() - began, 3s + 6s);
    std::vector<std::string> tail = {"Starting service 'TaloAgent'...",
                                     "Waiting up to 3s for service to start...",
                                     "ERROR: Service did not start in time", "Rolling back..."};
    if (c.refuses_stop) tail.push_back("  Service still running, trying taskkill...");
    tail.insert(tail.end(), {"  Post-rollback: sc start TaloAgent succeeded",
                             "  Post-rollback: sc start TaloUpdater succeeded",
                             "FATAL ERROR: Service failed to start, rolled back"});
    expect_log({}, tail);
    FileTree installed = tree(install());
    EXPECT_EQ(installed["talo-agent.exe"], "<installed agent>");
    EXPECT_EQ(installed["talo-agent.exe.old"], "<installed agent>");
    EXPECT_EQ(installed["Helper.dll"], "old helper dll");
    EXPECT_EQ(installed["python/lib.py"], "old lib");
    expect_both_running();
  }
}

TEST_F(HelperUpdate, FailedBackupChangesNothingAndRestartsBoth) {
  make_release("--release");
  auto held = hold(install() / "Helper.dll", 0);
  auto out = helper();
  held.reset();
  EXPECT_EQ(out.exit_code, 1u);
  const std::vector<std::string> lines = log();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(std::vector(lines.end() - 3, lines.end() - 1),
            (std::vector<std::string>{"  Post-rollback: sc start TaloAgent succeeded",
                                      "  Post-rollback: sc start TaloUpdater succeeded"}));
  EXPECT_TRUE(lines.back().starts_with("FATAL ERROR: Failed to backup " +
                                       q(install() / "Helper.dll") + ": "))
      << lines.back();
  EXPECT_TRUE(lines.back().ends_with("(os error 32)")) << lines.back();
  EXPECT_FALSE(contains(lines, "Copying new files..."));
  EXPECT_EQ(read_tree(install()) == installed_, true);
  expect_both_running();
}

TEST_F(HelperUpdate, FailedRollBackStillRestartsBoth) {
  make_release("--release");
  // Readable for the backup, neither renamed nor overwritten while held.
  auto held = hold(install() / "Helper.dll", FILE_SHARE_READ);
  auto out = helper();
  held.reset();
  EXPECT_EQ(out.exit_code, 1u);
  ASSERT_NO_FATAL_FAILURE(expect_restore_refused_by_sharing());
  EXPECT_FALSE(contains(messages(out.standard_error), "Rollback complete"));
  EXPECT_EQ(read_file(install() / "Helper.dll"), "old helper dll");
  // Whichever agent the partial restore left, both services run again.
  expect_both_running();
}

// A file of the installation held without any sharing while the restore runs: the restore
// goes on past it and keeps the backup, which the next run neither rebuilds nor lets the purge
// of `.old` files undercut; that run's restore, with the file released, brings it back.
TEST_F(HelperUpdate, FailedRestoreKeepsTheBackupForTheNextRun) {
  make_release("--start-delay=60000 --stoppable-start");
  const std::vector<std::string> timeout = {"--timeout", "3"};
  auto first = std::async(std::launch::async, [&] { return helper(timeout); });
  // The copy is done once the wait for the start begins; the restore follows seconds later.
  talo::win::unique_file held;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!held && std::chrono::steady_clock::now() < deadline &&
         first.wait_for(20ms) != std::future_status::ready) {
    if (contains(log(), "Waiting up to 3s for service to start...")) {
      held = hold(install() / "Helper.dll", 0);
    }
  }
  ASSERT_TRUE(held) << testing::PrintToString(log());
  const talo::ToolOutput out = first.get();
  held.reset();
  EXPECT_EQ(out.exit_code, 1u);
  ASSERT_NO_FATAL_FAILURE(expect_restore_refused_by_sharing());
  EXPECT_TRUE(talo::backup_is_kept(backup()));
  EXPECT_EQ(read_file(backup() / "Helper.dll"), "old helper dll");
  // Every other entry was restored past the failure.
  FileTree partly_restored = kUpdatedInstall;
  partly_restored["talo-agent.exe"] = "<installed agent>";
  partly_restored["python/lib.py"] = "old lib";
  EXPECT_EQ(tree(install()), partly_restored);
  expect_both_running();

  std::error_code ec;
  fs::remove(kLog, ec);
  auto second = helper(timeout);
  EXPECT_EQ(second.exit_code, 1u);
  std::vector<std::string> lines = log();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[3], "  Stale files kept: the last restore from the backup failed");
  EXPECT_FALSE(std::any_of(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.starts_with("  Purged stale"); }));
  auto backing_up = std::find(lines.begin(), lines.end(),
                              "Backing up current binaries to " + q(backup()) + "...");
  ASSERT_TRUE(backing_up != lines.end() && backing_up + 1 != lines.end());
  EXPECT_EQ(*(backing_up + 1), "  Backup kept: the last restore from it failed");
  EXPECT_EQ(lines.back(), "FATAL ERROR: Service failed to start, rolled back");
  EXPECT_TRUE(contains(messages(second.standard_error), "Rollback complete"));
  FileTree installed = tree(install());
  EXPECT_EQ(installed["Helper.dll"], "old helper dll");
  EXPECT_EQ(installed["talo-agent.exe"], "<installed agent>");
  EXPECT_EQ(installed["python/lib.py"], "old lib");
  EXPECT_FALSE(talo::backup_is_kept(backup()));
  EXPECT_EQ(read_file(backup() / "Helper.dll"), "old helper dll");
  expect_both_running();
}

// The helper run from the installation, whose release brings no talo-update-helper.exe: its
// restore does not write over its own running file, held here as Windows holds a running
// image (readable and renamable, not writable). The file stays when it is the backup's, and
// is moved aside to its `.old` name when it differs (a backup kept from an earlier run).
TEST_F(HelperUpdate, HelperRunFromTheInstallationRestoresAroundItsOwnFile) {
  const std::string helper_bytes =
      read_file(talo_test::sibling_executable("talo-update-helper.exe"));
  const struct {
    const char* what;
    bool kept_backup_differs;
  } cases[] = {{"its file is the backup's", false}, {"a kept backup holds another build", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (&c != cases) {
      ASSERT_NO_FATAL_FAILURE(install_fresh());
    }
    const fs::path own = install() / "talo-update-helper.exe";
    talo_test::write_file(own, helper_bytes);
    make_release("");  // its start fails, with no process left behind
    std::string restored = helper_bytes;
    if (c.kept_backup_differs) {
      restored = helper_bytes + "another build";
      talo_test::make_tree(backup(), {{"talo-update-helper.exe", restored},
                                      {"talo-agent.exe", fixture_},
                                      {"Helper.dll", "old helper dll"},
                                      {"python/lib.py", "old lib"}});
      ASSERT_TRUE(talo::mark_backup_kept(backup(), "an earlier restore failed"));
    }
    auto held = hold(own, FILE_SHARE_READ | FILE_SHARE_DELETE);
    auto out = run_helper({"--staging", talo::path_to_utf8(staging())}, own);
    held.reset();
    EXPECT_EQ(out.exit_code, 1u);
    expect_log({}, {"Rolling back...", "  Post-rollback: sc start TaloAgent succeeded",
                    "  Post-rollback: sc start TaloUpdater succeeded",
                    "FATAL ERROR: Start failed, rolled back: sc start failed:  "});
    EXPECT_TRUE(contains(messages(out.standard_error), "Rollback complete"));
    EXPECT_TRUE(read_file(own) == restored);
    if (c.kept_backup_differs) {
      EXPECT_TRUE(talo_test::read_file_or_empty(install() / "talo-update-helper.exe.old") ==
                  helper_bytes);
    } else {
      EXPECT_FALSE(fs::exists(install() / "talo-update-helper.exe.old"));
    }
    EXPECT_EQ(read_file(install() / "talo-agent.exe"), fixture_);
    EXPECT_FALSE(talo::backup_is_kept(backup()));
    expect_both_running();
  }
}

TEST_F(HelperUpdate, ReleaseWithNothingToInstallStopsNothing) {
  // One top-level folder without bin or an executable where the rules look for them.
  talo_test::make_tree(staging(), {{"talo/app/bin/talo-agent.exe", fixture_}});
  const auto agent = talo_test::service_process_id("TaloAgent");
  const auto updater = talo_test::service_process_id("TaloUpdater");
  auto out = helper();
  EXPECT_EQ(out.exit_code, 1u);
  std::vector<std::string> expected = start_lines();
  expected.insert(expected.end(),
                  {"Using pre-downloaded staging: " + q(staging()), "Archive root: " + q(staging()),
                   "FATAL ERROR: No files found in staging: " + q(staging())});
  EXPECT_EQ(log(), expected);
  EXPECT_EQ(talo_test::service_process_id("TaloAgent"), agent);
  EXPECT_EQ(talo_test::service_process_id("TaloUpdater"), updater);
  EXPECT_TRUE(read_tree(install()) == installed_) << testing::PrintToString(tree(install()));
  EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(HelperUpdate, DownloadedReleaseReplacesTheFilesAndRestartsTheServices) {
  auto servers = talo_test::shared_http_test_servers();
  ASSERT_TRUE(servers) << servers.error();
  ServedRelease served(**servers);
  const struct {
    const char* what;
    const char* tag;
    bool companion;
    const char* digest_line;
  } cases[] = {
      {"with a digest companion", "v2.0.0", true, "SHA256 checksum verified"},
      {"without one", "v2.0.1", false, "No SHA256 checksum — skipping verification"},
  };
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!first) {
      ASSERT_NO_FATAL_FAILURE(install_fresh());
    }
    first = false;
    const std::string archive = release_zip("--release").build();
    const std::string name = ServedRelease::archive_name(c.tag);
    served.publish(
        c.tag, archive,
        c.companion ? std::optional(hex_sha256(archive) + "  " + name + "\n") : std::nullopt);

    auto out = download_helper();
    ASSERT_EQ(out.exit_code, 0u) << out.standard_error;

    const std::string version = std::string(c.tag).substr(1);
    const fs::path root = work() / version / "extracted" / "talo";
    std::vector<std::string> head = start_lines();
    for (const std::string& line : download_lines(c.tag, archive.size(), c.digest_line,
                                                  release_files("--release").size() + 1)) {
      head.push_back(line);
    }
    for (const std::string& line : lines_from_root(root)) head.push_back(line);
    EXPECT_EQ(log(), success_lines(head, root));
    EXPECT_EQ(messages(out.standard_error), log());
    EXPECT_EQ(read_file(work() / version / name), archive);
    expect_updated();
    expect_both_running();
  }
}

TEST_F(HelperUpdate, RefusedDownloadStopsNothingAndChangesNothing) {
  auto servers = talo_test::shared_http_test_servers();
  ASSERT_TRUE(servers) << servers.error();
  ServedRelease served(**servers);
  const std::string good = release_zip("--release").build();
  const std::string wrong = hex_sha256("another archive");
  const struct {
    const char* what;
    const char* tag;
    std::string archive;
    std::string companion;
    std::size_t lines_logged;  // of the download's lines
    std::string error;
  } cases[] = {
      {"digest mismatch", "v3.0.0", good, wrong + " *" + ServedRelease::archive_name("v3.0.0"), 5,
       fmt::format("SHA256 mismatch: expected {}, got {}", wrong, hex_sha256(good))},
      {"entry leaving the directory", "v3.0.1",
       release_zip("--release").stored("../evil.dll", "evil").build(), "", 7,
       "invalid Zip archive: Invalid file path"},
      {"entry leaving the directory by a backslash", "v3.0.2",
       release_zip("--release").stored("..\\evil.dll", "evil").build(), "", 7,
       "invalid Zip archive: Invalid file path"},
  };
  const auto agent = talo_test::service_process_id("TaloAgent");
  const auto updater = talo_test::service_process_id("TaloUpdater");
  ASSERT_TRUE(agent && *agent != 0 && updater && *updater != 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove(kLog, ec);
    served.publish(c.tag, c.archive, c.companion.empty() ? hex_sha256(c.archive) : c.companion);

    auto out = download_helper();
    EXPECT_EQ(out.exit_code, 1u) << out.standard_error;

    std::vector<std::string> expected = start_lines();
    const std::vector<std::string> download =
        download_lines(c.tag, c.archive.size(), "SHA256 checksum verified", 0);
    expected.insert(expected.end(), download.begin(), download.begin() + c.lines_logged);
    expected.push_back("FATAL ERROR: " + c.error);
    EXPECT_EQ(log(), expected);
    EXPECT_EQ(messages(out.standard_error), log());

    // Nothing was stopped: the same processes still serve both services.
    EXPECT_EQ(service_state("TaloAgent"), static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_EQ(service_state("TaloUpdater"), static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_EQ(talo_test::service_process_id("TaloAgent"), agent);
    EXPECT_EQ(talo_test::service_process_id("TaloUpdater"), updater);
    EXPECT_TRUE(read_tree(install()) == installed_) << testing::PrintToString(tree(install()));
    EXPECT_FALSE(fs::exists(backup()));
    for (const auto& [path, contents] : read_tree(kRoot)) {
      EXPECT_FALSE(path.ends_with("evil.dll")) << path;
    }
  }
}

}  // namespace
