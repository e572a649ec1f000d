/*
 * Checks how the updater reads its TOML configuration file into an UpdaterConfig record, and how
 * it finds that file from the executable's location. The ConfigFiles fixture writes each document
 * to the same agent.toml in a fresh temporary directory and passes it to load_config. Accepted
 * documents are compared field by field against a defaulted record. Refused documents are checked
 * by their top message and by the reason and rendered position carried in the single cause. The
 * tests at the end cover executable_dir, resolve_install_dir and default_config_path: which
 * directory counts as the install directory and which of two candidate files is chosen.
 */
#include "updater/src/config/config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "common/files/path_text.hpp"
#include "common/system/process.hpp"
#include "tests/support/native_text.hpp"
#include "tests/support/temp_dir.hpp"
#include "updater/src/config/config_toml.hpp"

namespace talo_updater {
namespace {

namespace fs = std::filesystem;

// Configuration files in a fresh temporary directory of the test.
class ConfigFiles : public ::testing::Test {
 protected:
  // Parent directories are created first so that tests can put files at nested candidate paths,
  // such as a config folder beside the executable or one level above it, which do not exist yet.
  static void write(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    talo_test::write_file(path, bytes);
  }

  // Every call writes to the same root_/agent.toml, so each case in a loop replaces the previous
  // document before load_config reads it; the result is whatever load_config returns for that
  // path.
  talo::Result<UpdaterConfig> load(std::string_view document) {
    const fs::path path = root_ / "agent.toml";
    write(path, document);
    return load_config(path);
  }

