#include "updater/src/update/updater_record.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "common/files/backup_state.hpp"
#include "common/log.hpp"
#include "tests/support/capturing_sink.hpp"
#include "tests/support/file_step_fixture.hpp"
#include "tests/support/file_tree.hpp"
#include "tests/support/run_task.hpp"
#include "tests/support/temp_dir.hpp"

namespace talo_updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using talo::log::Level;
using talo_test::Event;
using talo_test::FileTree;
using talo_test::listing_order;
using talo_test::make_tree;
using talo_test::read_tree;
using talo_test::remake_tree;
using talo_test::run_task;

// --- the record's text ----------------------------------------------------------------------

TEST(UpdateRecord, IsPrettyJsonInFieldOrderWithoutAFinalLineEnd) {
  UpdateResult result{"completed", "0.4.21", "0.4.22", "Update applied successfully.",
                      "1700000000s_since_epoch"};
  auto text = serialize_update_result(result);
  ASSERT_TRUE(text.has_value()) << talo::format_chain(text.error());
  EXPECT_EQ(*text,
            "{\n"
            "  \"status\": \"completed\",\n"
            "  \"from_version\": \"0.4.21\",\n"
            "  \"to_version\": \"0.4.22\",\n"
            "  \"message\": \"Update applied successfully.\",\n"
            "  \"timestamp\": \"1700000000s_since_epoch\"\n"
            "}");
}

TEST(UpdateRecord, EscapesStringsAsJsonRequires) {
  struct Case {
    std::string text;
    std::string json;
  } cases[] = {
      {R"(Copy failed: "C:\Talo\bin\a.exe")", R"("Copy failed: \"C:\\Talo\\bin\\a.exe\"")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1a\x1f", 4), R"("\u0000\u0001\u001a\u001f")"},
      // DEL and everything above it are not control characters of JSON.
      {"\x7f/<>'", "\"\x7f/<>'\""},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      // Bytes that are not UTF-8 cannot be written as they are.
      {"a\xff"
       "b\xc3",
       "\"a\xef\xbf\xbd"
       "b\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    UpdateResult result{"failed", "0.4.21", "0.4.22", c.text, "0s_since_epoch"};
    auto text = serialize_update_result(result);
    ASSERT_TRUE(text.has_value()) << talo::format_chain(text.error());
    EXPECT_EQ(*text,
              "{\n"
              "  \"status\": \"failed\",\n"
              "  \"from_version\": \"0.4.21\",\n"
              "  \"to_version\": \"0.4.22\",\n"
              "  \"message\": " +
                  c.json +
                  ",\n"
                  "  \"timestamp\": \"0s_since_epoch\"\n"
                  "}")
        << c.json;
  }
}

TEST(UpdateRecord, TimestampCountsWholeSecondsAndNothingBefore1970) {
  using std::chrono::system_clock;
  struct Case {
    system_clock::duration since_epoch;
    std::string text;
  } cases[] = {
      {0s, "0s_since_epoch"},
      {1700000000s, "1700000000s_since_epoch"},
      {1700000000s + 999ms, "1700000000s_since_epoch"},
      {1ms, "0s_since_epoch"},
      {-1ms, "0s_since_epoch"},
      {-1s, "0s_since_epoch"},
      {-std::chrono::hours(24 * 365 * 70), "0s_since_epoch"},
      {std::chrono::hours(24 * 365 * 200), "6307200000s_since_epoch"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unix_timestamp_string(system_clock::time_point(c.since_epoch)), c.text);
  }
  const auto before =
      std::chrono::duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch())
          .count();
  const std::string now = unix_timestamp_string();
  std::smatch digits;
  ASSERT_TRUE(std::regex_match(now, digits, std::regex("([0-9]+)s_since_epoch"))) << now;
  EXPECT_GE(std::stoll(digits[1]), before);
  EXPECT_LE(std::stoll(digits[1]), before + 60);
}

// --- files on disk --------------------------------------------------------------------------

class UpdateRecordFiles : public talo_test::FileStepFixture {
 protected:
  void write(const fs::path& data_dir, const UpdateResult& result) {
    run_task([&]() -> asio::awaitable<bool> {
      co_await write_update_result(data_dir, result, blocking());
      co_return true;
    }());
  }
  talo::Result<> rollback() { return run_task(rollback_from_backup(install, backup, blocking())); }

  const fs::path data_dir = tmp.path() / "data";
  const fs::path install = tmp.path() / "install";
  const fs::path backup = tmp.path() / "data" / "updates" / "backup";
};

const UpdateResult kRolledBack{"rolled_back", "0.4.21", "0.4.22",
                               "Agent didn't start after update; rolled back.", "5s_since_epoch"};

