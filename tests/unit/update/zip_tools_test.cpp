// Archives written by established tools (Info-ZIP zip, 7-Zip, Python's zipfile) from a tree
// made here, extracted and compared file by file with that tree. The tools run where a POSIX
// shell has them; elsewhere (a Windows build) the tests are skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "common/archive/zip_reader.hpp"
#include "common/files/path_text.hpp"
#include "tests/support/zip_builder.hpp"
#include "updater/src/update/updater_extract.hpp"

namespace talo_updater {
namespace {

namespace fs = std::filesystem;
using talo_test::sample_bytes;
using talo_test::write_file;

bool have_shell() {
  std::error_code ec;
  return fs::exists("/bin/sh", ec);
}

bool have_tool(const std::string& name) {
  return have_shell() && std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

std::string quote(const fs::path& p) { return "'" + talo::path_to_utf8(p) + "'"; }

// Every file (with its contents) and directory below `root`, relative with "/" separators.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = talo::path_to_utf8(fs::relative(e.path(), root));
    std::replace(rel.begin(), rel.end(), '\\', '/');
    out[rel] = e.is_directory() ? "<dir>" : talo_test::read_file(e.path());
  }
  return out;
}

class ZipTools : public ::testing::Test {
 protected:
  // A release-like tree: sizes at the 8 KiB and 128 KiB boundaries, an empty file, an empty
  // directory, deep paths, names with spaces and non-ASCII letters.
  static void SetUpTestSuite() {
    if (!have_shell()) return;
    tmp_ = new talo_test::TempDir();
    fs::path t = tree();
    fs::create_directories(t / "bin");
    fs::create_directories(t / "python" / "Lib" / "site-packages" / "pkg");
    fs::create_directories(t / "scripts" / "empty dir");
    write_file(t / "bin" / "talo-agent.exe", sample_bytes(300000, 1));
    write_file(t / "bin" / "talo-tray.exe", sample_bytes(8192 * 3, 2));
    write_file(t / "bin" / "runtime.dll", sample_bytes(131072 * 2, 3));
    write_file(t / "bin" / "random.bin", std::string(sample_bytes(50000, 4)).append(100, '\0'));
    write_file(t / "python" / "Lib" / "site-packages" / "pkg" / "__init__.py", "");
    for (int i = 0; i < 20; ++i) {
      write_file(
          t / "python" / "Lib" / "site-packages" / "pkg" / ("mod_" + std::to_string(i) + ".py"),
          "def f():\n    return " + std::to_string(i) + "\n" + sample_bytes(i * 700, i));
    }
    write_file(t / "scripts" / "start agent.ps1", "Start-Service TaloAgent\r\n");
    write_file(t / talo::path_from_utf8(non_ascii_name), "utf-8 name\n");
  }
  static void TearDownTestSuite() {
    delete tmp_;
    tmp_ = nullptr;
  }
  static fs::path tree() { return tmp_->path() / "tree"; }

  // Runs `before archive after` in the tree, where `archive` is a new archive's path, then
  // extracts that archive and compares it with the tree.
  // `cp437_names`: the tool writes names as raw bytes without flag bit 11, so a non-ASCII name
  // comes out decoded from code page 437.
  void round_trip(const std::string& tool, const std::string& before,
                  const std::string& after = " bin python scripts", bool cp437_names = false) {
    if (!have_tool(tool)) GTEST_SKIP() << tool << " is not installed";
    talo_test::TempDir work;
    fs::path archive = work.path() / "release.zip";
    std::string line =
        "cd " + quote(tree()) + " && " + before + " " + quote(archive) + after + " >/dev/null";
    ASSERT_EQ(std::system(line.c_str()), 0) << line;
    fs::path dest = work.path() / "extracted";
    fs::create_directories(dest);
    talo::Result<> r = extract_zip(archive, dest);
    ASSERT_TRUE(r) << line << ": " << fmt::format("{:#}", r.error());
    std::map<std::string, std::string> want = snapshot(tree()), got = snapshot(dest);
    if (cp437_names) {
      auto node = want.extract(std::string(non_ascii_name));
      node.key() = "scripts/" + talo::decode_zip_name(non_ascii_name.substr(8), false);
      want.insert(std::move(node));
    }
    EXPECT_EQ(got.size(), want.size()) << line;
    for (const auto& [rel, data] : want) {
      auto it = got.find(rel);
      ASSERT_NE(it, got.end()) << line << ": " << rel;
      EXPECT_TRUE(it->second == data) << line << ": " << rel;
    }
  }

  static talo_test::TempDir* tmp_;
  static constexpr std::string_view non_ascii_name = "scripts/K\xc3\xa4ytt\xc3\xb6.txt";
};

talo_test::TempDir* ZipTools::tmp_ = nullptr;

// Debian's Info-ZIP never sets flag bit 11.
const std::string files = " bin python scripts";
TEST_F(ZipTools, InfoZipDeflate) { round_trip("zip", "zip -q -r -X -9", files, true); }
TEST_F(ZipTools, InfoZipStored) { round_trip("zip", "zip -q -r -0", files, true); }
TEST_F(ZipTools, InfoZipForcedZip64) { round_trip("zip", "zip -q -r -fz", files, true); }

class SevenZip : public ZipTools, public ::testing::WithParamInterface<const char*> {};

TEST_P(SevenZip, RoundTrip) {
  round_trip("7z", std::string("7z a -tzip -bd -bso0 -mmt1 -mm=") + GetParam());
}

INSTANTIATE_TEST_SUITE_P(Methods, SevenZip,
                         ::testing::Values("Deflate", "Deflate64", "BZip2", "LZMA", "XZ", "Copy"),
                         [](const auto& info) { return std::string(info.param); });

// Python's zipfile, to a seekable file and (with data descriptors) to a pipe-like stream.
class PythonZipfile : public ZipTools,
                      public ::testing::WithParamInterface<std::pair<const char*, bool>> {};

TEST_P(PythonZipfile, RoundTrip) {
  const auto [method, streamed] = GetParam();
  const std::string script = std::string(
                                 "import os, sys, zipfile\n"
                                 "out = open(sys.argv[1], 'wb')\n"
                                 "class Pipe:\n"
                                 "    def __init__(s, f): s.f = f\n"
                                 "    def write(s, b): return s.f.write(b)\n"
                                 "    def flush(s): s.f.flush()\n") +
                             "z = zipfile.ZipFile(" + (streamed ? "Pipe(out)" : "out") +
                             ", 'w', zipfile." + method +
                             ")\n"
                             "for root, dirs, files in os.walk('.'):\n"
                             "    for d in sorted(dirs): z.write(os.path.join(root, d))\n"
                             "    for f in sorted(files): z.write(os.path.join(root, f))\n"
                             "z.close()\n";
  talo_test::TempDir work;
  write_file(work.path() / "make.py", script);
  round_trip("python3", "python3 " + quote(work.path() / "make.py"), "");
}

INSTANTIATE_TEST_SUITE_P(
    Methods, PythonZipfile,
    ::testing::Values(std::pair{"ZIP_STORED", false}, std::pair{"ZIP_DEFLATED", false},
                      std::pair{"ZIP_BZIP2", false}, std::pair{"ZIP_LZMA", false},
                      std::pair{"ZIP_DEFLATED", true}, std::pair{"ZIP_LZMA", true}),
    [](const auto& info) {
      return std::string(info.param.first) + (info.param.second ? "_streamed" : "");
    });

}  // namespace
}  // namespace talo_updater