  // tmp_ is declared before root_ and so is constructed first; root_'s initializer reads
  // tmp_.path(), which would use an unconstructed member if the two declarations swapped places.
  talo_test::TempDir tmp_;
  const fs::path root_ = tmp_.path();
};

// Paths are compared as UTF-8 text, so a mismatch prints readable names and two spellings of the
// same path are compared as strings.
std::string text(const fs::path& path) { return talo::path_to_utf8(path); }

// Returns "key:type" for every entry, in map order.
std::string describe(const std::map<std::string, TomlValue>& keys) {
  // Gives names and types only, never values. Because std::map orders std::string keys byte by
  // byte, uppercase sorts before lowercase: "Agent_ID" comes before "at", as one accepted case
  // expects.
  std::string out;
  for (const auto& [key, value] : keys) {
    // A comma goes only between entries, so an empty map gives "", which matches the empty
    // defaults of Accepted.
    if (!out.empty()) out += ',';
    out += key + ":" + std::string(value.type_name());
  }
  return out;
}

// Returns the last line of the single cause: the reason of the TOML reader's message.
std::string reason_of(const talo::Error& error) {
  // When there is not exactly one cause, the whole chain is returned in angle brackets. The
  // mismatch then shows the full error instead of indexing a cause that is not there.
  if (error.causes().size() != 1) return "<" + talo::format_chain(error) + ">";
  const std::string& cause = error.causes()[0];
  // For a rendered cause such as "TOML parse error ...\n  | ...\ninvalid type: ...", only the text
  // after the last newline is kept. With no newline, rfind gives npos, npos + 1 wraps to 0, and
  // the whole cause is returned.
  return cause.substr(cause.rfind('\n') + 1);
}

// One document that must load. expect edits a record that starts from defaults with agent_id "a-1"
// into the record the load must give. The two key strings are describe() of the unknown keys in
// the agent table and at the top level; both are empty by default.
struct Accepted {
  const char* name;
  std::string document;
  std::function<void(UpdaterConfig&)> expect;
  std::string agent_other_keys = "";
  std::string other_keys = "";
};

TEST_F(ConfigFiles, ReadsDocumentsIntoTheRecord) {
  // The header form ends with the agent table still open, so cases append further tables after it.
  // The inline form below lets them add top-level keys instead.
  const std::string agent = "[agent]\nagent_id = \"a-1\"\n";
  // Leaves the top level open for further keys.
  const std::string inline_agent = "agent = { agent_id = \"a-1\" }\n";
  // The cases show which TOML spellings the reader accepts. Keys may be quoted, dotted or inline,
  // and a byte-order mark and CRLF line ends are allowed. Strings are taken as written, empty ones
  // included. Unknown keys of any type are kept rather than refused. update and updater may also
  // be arrays read by position, and date or time values in their place give the defaults.
  const Accepted cases[] = {
      {"only the agent table", agent, [](UpdaterConfig&) {}},
      {"byte-order mark", "\xEF\xBB\xBF" + agent, [](UpdaterConfig&) {}},
      {"CRLF line ends",
       "[agent]\r\nagent_id = \"a-1\"\r\n[updater]\r\nwatchdog_enabled = false\r\n",
       [](UpdaterConfig& c) { c.updater.watchdog_enabled = false; }},
      {"inline agent table", "agent = { agent_id = \"a-1\" }", [](UpdaterConfig&) {}},
      {"dotted agent key", "agent.agent_id = \"a-1\"", [](UpdaterConfig&) {}},
      {"quoted keys", "[\"agent\"]\n'agent_id' = \"a-1\"\n[ \"update\" ]\n\"auto_apply\" = true",
       [](UpdaterConfig& c) { c.update.auto_apply = true; }},
      {"every key set",
       "[agent]\nagent_id = \"a-1\"\nlog_dir = 'D:\\logs'\ndata_dir = \"relative/data\"\n"
       "[update]\nreleases_repo = \"me/mine\"\nmanifest_url = \"https://m.example/x.json\"\n"
       "auto_check_enabled = false\ncheck_interval_hours = 24\nauto_apply = true\n"
       "[updater]\nwatchdog_enabled = false\nhealth_check_interval_secs = 5\n"
       "tunnel_down_restart_secs = 0\nmax_restart_attempts = 4294967295\n"
       "restart_base_delay_secs = 9223372036854775807\nrestart_max_delay_secs = 0x10\n"
       "self_update_enabled = false\nauto_apply = false\n",
       [](UpdaterConfig& c) {
         // The single quotes make this a TOML literal string, which has no escapes, so the
         // backslash stays and the path is D:\logs.
         c.agent.log_dir = "D:\\logs";
         c.agent.data_dir = "relative/data";
         // Aggregate order: releases_repo, manifest_url, auto_check_enabled, check_interval_hours,
         // auto_apply. This is the same order the positional "update = [...]" cases fill.
         c.update = {"me/mine", "https://m.example/x.json", false, 24, true};
         // Same order as the document's keys. 4294967295 is the largest u32; 9223372036854775807
         // is the largest integer a TOML file can hold; 0x10 is read as 16.
         c.updater = {false, 5, 0, 4294967295u, 9223372036854775807u, 16, false, false};
       }},
      {"texts taken as written",
       agent + "[update]\nreleases_repo = \"  spaced  \"\nmanifest_url = \"\"\n",
       [](UpdaterConfig& c) {
         // Spaces are not trimmed, and an empty manifest_url is kept empty rather than replaced by
         // the default URL.
         c.update.releases_repo = "  spaced  ";
         c.update.manifest_url = "";
       }},
      {"empty paths", "[agent]\nagent_id = \"\"\nlog_dir = \"\"\ndata_dir = ''\n",
       [](UpdaterConfig& c) {
         // An empty agent_id is accepted: the field only has to be present and be a string.
         c.agent.agent_id = "";
         c.agent.log_dir = "";
         c.agent.data_dir = "";
       }},
      {"non-ASCII text", "[agent]\nagent_id = \"\\u00e9t\xC3\xA9-\xF0\x9F\x98\x80\"\n",
       [](UpdaterConfig& c) { c.agent.agent_id = "\xC3\xA9t\xC3\xA9-\xF0\x9F\x98\x80"; }},
      {"integer spellings",
       agent + "[updater]\nhealth_check_interval_secs = 1_000\n"
               "tunnel_down_restart_secs = 0o17\nrestart_base_delay_secs = 0b101\n"
               "max_restart_attempts = +0\n",
       [](UpdaterConfig& c) {
         // Each TOML spelling gives a plain number: 1_000 gives 1000, 0o17 gives 15 (octal), 0b101
         // gives 5 (binary) and +0 gives 0.
         c.updater.health_check_interval_secs = 1000;
         c.updater.tunnel_down_restart_secs = 15;
         c.updater.restart_base_delay_secs = 5;
         c.updater.max_restart_attempts = 0;
       }},
      {"empty tables", agent + "[update]\n[updater]\n", [](UpdaterConfig&) {}},
      {"both auto_apply keys",
       agent + "[update]\nauto_apply = true\n[updater]\nauto_apply = false\n",
       [](UpdaterConfig& c) {
         // The same key name in two tables sets two separate fields, and neither one overrides the
         // other.
         c.update.auto_apply = true;
         c.updater.auto_apply = false;
       }},
      {"unknown keys skipped whatever their value",
       "[agent]\nagent_id = \"a-1\"\n[update]\nchannel = [1, \"x\"]\n[updater]\nspeed = 2.5\n"
       "[updater.sub]\nx = 1\n[tunnel]\nhost = \"h\"\n[[plugins]]\nname = \"p\"\n",
       [](UpdaterConfig&) {}, "", "plugins:array,tunnel:table"},
      {"other keys ordered by key",
       "[agent]\nagent_id = \"a-1\"\nzeta = 1\nAgent_ID = \"x\"\n"
       "nested = { a = [1, 2] }\nwhen = 1979-05-27T07:32:00Z\n"
       "day = 1979-05-27\nat = 07:32:00\nf = 1.5\n"
       "[zz]\n[aa]\nb = true\n",
       [](UpdaterConfig&) {},
       "Agent_ID:string,at:time,day:date,f:float,nested:table,"
       "when:date-time,zeta:integer",
       "aa:table,zz:table"},
      {"update read by position", inline_agent + "update = [\"owner/repo\"]\n",
       [](UpdaterConfig& c) { c.update.releases_repo = "owner/repo"; }},
      {"update by position, extra elements ignored",
       inline_agent + "update = [\"o/r\", \"\", false, 7, true, \"extra\", 1.5, {}]\n",
       [](UpdaterConfig& c) {
         // Only the first five elements are read. Elements after them are ignored whatever their
         // type, including a string, a float and an empty inline table.
         c.update = {"o/r", "", false, 7, true};
       }},
      {"updater read by position", inline_agent + "updater = [false, 1, 2, 3]\n",
       [](UpdaterConfig& c) {
         // Four elements fill the first four UpdaterSection fields in declaration order; the other
         // four keep their defaults.
         c.updater.watchdog_enabled = false;
         c.updater.health_check_interval_secs = 1;
         c.updater.tunnel_down_restart_secs = 2;
         c.updater.max_restart_attempts = 3;
       }},
      {"empty arrays give the defaults", inline_agent + "update = []\nupdater = []\n",
       [](UpdaterConfig&) {}},
      {"date-times in place of the tables",
       inline_agent + "update = 1979-05-27T07:32:00Z\nupdater = 07:32:00\n", [](UpdaterConfig&) {}},
      {"local date and date-time in place of the tables",
       inline_agent + "update = 1979-05-27\nupdater = 1979-05-27T07:32:00\n",
       [](UpdaterConfig&) {}},
  };
  // SCOPED_TRACE puts the case name on every failure in this iteration, since all cases share one
  // test.
  for (const Accepted& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = load(c.document);
    ASSERT_TRUE(config.has_value()) << talo::format_chain(config.error());
    // Starts from a default-constructed record, so each case states only the fields its document
    // changes.
    UpdaterConfig expected;
    expected.agent.agent_id = "a-1";
    c.expect(expected);
    EXPECT_EQ(config->agent.agent_id, expected.agent.agent_id);
    EXPECT_EQ(text(config->agent.log_dir), text(expected.agent.log_dir));
    EXPECT_EQ(text(config->agent.data_dir), text(expected.agent.data_dir));
    EXPECT_TRUE(config->update == expected.update);
    EXPECT_TRUE(config->updater == expected.updater);
    // Unknown keys are checked here by name and type only; KeepsUnknownValuesAsRead checks that
    // their values are kept.
    EXPECT_EQ(describe(config->agent.other_keys), c.agent_other_keys);
    EXPECT_EQ(describe(config->other_keys), c.other_keys);
  }
}

// With only the required agent id, every other field must take its default. These literals pin the
// defaults one by one.
TEST_F(ConfigFiles, OnlyTheAgentTableGivesEveryDefault) {
  auto config = load("[agent]\nagent_id = \"a-1\"\n");
  ASSERT_TRUE(config.has_value()) << talo::format_chain(config.error());
  EXPECT_EQ(config->agent.agent_id, "a-1");
  // The default log and data directories are fixed absolute Windows-style paths. They do not
  // depend on where the executable lives.
  EXPECT_EQ(text(config->agent.log_dir), "C:\\Talo\\logs");
  EXPECT_EQ(text(config->agent.data_dir), "C:\\Talo\\data");
  const UpdateSection& u = config->update;
  EXPECT_EQ(u.releases_repo, "drumet/talo-zyr-releases");
  // TALO_MANIFEST_HOST is a macro that expands to a string literal. Adjacent-literal concatenation
  // splices it between the scheme and the port.
  EXPECT_EQ(u.manifest_url, "http://" TALO_MANIFEST_HOST ":8080/manifest.json");
  EXPECT_TRUE(u.auto_check_enabled);
  EXPECT_EQ(u.check_interval_hours, 1u);
  EXPECT_FALSE(u.auto_apply);
  // Ties the defaults of a loaded record to default_update_section(), so the two cannot drift
  // apart.
  EXPECT_TRUE(u == default_update_section());
  const UpdaterSection& w = config->updater;
  EXPECT_TRUE(w.watchdog_enabled);
  EXPECT_EQ(w.health_check_interval_secs, 30u);
  EXPECT_EQ(w.tunnel_down_restart_secs, 300u);
  EXPECT_EQ(w.max_restart_attempts, 5u);
  EXPECT_EQ(w.restart_base_delay_secs, 10u);
  EXPECT_EQ(w.restart_max_delay_secs, 300u);
  EXPECT_TRUE(w.self_update_enabled);
  // The two auto_apply flags default differently: updater's is true, while update's is false
  // above.
  EXPECT_TRUE(w.auto_apply);
  EXPECT_TRUE(config->agent.other_keys.empty());
  EXPECT_TRUE(config->other_keys.empty());
}

// Checks only the shape of the URL, because the host comes from the build.
TEST(Config, DefaultManifestUrlIsPlainHttpOnPort8080) {
  const std::string url = default_update_section().manifest_url;
  EXPECT_EQ(url, default_manifest_url());
  EXPECT_TRUE(url.starts_with("http://")) << url;
  EXPECT_TRUE(url.ends_with(":8080/manifest.json")) << url;
  EXPECT_GT(url.size(), std::string_view("http://:8080/manifest.json").size()) << url;
}

// inline_form and header_form write the same values in different TOML syntax. different changes
// two leaf values: top.x.y to false and t by one second.
TEST_F(ConfigFiles, KeepsUnknownValuesAsRead) {
  auto inline_form = load(
      "top = { x = { y = true } }\n[agent]\nagent_id = \"a\"\n"
      "extra = { list = [1, \"two\", 3.5], t = 07:00:00 }\n");
  auto header_form = load(
      "top.x.y = true\n[agent]\nagent_id = \"a\"\n[agent.extra]\n"
      "list = [1, \"two\", 3.5]\nt = 07:00:00\n");
  auto different = load(
      "top.x.y = false\n[agent]\nagent_id = \"a\"\n[agent.extra]\n"
      "list = [1, \"two\", 3.5]\nt = 07:00:01\n");
  ASSERT_TRUE(inline_form && header_form && different);
  // Equality ignores how the document spelled a table (inline, header or dotted keys) and depends
  // only on the values read.
  EXPECT_TRUE(inline_form->agent.other_keys == header_form->agent.other_keys);
  EXPECT_TRUE(inline_form->other_keys == header_form->other_keys);
  // A change deep inside a nested table, or in a time value, makes the records unequal, so the
  // comparison goes down to the leaves.
  EXPECT_FALSE(inline_form->agent.other_keys == different->agent.other_keys);
  EXPECT_FALSE(inline_form->other_keys == different->other_keys);

  // Copies are deep and compare equal; the record is a plain value.
  UpdaterConfig copy = *inline_form;
  EXPECT_TRUE(copy == *inline_form);
  // The moved-from copy is assigned again below. Reusing it that way must also give an equal
  // record.
  UpdaterConfig moved = std::move(copy);
  EXPECT_TRUE(moved == *inline_form);
  copy = moved;
  EXPECT_TRUE(copy == moved);
}

// One document that must fail. reason is the last line of the single cause, as reason_of extracts
// it.
struct Refused {
  const char* name;
  std::string document;
  std::string reason;
};

// The reasons use one fixed wording: "invalid type: <found>, expected <wanted>", "invalid value"
// for an integer outside the target's range, and "missing field". Keys and table names are
// case-sensitive. Floats are never turned into integers, and 1e3 is shown as `1000.0`. Date and
// time values report as "map". The reader follows the document's order, so the first bad value in
// the file is reported, not the first field of the record. A missing agent_id is found when its
// table ends, before later tables are read.
TEST_F(ConfigFiles, RefusesDocumentsWithTheReason) {
  const std::string agent = "[agent]\nagent_id = \"a-1\"\n";
  const std::string inline_agent = "agent = { agent_id = \"a-1\" }\n";
  // An agent given as a date-time is read as a map and so reports a missing agent_id, not a wrong
  // type. [[update]] is an array, so it is read by position; its first element is a table where
  // the string releases_repo is expected.
  const Refused cases[] = {
      {"empty file", "", "missing field `agent`"},
      {"only comments", "# nothing\n\n", "missing field `agent`"},
      {"no agent table", "[update]\nauto_apply = true\n", "missing field `agent`"},
      {"agent table without id", "[agent]\nlog_dir = \"x\"\n", "missing field `agent_id`"},
      {"Agent_ID is another key", "[agent]\nAgent_ID = \"a-1\"\n", "missing field `agent_id`"},
      {"Agent table is another table", "[Agent]\nagent_id = \"a-1\"\n", "missing field `agent`"},
      {"agent_id integer", "[agent]\nagent_id = 5\n",
       "invalid type: integer `5`, expected a string"},
      {"log_dir integer", "[agent]\nagent_id = \"a\"\nlog_dir = 5\n",
       "invalid type: integer `5`, expected path string"},
      {"data_dir boolean", "[agent]\nagent_id = \"a\"\ndata_dir = true\n",
       "invalid type: boolean `true`, expected path string"},
      {"data_dir array", "[agent]\nagent_id = \"a\"\ndata_dir = [\"a\"]\n",
       "invalid type: sequence, expected path string"},
      {"negative u64", agent + "[update]\ncheck_interval_hours = -1\n",
       "invalid value: integer `-1`, expected u64"},
      {"u32 overflow", agent + "[updater]\nmax_restart_attempts = 4294967296\n",
       "invalid value: integer `4294967296`, expected u32"},
      {"negative u32", agent + "[updater]\nmax_restart_attempts = -1\n",
       "invalid value: integer `-1`, expected u32"},
      {"whole float", agent + "[updater]\nhealth_check_interval_secs = 30.0\n",
       "invalid type: floating point `30.0`, expected u64"},
      {"float with fraction", agent + "[updater]\nrestart_base_delay_secs = 2.5\n",
       "invalid type: floating point `2.5`, expected u64"},
      {"float with exponent", agent + "[updater]\nrestart_max_delay_secs = 1e3\n",
       "invalid type: floating point `1000.0`, expected u64"},
      {"large float written out", agent + "[updater]\nrestart_max_delay_secs = 1e20\n",
       "invalid type: floating point `100000000000000000000.0`, expected u64"},
      {"negative zero", agent + "[update]\ncheck_interval_hours = -0.0\n",
       "invalid type: floating point `-0.0`, expected u64"},
      {"infinity", agent + "[update]\ncheck_interval_hours = -inf\n",
       "invalid type: floating point `-inf`, expected u64"},
      {"string for u64", agent + "[updater]\nhealth_check_interval_secs = \"30\"\n",
       "invalid type: string \"30\", expected u64"},
      {"date-time for u64",
       agent + "[updater]\nhealth_check_interval_secs = 1979-05-27T07:32:00Z\n",
       "invalid type: map, expected u64"},
      {"local time for u64", agent + "[updater]\ntunnel_down_restart_secs = 07:32:00\n",
       "invalid type: map, expected u64"},
      {"array for u64", agent + "[updater]\ntunnel_down_restart_secs = [30]\n",
       "invalid type: sequence, expected u64"},
      {"table for u64", agent + "[updater]\ntunnel_down_restart_secs = { a = 1 }\n",
       "invalid type: map, expected u64"},
      {"integer for boolean", agent + "[updater]\nwatchdog_enabled = 1\n",
       "invalid type: integer `1`, expected a boolean"},
      {"string for boolean", agent + "[update]\nauto_check_enabled = \"true\"\n",
       "invalid type: string \"true\", expected a boolean"},
      {"string escapes in found text", agent + "[update]\nauto_apply = \"a\\\"b\\\\c\\n\"\n",
       "invalid type: string \"a\\\"b\\\\c\\n\", expected a boolean"},
      {"integer for text", agent + "[update]\nreleases_repo = 1\n",
       "invalid type: integer `1`, expected a string"},
      {"boolean for text", agent + "[update]\nmanifest_url = false\n",
       "invalid type: boolean `false`, expected a string"},
      {"agent as inline array", "agent = [\"a-1\"]\n",
       "invalid type: sequence, expected struct AgentMinimal"},
      {"agent as array of tables", "[[agent]]\nagent_id = \"a-1\"\n",
       "invalid type: sequence, expected struct AgentMinimal"},
      {"agent as string", "agent = \"a-1\"\n",
       "invalid type: string \"a-1\", expected struct AgentMinimal"},
      {"agent as date-time", "agent = 1979-05-27T07:32:00Z\n", "missing field `agent_id`"},
      {"agent as local date", "agent = 1979-05-27\n", "missing field `agent_id`"},
      {"update as string", inline_agent + "update = \"x\"\n",
       "invalid type: string \"x\", expected struct UpdateSection"},
      {"update as float", inline_agent + "update = 1.5\n",
       "invalid type: floating point `1.5`, expected struct UpdateSection"},
      {"updater as integer", inline_agent + "updater = 5\n",
       "invalid type: integer `5`, expected struct UpdaterSection"},
      {"updater as boolean", inline_agent + "updater = false\n",
       "invalid type: boolean `false`, expected struct UpdaterSection"},
      {"update as array of tables", agent + "[[update]]\nreleases_repo = \"o/r\"\n",
       "invalid type: map, expected a string"},
      {"updater as array of tables", agent + "[[updater]]\nwatchdog_enabled = true\n",
       "invalid type: map, expected a boolean"},
      {"update element of the wrong type", inline_agent + "update = [1]\n",
       "invalid type: integer `1`, expected a string"},
      {"updater element of the wrong type", inline_agent + "updater = [true, \"30\"]\n",
       "invalid type: string \"30\", expected u64"},
      {"updater element out of range", inline_agent + "updater = [true, 1, 2, -3]\n",
       "invalid value: integer `-3`, expected u32"},
      {"first failure in document order (tables)",
       "[updater]\nwatchdog_enabled = 1\n[agent]\nlog_dir = 2\n",
       "invalid type: integer `1`, expected a boolean"},
      {"first failure in document order (keys)",
       agent + "[update]\ncheck_interval_hours = -1\nauto_apply = 1\nreleases_repo = 5\n",
       "invalid value: integer `-1`, expected u64"},
      {"first failure in document order (agent keys)", "[agent]\nlog_dir = 1\nagent_id = 2\n",
       "invalid type: integer `1`, expected path string"},
      {"missing id found after the table's keys",
       "[agent]\nlog_dir = \"x\"\n[update]\nauto_apply = 1\n", "missing field `agent_id`"},
      {"agent read before later tables", "[update]\nauto_apply = 1\n[agent]\n",
       "invalid type: integer `1`, expected a boolean"},
      // Keys defined twice.
      {"duplicate key at the top", "x = 1\nx = 2\n" + agent, "duplicate key `x` in document root"},
      {"duplicate key in agent", "[agent]\nagent_id = \"a\"\nagent_id = \"b\"\n",
       "duplicate key `agent_id` in table `agent`"},
      {"duplicate table", agent + "[update]\nauto_apply = true\n[updater]\n[update]\n",
       "duplicate key `update` in document root"},
      {"duplicate header after keys", "[agent]\nagent_id = \"a\"\n[agent]\n",
       "duplicate key `agent` in document root"},
      {"duplicate nested header", "[a.b]\n[a.b]\n", "duplicate key `b` in table `a`"},
      {"duplicate dotted key", "a.b = 1\na.b = 2\n", "duplicate key `b` in table `a`"},
      {"duplicate dotted key in a table", "[t]\nx.y = 1\nx.y = 2\n",
       "duplicate key `y` in table `t.x`"},
      {"dotted key over a value", "a = 1\na.b = 2\n", "duplicate key `a` in document root"},
      {"dotted key over an inline table", "a = { b = 1 }\na.c = 2\n",
       "duplicate key `a` in document root"},
      {"header over an inline table", "a = { b = 1 }\n[a]\n", "duplicate key `a` in document root"},
      {"header inside an inline table", "a = { b = 1 }\n[a.c]\n",
       "duplicate key `a` in document root"},
      {"header below a value", "a = 1\n[a.b]\nc = 1\n", "duplicate key `a` in document root"},
      {"header over a value in a table", "[a]\nb = 1\n[a.b]\n", "duplicate key `b` in table `a`"},
      {"value over a table", "[a.b]\nc = 1\n[a]\nb = 2\n", "duplicate key `b` in table `a`"},
      {"duplicate in an array of tables element", "[[t]]\nk = 1\n[[t]]\nk = 1\nk = 2\n",
       "duplicate key `k` in table `t`"},
      {"keys of an earlier array element forgotten", "[[t]]\nv = 1\n[[t]]\nv.x = 1\n[t.v.x.y]\n",
       "duplicate key `x` in table `t.v`"},
      {"array of tables over an array", "a = [1]\n[[a]]\n", "duplicate key `a` in document root"},
      {"table over an array of tables", "[[a]]\n[a]\n", "duplicate key `a` in document root"},
      {"duplicate in an inline table", "agent = { agent_id = \"a\", agent_id = \"b\" }\n",
       "duplicate key `agent_id` in table `agent`"},
      {"duplicate in an inline table in an array", "x = [ { a = 1 }, { b = 1, b = 2 } ]\n",
       "duplicate key `b` in table `x`"},
      {"quoted spellings of one key", "\"a b\" = 1\n'a b' = 2\n",
       "duplicate key `a b` in document root"},
      {"escaped spelling of one key", "\"\\u0061\" = 1\na = 2\n",
       "duplicate key `a` in document root"},
      {"escaped table name", "[\"\\u0074\"]\nk = 1\nk = 2\n", "duplicate key `k` in table `t`"},
      {"duplicate after multi-line values",
       "s = \"\"\"\n[x]\ny = 1\n\"\"\"\narr = [\n  [1], # [x]\n  2,\n]\n[x]\ny = 1\ny = 2\n",
       "duplicate key `y` in table `x`"},
      {"duplicate in a quoted table name", "[\"a.b\".c]\nd = 1\nd = 2\n",
       "duplicate key `d` in table `a.b.c`"},
  };
  // Each document must fail to parse, not to read, since it is valid UTF-8 in an existing file.
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    // The same path load() writes to. It is needed here to build the expected top message.
    const fs::path path = root_ / "agent.toml";
    auto config = load(c.document);
    ASSERT_FALSE(config.has_value());
    // The top message names only the file, quoted by talo::quoted. The reason lives in the single
    // cause.
    EXPECT_EQ(config.error().message(), "Failed to parse " + talo::quoted(text(path)));
    // If the reason differs, the whole chain is printed so that the rendered position can be seen
    // too.
    EXPECT_EQ(reason_of(config.error()), c.reason) << talo::format_chain(config.error());
  }
}

// These integers do not fit in a signed 64-bit value, so the TOML parser refuses them itself. The
// reader never gets a value to range-check against u64.
TEST_F(ConfigFiles, RefusesIntegersOutsideSigned64Bits) {
  for (const char* value :
       {"9223372036854775808", "-9223372036854775809", "0x1_0000_0000_0000_0000"}) {
    SCOPED_TRACE(value);
    auto config = load(std::string("[agent]\nagent_id = \"a\"\n[update]\ncheck_interval_hours = ") +
                       value + "\n");
    ASSERT_FALSE(config.has_value());
    EXPECT_TRUE(config.error().message().starts_with("Failed to parse "))
        << config.error().message();
    ASSERT_EQ(config.error().causes().size(), 1u);
    // Only the line is pinned. The fourth line of the document holds the value; the column is left
    // open.
    EXPECT_TRUE(config.error().causes()[0].starts_with("TOML parse error at line 4, column "))
        << config.error().causes()[0];
  }
}

// One refused document and the full text of its single cause, position block included.
struct Rendered {
  const char* name;
  std::string document;
  std::string message;
};

TEST_F(ConfigFiles, RendersThePositionOfTheOffendingText) {
  const Rendered cases[] = {
      {"float for u64",
       "[updater]\n\nhealth_check_interval_secs = 30.0\n[agent]\nagent_id = \"a\"\n",
       "TOML parse error at line 3, column 30\n"
       "  |\n"
       "3 | health_check_interval_secs = 30.0\n"
       "  |                              ^^^^\n"
       "invalid type: floating point `30.0`, expected u64"},
      {"missing key marks its table", "# settings\n[agent]\nlog_dir = \"x\"\n",
       "TOML parse error at line 2, column 1\n"
       "  |\n"
       "2 | [agent]\n"
       "  | ^^^^^^^\n"
       "missing field `agent_id`"},
      {"missing key of an inline table", "agent = { log_dir = \"x\" }  # no id\n",
       "TOML parse error at line 1, column 9\n"
       "  |\n"
       "1 | agent = { log_dir = \"x\" }  # no id\n"
       "  |         ^^^^^^^^^^^^^^^^^\n"
       "missing field `agent_id`"},
      {"missing agent in an empty file", "",
       "TOML parse error at line 1, column 1\n"
       "  |\n"
       "1 | \n"
       "  | ^\n"
       "missing field `agent`"},
      {"duplicate key", "[agent]\nagent_id = \"a\"\nagent_id = \"b\"\n",
       "TOML parse error at line 3, column 12\n"
       "  |\n"
       "3 | agent_id = \"b\"\n"
       "  |            ^\n"
       "duplicate key `agent_id` in table `agent`"},
      {"two-digit line number",
       "[agent]\nagent_id = \"a\"\n\n\n\n\n\n\n\n\n[update]\nauto_apply = \"yes\"\r\n",
       "TOML parse error at line 12, column 14\n"
       "   |\n"
       "12 | auto_apply = \"yes\"\n"
       "   |              ^^^^^\n"
       "invalid type: string \"yes\", expected a boolean"},
      {"byte-order mark not shown, columns after it",
       "\xEF\xBB\xBF"
       "agent = 5\n",
       "TOML parse error at line 1, column 9\n"
       "  |\n"
       "1 | agent = 5\n"
       "  |         ^\n"
       "invalid type: integer `5`, expected struct AgentMinimal"},
      {"columns count code points",
       "agent = { agent_id = \"\xC3\xBC\" }\nupdate = { releases_repo = \"\xC3\xBC\", manifest_url "
       "= 2 }\n",
       "TOML parse error at line 2, column 48\n"
       "  |\n"
       "2 | update = { releases_repo = \"\xC3\xBC\", manifest_url = 2 }\n"
       "  |                                                ^\n"
       "invalid type: integer `2`, expected a string"},
      {"tabs kept before the marker",
       "[agent]\nagent_id = \"a\"\n[updater]\n\twatchdog_enabled = 1\n",
       "TOML parse error at line 4, column 21\n"
       "  |\n"
       "4 | \twatchdog_enabled = 1\n"
       "  | \t                   ^\n"
       "invalid type: integer `1`, expected a boolean"},
      {"marker stops at the end of the line", "agent = \"\"\"\nabc\"\"\"\n",
       "TOML parse error at line 1, column 9\n"
       "  |\n"
       "1 | agent = \"\"\"\n"
       "  |         ^^^\n"
       "invalid type: string \"abc\", expected struct AgentMinimal"},
  };
  // The cases also show that columns count code points and not bytes. In "update = { releases_repo
  // = \"ü\", manifest_url = 2 }" the 2 is column 48 only because ü counts as one. The byte-order
  // mark is neither shown nor counted, a CR before LF is dropped from the shown line, tabs are
  // copied into the marker line so the carets line up, and a marker stops at the end of its line.
  for (const Rendered& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = load(c.document);
    ASSERT_FALSE(config.has_value());
    // Exactly one cause is expected; the chain is printed if there are more.
    ASSERT_EQ(config.error().causes().size(), 1u) << talo::format_chain(config.error());
    EXPECT_EQ(config.error().causes()[0], c.message);
  }
}

TEST_F(ConfigFiles, RendersSyntaxErrorsWithTheirPosition) {
  // The string is never closed, so this fails as TOML syntax and not while reading values.
  auto config = load("[agent]\nagent_id = \"a\n");
  ASSERT_FALSE(config.has_value());
  EXPECT_TRUE(config.error().message().starts_with("Failed to parse \""));
  ASSERT_EQ(config.error().causes().size(), 1u);
  const std::string& cause = config.error().causes()[0];
  // The column of a syntax error is not pinned; only the line and the layout of the block are
  // checked.
  EXPECT_TRUE(cause.starts_with("TOML parse error at line 2, column ")) << cause;
  EXPECT_NE(cause.find("\n2 | agent_id = \"a\n"), std::string::npos) << cause;
  EXPECT_NE(cause.find('^'), std::string::npos) << cause;
  // The rendered cause ends at the reason's last character, with no newline after it.
  EXPECT_FALSE(cause.ends_with("\n")) << cause;
}

// A TomlFailure is made of a reason, an empty second member and the key path. Rendered with an
// empty second member, it gives no position block; the reason gets " in `update.manifest_url`"
// built from the keys joined by dots.
TEST(Config, RendersAReasonWithoutPositionWithItsKeyPath) {
  detail::TomlFailure failure{
      "invalid type: integer `1`, expected a string", {}, {"update", "manifest_url"}};
  EXPECT_EQ(detail::render_toml_failure("update.manifest_url = 1", failure),
            "invalid type: integer `1`, expected a string in `update.manifest_url`");
  // With no keys, nothing is appended: the rendered text is the reason alone.
  failure.keys.clear();
  EXPECT_EQ(detail::render_toml_failure("", failure),
            "invalid type: integer `1`, expected a string");
}

// Bytes that are not valid UTF-8 fail at the read stage ("Failed to read"), before any TOML
// parsing. The cause is a fixed message with no position.
TEST_F(ConfigFiles, RefusesFilesThatAreNotUtf8) {
  const std::string agent = "[agent]\nagent_id = \"";
  for (std::string_view bad :
       {"\xFF", "\xC0\xAF", "\xED\xA0\x80", "\xE2\x82", "\xF4\x90\x80\x80", "\xEF\xBB"}) {
    // The bytes are traced through talo::quoted so that a failure shows them in printable form.
    SCOPED_TRACE(talo::quoted(bad));
    auto config = load(agent + std::string(bad) + "\"\n");
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().message(),
              "Failed to read " + talo::quoted(text(root_ / "agent.toml")));
    ASSERT_EQ(config.error().causes().size(), 1u);
    EXPECT_EQ(config.error().causes()[0], "stream did not contain valid UTF-8");
  }
  // A byte-order mark cut short at the start of the file is not skipped as a mark; it fails the
  // read like any other bad UTF-8.
  auto broken_bom = load("\xEF\xBB[agent]\nagent_id = \"a\"\n");
  ASSERT_FALSE(broken_bom.has_value());
  EXPECT_TRUE(broken_bom.error().message().starts_with("Failed to read "));
}