TEST_F(UpdateRecordFiles, WritingCreatesTheDirectoryAndReplacesTheWholeFile) {
  const fs::path file = data_dir / "updates" / "last-update-result.json";
  write(data_dir, kRolledBack);
  EXPECT_EQ(talo_test::read_file(file), *serialize_update_result(kRolledBack));

  UpdateResult shorter{"completed", "1", "2", "ok", "6s_since_epoch"};
  write(data_dir, shorter);
  EXPECT_EQ(talo_test::read_file(file), *serialize_update_result(shorter));
  EXPECT_TRUE(sink.events().empty());
}

TEST_F(UpdateRecordFiles, AFileThatCannotBeWrittenIsIgnoredSilently) {
  // A directory where the file should be.
  make_tree(data_dir, {{"updates/last-update-result.json/inside.txt", "x"}});
  write(data_dir, kRolledBack);
  EXPECT_EQ(
      read_tree(data_dir / "updates"),
      (FileTree{{"last-update-result.json/", ""}, {"last-update-result.json/inside.txt", "x"}}));
  // A file where the directory should be.
  const fs::path blocked = tmp.path() / "blocked";
  talo_test::write_file(blocked, "not a directory");
  write(blocked, kRolledBack);
  EXPECT_EQ(talo_test::read_file(blocked), "not a directory");
  EXPECT_TRUE(sink.events().empty());
}

// --- rollback_from_backup -------------------------------------------------------------------

constexpr talo_test::EventsOf ev{"talo_updater::updater"};

Event rolling_back() { return ev(Level::Info, "Rolling back update from backup"); }

TEST_F(UpdateRecordFiles, RollbackRestoresTheBackupOverTheInstallation) {
  struct Case {
    std::string name;
    FileTree backup;
    FileTree install_before;
    FileTree install_after;
  } cases[] = {
      {"with bin: executables into bin, directories beside it, each removed first",
       {{"talo-agent.exe", "A1"},
        {"talo-tray.exe", "T1"},
        {"python/x.py", "P1"},
        {"scripts/s.ps1", "S1"}},
       {{"bin/talo-agent.exe", "A2"},
        {"bin/talo-updater.exe", "U"},
        {"python/x.py", "P2"},
        {"python/added-by-update.py", "N"},
        {"scripts/s.ps1", "S2"},
        {"config/agent.toml", "C"}},
       {{"bin/", ""},
        {"bin/talo-agent.exe", "A1"},
        {"bin/talo-tray.exe", "T1"},
        {"bin/talo-updater.exe", "U"},
        {"python/", ""},
        {"python/x.py", "P1"},
        {"scripts/", ""},
        {"scripts/s.ps1", "S1"},
        {"config/", ""},
        {"config/agent.toml", "C"}}},
      {"without bin: executables into the installation directory",
       {{"talo-agent.exe", "A1"}, {"talo-update-helper.exe", "H1"}},
       {{"talo-agent.exe", "A2"}},
       {{"talo-agent.exe", "A1"}, {"talo-update-helper.exe", "H1"}}},
      {"talo-updater.exe in a backed-up tree is not restored",
       {{"python/talo-updater.exe", "U-backup"}, {"python/lib/y.py", "Y1"}},
       {{"python/talo-updater.exe", "U-installed"}, {"python/lib/y.py", "Y2"}},
       {{"python/", ""}, {"python/lib/", ""}, {"python/lib/y.py", "Y1"}}},
      {"entries of earlier updates are restored too",
       {{"old-tool.exe", "O"}, {"legacy/readme.txt", "L"}},
       {{"bin/", ""}},
       {{"bin/", ""}, {"bin/old-tool.exe", "O"}, {"legacy/", ""}, {"legacy/readme.txt", "L"}}},
      {"an empty backup changes nothing",
       {},
       {{"bin/talo-agent.exe", "A2"}, {"python/x.py", "P2"}},
       {{"bin/", ""}, {"bin/talo-agent.exe", "A2"}, {"python/", ""}, {"python/x.py", "P2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remake_tree(backup, c.backup);
    remake_tree(install, c.install_before);
    const FileTree backup_before = read_tree(backup);
    sink.clear();
    auto result = rollback();
    ASSERT_TRUE(result.has_value()) << talo::format_chain(result.error());
    EXPECT_EQ(read_tree(install), c.install_after);
    EXPECT_EQ(read_tree(backup), backup_before);
    EXPECT_EQ(sink.events(), std::vector<Event>{rolling_back()});
  }
}

TEST_F(UpdateRecordFiles, RollbackWithoutABackupFailsWithTheSystemsErrorAndChangesNothing) {
  make_tree(install, {{"bin/talo-agent.exe", "A2"}});
  auto result = rollback();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().os_code().has_value()) << talo::format_chain(result.error());
  EXPECT_EQ(result.error().chain().size(), 1u) << talo::format_chain(result.error());
  EXPECT_EQ(read_tree(install), (FileTree{{"bin/", ""}, {"bin/talo-agent.exe", "A2"}}));
  // There is no backup to mark either.
  const auto events = sink.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], rolling_back());
  EXPECT_EQ(events[1].level, Level::Warn);
  EXPECT_EQ(events[1].message, "Failed to mark the backup as kept");
  EXPECT_FALSE(fs::exists(backup));
}

