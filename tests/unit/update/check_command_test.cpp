// The check command's report over scripted release sources.

#include "updater/src/update/check_command.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "tests/support/capturing_sink.hpp"
#include "tests/support/fake_release_sources.hpp"
#include "tests/support/long_texts.hpp"
#include "tests/support/run_task.hpp"

namespace talo_updater {
namespace {

using talo_test::escaped_dels;
using talo_test::release_of;

// Manifest address for the cases that configure one; the report repeats it on its Manifest URL
// line.
constexpr const char* kManifestUrl = "http://127.0.0.1:8080/manifest.json";

// One scripted run: the configured manifest URL, the installed version text, what the manifest and
// the releases API return, and the exact report expected.
struct ReportCase {
  const char* name;
  std::string manifest_url;
  std::string installed;
  // An error, nullopt for a manifest without a release, or the manifest's release.
  talo::Result<std::optional<UpdateInfo>> manifest;
  talo::Result<UpdateInfo> latest;
  std::string report;
};

// The chain holds "403 Forbidden" under the given message; the reports below show only the outer
// message after "Failed to check for updates:".
talo::Error api_error(std::string message) {
  return talo::Error("403 Forbidden").context(std::move(message));
}

// Runs the check of each case over scripted sources; compares the report and the calls.
void expect_reports(std::span<const ReportCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterConfig config;
    // A fixed data_dir lets the run check that the installed version is read once, from exactly
    // that directory.
    config.agent.data_dir = "D:\\state";
    config.update.manifest_url = c.manifest_url;
    talo_test::FakeReleaseSources fake;
    fake.installed = c.installed;
    fake.manifest = c.manifest;
    fake.latest = c.latest;
    std::string out;
    const ReleaseSources sources = fake.sources();
    // run_task drives the command to its end; the writer appends each piece of output to out, so
    // the whole report is compared as one string.
    talo_test::run_task(
        run_check_command(config, sources, [&](std::string_view text) { out += text; }));
    EXPECT_EQ(out, c.report);
    EXPECT_EQ(fake.manifest_calls, 1);
    // The releases API is asked only when the manifest fails or has no release. After a manifest
    // release it is not called, which is why those cases script api_error("unused").
    EXPECT_EQ(fake.latest_calls, c.manifest && *c.manifest ? 0 : 1);
    EXPECT_EQ(fake.version_reads, std::vector<std::filesystem::path>{config.agent.data_dir});
  }
}

TEST(CheckCommand, PrintsTheReportForEachOutcome) {
  // none sends the check to the releases API (Source: github); unreachable is a manifest failure
  // after which the API answer still makes a report, and the report still shows the manifest URL.
  const talo::Result<std::optional<UpdateInfo>> none = std::nullopt;
  const talo::Result<std::optional<UpdateInfo>> unreachable =
      talo::fail(talo::Error("connection refused").context("Failed to fetch manifest"));
  // In these cases, Manifest URL appears only when one is configured and Download size only with
  // UPDATE AVAILABLE, a manifest release without a size shows 0, installed text that is not a
  // version is older than any release, a leading v makes the manifest version not newer, and a
  // pre-release of the installed version is no update.
  const ReportCase cases[] = {
      {"no manifest, newer release on the releases API", "", "0.4.22", none,
       release_of("0.4.23", 4096),
       "Current version: 0.4.22\n"
       "Latest version:  0.4.23\n"
       "Source:          github\n"
       "Status:          UPDATE AVAILABLE\n"
       "Download size:   4096 bytes\n"},
      {"manifest unreachable: github, with the manifest's URL", kManifestUrl, "0.4.22", unreachable,
       release_of("0.4.22", 4096),
       "Current version: 0.4.22\n"
       "Latest version:  0.4.22\n"
       "Source:          github\n"
       "Manifest URL:    http://127.0.0.1:8080/manifest.json\n"
       "Status:          Up to date\n"},
      {"manifest release without a size", kManifestUrl, "0.4.22",
       std::optional(release_of("0.4.23")), talo::fail(api_error("unused")),
       "Current version: 0.4.22\n"
       "Latest version:  0.4.23\n"
       "Source:          manifest\n"
       "Manifest URL:    http://127.0.0.1:8080/manifest.json\n"
       "Status:          UPDATE AVAILABLE\n"
       "Download size:   0 bytes\n"},
      {"both sources fail", kManifestUrl, "0.4.22", unreachable,
       talo::fail(api_error("GitHub API returned error status")),
       "Failed to check for updates: GitHub API returned error status\n"},
      {"no manifest, no qualifying asset", "", "0.4.22", none,
       talo::fail(talo::Error("No windows ZIP asset found")),
       "Failed to check for updates: No windows ZIP asset found\n"},
      {"installed newer than the latest", "", "0.5.0", none, release_of("0.4.23", 1),
       "Current version: 0.5.0\n"
       "Latest version:  0.4.23\n"
       "Source:          github\n"
       "Status:          Up to date\n"},
      {"installed text that is not a version", "", "hand edited", none, release_of("0.0.1", 9),
       "Current version: hand edited\n"
       "Latest version:  0.0.1\n"
       "Source:          github\n"
       "Status:          UPDATE AVAILABLE\n"
       "Download size:   9 bytes\n"},
      {"manifest version with a v", kManifestUrl, "0.4.22", std::optional(release_of("v0.4.23", 9)),
       talo::fail(api_error("unused")),
       "Current version: 0.4.22\n"
       "Latest version:  v0.4.23\n"
       "Source:          manifest\n"
       "Manifest URL:    http://127.0.0.1:8080/manifest.json\n"
       "Status:          Up to date\n"},
      {"pre-release of the installed version", "", "1.0.0", none, release_of("1.0.0-rc.1", 9),
       "Current version: 1.0.0\n"
       "Latest version:  1.0.0-rc.1\n"
       "Source:          github\n"
       "Status:          Up to date\n"},
      {"pre-release of a newer minor", "", "1.0.0", none, release_of("1.1.0-rc.1", 9),
       "Current version: 1.0.0\n"
       "Latest version:  1.1.0-rc.1\n"
       "Source:          github\n"
       "Status:          UPDATE AVAILABLE\n"
       "Download size:   9 bytes\n"},
  };
  talo_test::CapturingSink sink;
  // The sink captures everything logged during the runs, so the check after removing it can show
  // that the command writes only through its writer.
  ASSERT_TRUE(talo::log::install_sink(&sink));
  expect_reports(cases);
  talo::log::remove_sink(&sink);
  EXPECT_TRUE(sink.events().empty()) << "the check command logs nothing";
}

// A version, a URL or an error text that holds control characters cannot add lines to the
// report or drive the terminal: each value keeps its line, controls escaped, other characters
// (non-ASCII included) as they are.
TEST(CheckCommand, EscapesControlCharactersOfTheValues) {
  const ReportCase cases[] = {
      {"a forged status line after the version", kManifestUrl, "0.4.22",
       std::optional(release_of("9.9.9\r\nStatus:          Up to date", 7)),
       talo::fail(api_error("unused")),
       "Current version: 0.4.22\n"
       "Latest version:  9.9.9\\r\\nStatus:          Up to date\n"
       "Source:          manifest\n"
       "Manifest URL:    http://127.0.0.1:8080/manifest.json\n"
       "Status:          Up to date\n"},
      {"terminal sequences, BEL, NUL and C1 in a release tag and the installed text", kManifestUrl,
       std::string("0.4.22\0\x07", 8), talo::fail(talo::Error("unreachable")),
       release_of("1.0.0\x1b[2J\x1b]0;title\x07\xc2\x9b"
                  "0m caf\xc3\xa9",
                  3),
       std::string("Current version: 0.4.22\\0\\u{7}\n"
                   "Latest version:  1.0.0\\u{1b}[2J\\u{1b}]0;title\\u{7}\\u{9b}0m caf\xc3\xa9\n"
                   "Source:          github\n"
                   "Manifest URL:    http://127.0.0.1:8080/manifest.json\n"
                   "Status:          Up to date\n")},
      {"an error body with line breaks and a hyperlink", kManifestUrl, "0.4.22",
       talo::fail(talo::Error("unreachable")),
       talo::fail(api_error("GitHub API returned 403 Forbidden: {\n\"m\": "
                            "\"\x1b]8;;http://x\x1b\\here\x1b]8;;\x1b\\ \xe4\xb8\x96\"}\r\n"
                            "Status:          UPDATE AVAILABLE")),
       "Failed to check for updates: GitHub API returned 403 Forbidden: {\\n\"m\": "
       "\"\\u{1b}]8;;http://x\\u{1b}\\here\\u{1b}]8;;\\u{1b}\\ \xe4\xb8\x96\"}\\r\\n"
       "Status:          UPDATE AVAILABLE\n"},
  };
  expect_reports(cases);
}

// No report grows with an answer: versions are shown in 256 bytes and every other value in
// 16 KiB, cut before their controls are escaped and marked with their whole length; a
// version of exactly 256 bytes is shown whole. The version is compared whole all the same.
TEST(CheckCommand, CutsLongValuesBeforeEscaping) {
  // 16 * 1024 * 1024 - 1024 = 16776192 DEL bytes, the length the cut mark reports. Each DEL
  // escapes to several characters, so exactly 256 escaped DELs show that the cut came first.
  const std::string dels(16 * 1024 * 1024 - 1024, '\x7f');
  // 17 bytes of prefix plus 20000 make the 20017 in the URL's cut mark.
  const std::string long_url = "http://127.0.0.1/" + std::string(20000, 'u');
  // 6 + 300 = 306 bytes, as its cut mark says, yet it still counts as newer than the installed
  // text.
  const std::string newer = "9.9.9-" + std::string(300, 'a');
  // 6 + 250 = 256 bytes, exactly the bound, so it is shown with no cut mark.
  const std::string exact = "1.0.0-" + std::string(250, 'b');
  const ReportCase cases[] = {
      {"a manifest version of 16 MiB of DEL", kManifestUrl, "0.4.22",
       std::optional(release_of(dels, 7)), talo::fail(api_error("unused")),
       "Current version: 0.4.22\n"
       "Latest version:  " +
           escaped_dels(256) +
           "\u2026 (cut: 16776192 bytes in all)\n"
           "Source:          manifest\n"
           "Manifest URL:    http://127.0.0.1:8080/manifest.json\n"
           "Status:          Up to date\n"},
      {"a long installed text and a long newer version, a URL over 16 KiB", long_url,
       std::string(1000, 'i'), std::optional(release_of(newer, 7)), talo::fail(api_error("unused")),
       "Current version: " + std::string(256, 'i') +
           "\u2026 (cut: 1000 bytes in all)\n"
           "Latest version:  " +
           newer.substr(0, 256) +
           "\u2026 (cut: 306 bytes in all)\n"
           "Source:          manifest\n"
           "Manifest URL:    " +
           long_url.substr(0, 16 * 1024) +
           "\u2026 (cut: 20017 bytes in all)\n"
           "Status:          UPDATE AVAILABLE\n"
           "Download size:   7 bytes\n"},
      {"a version of exactly 256 bytes", "", "0.4.22", std::nullopt, release_of(exact, 1),
       "Current version: 0.4.22\n"
       "Latest version:  " +
           exact +
           "\n"
           "Source:          github\n"
           "Status:          UPDATE AVAILABLE\n"
           "Download size:   1 bytes\n"},
      {"an error that quotes 16 MiB of an answer", kManifestUrl, "0.4.22",
       talo::fail(talo::Error("unreachable")),
       talo::fail(
           talo::Error("error decoding response body: invalid type: string \"" + dels + "\"")),
       "Failed to check for updates: error decoding response body: invalid type: string \"" +
           escaped_dels(16 * 1024 - 52) + "\u2026 (cut: 16776245 bytes in all)\n"},
  };
  // In the last case the message is a 52-byte prefix, 16776192 DEL bytes and a closing quote,
  // 16776245 bytes in all. The 16 KiB bound keeps the prefix and 16384 - 52 DELs, which are then
  // escaped.
  expect_reports(cases);
}

}  // namespace
}  // namespace talo_updater