// Nothing is written, so the file does not exist. The error carries the system's code both as
// os_code and as the " (os error N)" end of the cause.
TEST_F(ConfigFiles, MissingFileFailsWithTheSystemError) {
  const fs::path path = root_ / "agent.toml";
  auto config = load_config(path);
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().message(), "Failed to read " + talo::quoted(text(path)));
  ASSERT_EQ(config.error().causes().size(), 1u);
  EXPECT_EQ(config.error().os_code(), 2u);
  EXPECT_TRUE(config.error().causes()[0].ends_with(" (os error 2)")) << config.error().causes()[0];
}

// A directory sits where the file should be. Reading it fails with some system code; the value is
// not pinned, so only its presence is checked.
TEST_F(ConfigFiles, DirectoryNamedLikeTheFileFailsToRead) {
  const fs::path path = root_ / "config" / "agent.toml";
  fs::create_directories(path);
  auto config = load_config(path);
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().message(), "Failed to read " + talo::quoted(text(path)));
  ASSERT_EQ(config.error().causes().size(), 1u);
  EXPECT_TRUE(config.error().os_code().has_value()) << config.error().causes()[0];
}

// talo::quoted escapes the double quotes in the name and also the path separator when it is a
// backslash.
TEST(Config, QuotesThePathInTheContext) {
  auto config = load_config(fs::path("no-such-dir") / "odd \"name\".toml");
  ASSERT_FALSE(config.has_value());
  // The platform's separator is taken from how fs::path joins "a" and "b". On Windows it is a
  // backslash and is shown doubled, so the expected text holds on both platforms.
  const std::string sep = text(fs::path("a") / "b").substr(1, 1);
  const std::string shown_sep = sep == "\\" ? "\\\\" : sep;
  EXPECT_EQ(config.error().message(),
            "Failed to read \"no-such-dir" + shown_sep + "odd \\\"name\\\".toml\"");
}