// An entry that cannot be restored does not keep the others from their places: a file of a
// tree held open by a process must not leave the new executables in place. The first error in
// the restore's order (files, then directories) is returned: the second file listed has a
// directory in its way, and the fifth, where the system makes links, a backup copy that is a
// link to nothing, which fails with an error of its own (where no link can be made, another
// directory is in its way, whose error reads the same).
TEST_F(UpdateRecordFiles, RollbackRestoresEveryEntryItCanAndReturnsTheFirstError) {
  FileTree files;
  for (char c = 'a'; c <= 'f'; ++c) files[std::string(1, c) + ".exe"] = "old";
  make_tree(backup, files);
  const auto order = listing_order(backup);
  make_tree(backup, {{"python/x.py", "P1"}, {"scripts/s.ps1", "S1"}});
  make_tree(install,
            {{"bin/" + order[1] + "/", ""}, {"python/x.py", "P2"}, {"scripts/s.ps1", "S2"}});
  // The fifth file's backup copy: a link to nothing where the system makes links, else a file
  // with another directory in its way.
  fs::remove(backup / order[4]);
  std::error_code no_link;
  fs::create_symlink(tmp.path() / "nothing", backup / order[4], no_link);
  FileTree expected = {{"bin/", ""},     {"bin/" + order[1] + "/", ""},
                       {"python/", ""},  {"python/x.py", "P1"},
                       {"scripts/", ""}, {"scripts/s.ps1", "S1"}};
  if (no_link) {
    talo_test::write_file(backup / order[4], "old");
    make_tree(install, {{"bin/" + order[4] + "/inner", "I"}});
    expected.insert({{"bin/" + order[4] + "/", ""}, {"bin/" + order[4] + "/inner", "I"}});
  } else {
    make_tree(install, {{"bin/" + order[4], "new"}});
    expected["bin/" + order[4]] = "new";
  }
  ASSERT_LT(talo_test::listing_position(backup, order[1]),
            talo_test::listing_position(backup, order[4]))
      << testing::PrintToString(listing_order(backup));
  const std::string first_error =
      talo_test::copy_error(backup / order[0], install / "bin" / order[1]);
  if (!no_link) {
    ASSERT_NE(talo_test::copy_error(backup / order[4], install / "bin" / order[4]), first_error);
  }

  auto result = rollback();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(talo::format_chain(result.error()), first_error);
  EXPECT_EQ(result.error().chain().size(), 1u) << talo::format_chain(result.error());
  for (std::size_t i : {0, 2, 3, 5}) expected["bin/" + order[i]] = "old";
  EXPECT_EQ(read_tree(install), expected);
  EXPECT_EQ(sink.events(), std::vector<Event>{rolling_back()});
}

// The files go back before the trees, whatever the listing's order: the error returned is
// that of the failing file listed last, not that of a failing tree listed before it.
TEST_F(UpdateRecordFiles, RollbackRestoresTheFilesBeforeTheTrees) {
  FileTree files;
  for (char c = 'a'; c <= 'f'; ++c) files[std::string(1, c) + ".exe"] = "old";
  make_tree(backup, files);
  const std::string failing = listing_order(backup).back();
  // Trees of the backup that are links into trees of the installation, which the restore
  // removes before it copies: they cannot be listed any more, and their restore fails. They
  // are named to be listed before the failing file.
  bool linked = true;
  const std::vector<std::string> trees =
      talo_test::make_listed_before(backup, failing, "0-tree", [&](const std::string& tree) {
        make_tree(install, {{tree + "/lib/x.py", "new"}});
        linked = linked && talo_test::make_directory_link(install / tree / "lib", backup / tree);
      });
  if (!linked) GTEST_SKIP() << "no link can be made here";
  ASSERT_LT(talo_test::listing_position(backup, trees.back()),
            talo_test::listing_position(backup, failing))
      << testing::PrintToString(listing_order(backup));
  make_tree(install, {{"bin/" + failing + "/inner", "I"}});
  const std::string dir_error = talo_test::copy_error(backup / failing, install / "bin" / failing);

  auto result = rollback();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(talo::format_chain(result.error()), dir_error);
  FileTree expected = {
      {"bin/", ""}, {"bin/" + failing + "/", ""}, {"bin/" + failing + "/inner", "I"}};
  for (const std::string& tree : trees) expected[tree + "/"] = "";
  for (const auto& [name, bytes] : files) {
    if (name != failing) expected["bin/" + name] = bytes;
  }
  EXPECT_EQ(read_tree(install), expected);
}