// --- Paths derived from the executable's location -----------------------------------------

bool windows_paths() { return fs::path("C:\\a").has_root_name(); }

// The install directory is the parent of the executable's directory only when that directory is
// named exactly "bin", matched case-sensitively. Otherwise it is the executable's directory
// itself.
TEST_F(ConfigFiles, InstallDirectoryFromTheExecutableLocation) {
  struct Case {
    std::optional<fs::path> exe;
    fs::path exe_dir;
    fs::path install_dir;
  };
  const fs::path r = root_;
  // For example, r/bin/x.exe gives r, but r/Bin/x.exe and r/robin/x.exe keep their own directory.
  // r/bin/bin/x.exe drops just one "bin". A relative "bin/x.exe" gives "." as its install
  // directory. No executable, or one with no directory part, gives ".".
  const Case cases[] = {
      {std::nullopt, ".", "."},
      {r / "bin" / "talo-updater.exe", r / "bin", r},
      {r / "Bin" / "talo-updater.exe", r / "Bin", r / "Bin"},
      {r / "BIN" / "talo-updater.exe", r / "BIN", r / "BIN"},
      {r / "robin" / "talo-updater.exe", r / "robin", r / "robin"},
      {r / "bin.old" / "talo-updater.exe", r / "bin.old", r / "bin.old"},
      {r / "bin" / "bin" / "talo-updater.exe", r / "bin" / "bin", r / "bin"},
      {r / "talo-updater.exe", r, r},
      {fs::path("talo-updater.exe"), ".", "."},
      {fs::path("bin") / "talo-updater.exe", "bin", "."},
      {fs::path(""), ".", "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe ? text(*c.exe) : "<none>");
    // Both functions are checked on the same input, so a case also shows how the install directory
    // follows from the executable's directory.
    EXPECT_EQ(text(executable_dir(c.exe)), text(c.exe_dir));
    EXPECT_EQ(text(resolve_install_dir(c.exe)), text(c.install_dir));
  }
}

TEST(Config, InstallDirectoryFromWindowsPaths) {
  // These cases need drive letters to parse as root names, so they run only where fs::path parses
  // "C:\a" that way.
  if (!windows_paths()) GTEST_SKIP() << "Windows path rules only";
  struct Case {
    const char* exe;
    const char* install_dir;
  };
  const Case cases[] = {
      {"C:\\Talo\\bin\\talo-updater.exe", "C:\\Talo"},
      {"C:\\Talo\\Bin\\talo-updater.exe", "C:\\Talo\\Bin"},
      {"C:\\Talo\\talo-updater.exe", "C:\\Talo"},
      {"C:\\bin\\talo-updater.exe", "C:\\"},
      {"C:\\talo-updater.exe", "C:\\"},
      {"D:\\Program Files\\Talo\\bin\\talo-updater.exe", "D:\\Program Files\\Talo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe);
    // A "bin" directory at the top of a drive gives the drive root; "Bin" stays, since the match
    // is case-sensitive here too.
    EXPECT_EQ(text(resolve_install_dir(fs::path(c.exe))), c.install_dir);
  }
  // Neither candidate exists, so the result is the file beside the executable, "<executable
  // dir>/config/agent.toml".
  EXPECT_EQ(text(default_config_path(fs::path("C:\\Talo\\no-such\\bin\\talo-updater.exe"))),
            "C:\\Talo\\no-such\\bin\\config\\agent.toml");
}

TEST(Config, InstallDirectoryFromPosixPaths) {
  // Runs only where "C:\a" has no root name, which is how POSIX paths parse.
  if (windows_paths()) GTEST_SKIP() << "POSIX path rules only";
  EXPECT_EQ(text(resolve_install_dir(fs::path("/opt/talo/bin/talo-updater"))), "/opt/talo");
  EXPECT_EQ(text(resolve_install_dir(fs::path("/bin/talo-updater"))), "/");
  EXPECT_EQ(text(resolve_install_dir(fs::path("/talo-updater"))), "/");
  // "/" gives "." as its executable directory, the same as a path with no directory part.
  EXPECT_EQ(text(executable_dir(fs::path("/"))), ".");
}

// Candidates: first, config/agent.toml in the executable's directory; second, config/agent.toml in
// the install directory. The first is chosen when it exists, otherwise the second when it exists,
// otherwise the first again.
TEST_F(ConfigFiles, ConfigPathPrefersTheExecutableDirectory) {
  const fs::path exe = root_ / "bin" / "talo-updater.exe";
  const fs::path first = root_ / "bin" / "config" / "agent.toml";
  const fs::path second = root_ / "config" / "agent.toml";

  // Neither present: the first candidate, which then fails to read.
  EXPECT_EQ(text(default_config_path(exe)), text(first));
  // The path is chosen even though no file exists, so the read error names the first candidate.
  auto missing = load_config(default_config_path(exe));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Failed to read " + talo::quoted(text(first)));

  // Only the second candidate exists now, so it is chosen and its agent_id is read.
  write(second, "[agent]\nagent_id = \"parent\"\n");
  EXPECT_EQ(text(default_config_path(exe)), text(second));
  auto from_parent = load_config(default_config_path(exe));
  ASSERT_TRUE(from_parent.has_value());
  EXPECT_EQ(from_parent->agent.agent_id, "parent");

  // Once the first candidate exists too, it is chosen over the second.
  write(first, "[agent]\nagent_id = \"beside\"\n");
  EXPECT_EQ(text(default_config_path(exe)), text(first));
  auto beside = load_config(default_config_path(exe));
  ASSERT_TRUE(beside.has_value());
  EXPECT_EQ(beside->agent.agent_id, "beside");
}

// The presence test does not check the file type. A directory at the first candidate counts as
// present, so the real file at the second is passed over and the load fails to read.
TEST_F(ConfigFiles, DirectoryAtTheFirstCandidateCountsAsPresent) {
  const fs::path exe = root_ / "bin" / "talo-updater.exe";
  const fs::path first = root_ / "bin" / "config" / "agent.toml";
  fs::create_directories(first);
  write(root_ / "config" / "agent.toml", "[agent]\nagent_id = \"parent\"\n");
  EXPECT_EQ(text(default_config_path(exe)), text(first));
  auto config = load_config(default_config_path(exe));
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().message(), "Failed to read " + talo::quoted(text(first)));
}

// Presence follows symbolic links. A dangling link at the first candidate counts as absent, so the
// second is chosen until the link's target is written.
TEST_F(ConfigFiles, LinksAtTheFirstCandidateAreFollowed) {
  const fs::path exe = root_ / "bin" / "talo-updater.exe";
  const fs::path first = root_ / "bin" / "config" / "agent.toml";
  const fs::path second = root_ / "config" / "agent.toml";
  write(second, "[agent]\nagent_id = \"parent\"\n");
  fs::create_directories(first.parent_path());
  std::error_code ec;
  fs::create_symlink(root_ / "nowhere.toml", first, ec);
  // The test is skipped where links cannot be created, for example without the needed rights.
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  EXPECT_EQ(text(default_config_path(exe)), text(second));
  write(root_ / "nowhere.toml", "[agent]\nagent_id = \"linked\"\n");
  EXPECT_EQ(text(default_config_path(exe)), text(first));
}

// Directory names that are not Unicode (an unpaired surrogate on Windows) are kept unit for
// unit; nothing throws, and the read error shows the name with an escape.
TEST_F(ConfigFiles, PathsThatAreNotUnicodeNeverFail) {
  // talo_test::native turns these names into native paths holding talo_test::kUnpaired.
  // Comparisons below go through native() so that no text conversion is involved.
  const fs::path odd = root_ / talo_test::native(fmt::format("T{}lo", talo_test::kUnpaired));
  const fs::path odd_bin = root_ / talo_test::native(talo_test::kUnpaired);
  struct Case {
    fs::path exe;
    fs::path install_dir;
  } cases[] = {
      {odd / "bin" / "talo-updater.exe", odd},
      {odd / "talo-updater.exe", odd},
      {odd_bin / "talo-updater.exe", odd_bin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(talo::quoted_path(c.exe));
    // The native strings are compared directly, unit for unit, because converting them to UTF-8
    // could not show them faithfully.
    EXPECT_TRUE(resolve_install_dir(c.exe).native() == c.install_dir.native());
  }

  const fs::path exe = odd / "bin" / "talo-updater.exe";
  const fs::path first = odd / "bin" / "config" / "agent.toml";
  EXPECT_TRUE(default_config_path(exe).native() == first.native());
  auto missing = load_config(default_config_path(exe));
  ASSERT_FALSE(missing.has_value());
  // talo::quoted_path shows the unconvertible unit as an escape, checked against kUnpairedQuoted
  // below, instead of failing.
  EXPECT_EQ(missing.error().message(), "Failed to read " + talo::quoted_path(first));
  EXPECT_NE(missing.error().message().find(fmt::format("T{}lo", talo_test::kUnpairedQuoted)),
            std::string::npos)
      << missing.error().message();

  std::error_code ec;
  fs::create_directories(odd / "config", ec);
  // File systems that refuse such names skip the rest, since the file cannot be written.
  if (ec) GTEST_SKIP() << "no such directory names here: " << ec.message();
  write(odd / "config" / "agent.toml", "[agent]\nagent_id = \"odd\"\n");
  EXPECT_TRUE(default_config_path(exe).native() == (odd / "config" / "agent.toml").native());
  auto config = load_config(default_config_path(exe));
  ASSERT_TRUE(config.has_value()) << fmt::format("{:#}", config.error());
  EXPECT_EQ(config->agent.agent_id, "odd");
}

TEST_F(ConfigFiles, ConfigPathOfAnExecutableWithoutDirectory) {
  // With no executable the base directory is ".", so the config path is relative to the working
  // directory.
  EXPECT_EQ(text(default_config_path(std::nullopt)), text(fs::path(".") / "config" / "agent.toml"));
  // An executable at the top of a drive or file system has no parent to look in.
  const fs::path top = root_.root_path() / "talo-updater.exe";
  // Both candidates come out the same here: the executable's directory and the install directory
  // are both the root.
  EXPECT_EQ(text(default_config_path(top)), text(root_.root_path() / "config" / "agent.toml"));
}

TEST(Config, NoArgumentFormsUseTheRunningExecutable) {
  // This relies on current_executable_path() succeeding in the test process.
  const auto exe = talo::current_executable_path();
  ASSERT_TRUE(exe.has_value());
  // The no-argument executable_dir() equals the parent of the running executable's path.
  EXPECT_EQ(text(executable_dir()), text(exe->parent_path()));
  EXPECT_EQ(text(resolve_install_dir()), text(resolve_install_dir(exe)));
  // Each no-argument form gives the same result as passing current_executable_path() explicitly.
  EXPECT_EQ(text(default_config_path()), text(default_config_path(exe)));
}

}  // namespace
}  // namespace talo_updater