// A restore that fails marks the backup as kept, with the error's chain for whoever looks; the
// marker itself is never restored; the next restore that succeeds releases the backup.
TEST_F(UpdateRecordFiles, RollbackMarksTheBackupKeptOnFailureAndReleasesItOnSuccess) {
  make_tree(backup, {{"talo-agent.exe", "A1"}, {"python/x.py", "P1"}});
  make_tree(install, {{"bin/talo-agent.exe/inner", "I"}, {"python/x.py", "P2"}});
  auto failed = rollback();
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(talo::backup_is_kept(backup));
  const std::string marker =
      talo_test::read_file_or_empty(backup / std::string(talo::kRestoreFailedMarker));
  EXPECT_NE(marker.find(fmt::format("{:#}", failed.error())), std::string::npos) << marker;
  EXPECT_EQ(sink.events(), std::vector<Event>{rolling_back()});

  fs::remove_all(install / "bin" / "talo-agent.exe");
  sink.clear();
  auto restored = rollback();
  ASSERT_TRUE(restored.has_value()) << talo::format_chain(restored.error());
  EXPECT_FALSE(talo::backup_is_kept(backup));
  EXPECT_EQ(
      read_tree(install),
      (FileTree{
          {"bin/", ""}, {"bin/talo-agent.exe", "A1"}, {"python/", ""}, {"python/x.py", "P1"}}));
  EXPECT_EQ(read_tree(backup),
            (FileTree{{"talo-agent.exe", "A1"}, {"python/", ""}, {"python/x.py", "P1"}}));
  EXPECT_EQ(sink.events(), std::vector<Event>{rolling_back()});
}

TEST_F(UpdateRecordFiles, RollbackWarnsWhenTheMarkerCannotBeWritten) {
  // A directory where the marker goes: the marker cannot be written, and the restore skips it
  // by its name.
  const std::string marker_name(talo::kRestoreFailedMarker);
  make_tree(backup, {{"talo-agent.exe", "A1"}, {marker_name + "/inner", "x"}});
  make_tree(install, {{"bin/talo-agent.exe/inner", "I"}});
  auto result = rollback();
  ASSERT_FALSE(result.has_value());
  EXPECT_FALSE(talo::backup_is_kept(backup));
  EXPECT_EQ(
      read_tree(install),
      (FileTree{{"bin/", ""}, {"bin/talo-agent.exe/", ""}, {"bin/talo-agent.exe/inner", "I"}}));
  const auto events = sink.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], rolling_back());
  EXPECT_EQ(events[1].level, Level::Warn);
  EXPECT_EQ(events[1].message, "Failed to mark the backup as kept");
  ASSERT_EQ(events[1].fields.size(), 1u);
  EXPECT_EQ(events[1].fields[0].first, "error");
  EXPECT_FALSE(events[1].fields[0].second.empty());
}

// A tree of the installation that is a link is replaced as a link: what it points to keeps
// everything it holds, and the backup goes into a directory of its own.
TEST_F(UpdateRecordFiles, RollbackReplacesALinkedTreeAndLeavesWhatItPointsTo) {
  const fs::path outside = tmp.path() / "outside";
  make_tree(outside, {{"x.py", "P2"}, {"mine.txt", "M"}});
  make_tree(backup, {{"python/x.py", "P1"}});
  fs::create_directories(install);
  if (!talo_test::make_directory_link(outside, install / "python")) {
    GTEST_SKIP() << "no link can be made here";
  }
  auto result = rollback();
  ASSERT_TRUE(result.has_value()) << talo::format_chain(result.error());
  EXPECT_FALSE(fs::is_symlink(install / "python"));
  EXPECT_EQ(read_tree(install), (FileTree{{"python/", ""}, {"python/x.py", "P1"}}));
  EXPECT_EQ(read_tree(outside), (FileTree{{"x.py", "P2"}, {"mine.txt", "M"}}));
}

}  // namespace
}  // namespace talo_updater
