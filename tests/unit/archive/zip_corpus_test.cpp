// The third-party archives of the shared ZIP corpus, each with the outcome our rules give it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/archive/zip_reader.hpp"
#include "common/files/path_text.hpp"
#include "common/files/read_only_file.hpp"
#include "tests/support/corpus.hpp"
#include "tests/support/zip_builder.hpp"
#include "updater/src/update/updater_extract.hpp"

namespace talo {
namespace {

namespace fs = std::filesystem;

// What reading an archive with the reader gave.
struct Observed {
  std::optional<Error> open_error;
  std::vector<std::string> names;
  std::map<std::string, std::string> entry_errors;  // name -> error of opening or reading
  std::vector<std::string> unsafe_names;

  bool all_read() const { return !open_error && entry_errors.empty(); }
  bool entry_error_contains(std::string_view text) const {
    return std::any_of(entry_errors.begin(), entry_errors.end(),
                       [&](const auto& e) { return e.second.find(text) != std::string::npos; });
  }
  // Builds the text that SCOPED_TRACE shows on failure. If the open failed, only that error is
  // shown. Otherwise it gives the entry count, each failing name with its message, and each unsafe
  // name. Names are quoted and escaped by fmt's "{:?}", so with two entries and one failure it
  // reads like: 2 entries; "a.txt": message.
  std::string describe() const {
    if (open_error) return "open failed: " + open_error->message();
    std::string out = fmt::format("{} entries", names.size());
    for (const auto& [name, error] : entry_errors) out += fmt::format("; {:?}: {}", name, error);
    for (const auto& name : unsafe_names) out += fmt::format("; unsafe {:?}", name);
    return out;
  }
};

// Reads an archive the way a consumer would. It opens the file, then the archive over it, then
// walks every entry in directory order and reads each one to its end. A failure to open the file
// or the archive stops everything and is the only thing recorded. A failure in an entry is
// recorded under that entry's name, and the walk moves on to the next entry.
Observed observe(const fs::path& path) {
  Observed o;
  Result<ReadOnlyFile> file = ReadOnlyFile::open(path);
  if (!file) {
    o.open_error = file.error();
    return o;
  }
  // ZipArchive takes ownership of the opened file through the unique_ptr, so the file stays open
  // for as long as `zip` lives.
  Result<ZipArchive> zip = ZipArchive::open(std::make_unique<ReadOnlyFile>(std::move(*file)));
  if (!zip) {
    o.open_error = zip.error();
    return o;
  }
  // One buffer is reused for every read of every entry. Its size only changes how many chunks an
  // entry takes, not the outcome.
  std::vector<std::uint8_t> buf(8192);
  for (std::size_t i = 0; i < zip->size(); ++i) {
    const ZipEntry& e = zip->entry(i);
    o.names.push_back(e.name);
    // The safety check is separate from reading. An entry with an unsafe name is still opened and
    // read, so it can show up in both `unsafe_names` and `entry_errors`.
    if (!e.safe_relative_path()) o.unsafe_names.push_back(e.name);
    Result<ZipEntryReader> reader = zip->open_entry(i);
    // If an entry cannot be opened, its message is stored and the next entry is tried. Because the
    // map is keyed by name, a later entry with the same name overwrites the earlier message.
    if (!reader) {
      o.entry_errors[e.name] = reader.error().message();
      continue;
    }
    // Reads until a read returns zero bytes (the end of the entry) or an error. An error ends only
    // this entry, keeping the first error message for it.
    for (;;) {
      Result<std::size_t> n = reader->read(buf);
      if (!n) {
        o.entry_errors[e.name] = n.error().message();
        break;
      }
      if (*n == 0) break;
    }
  }
  return o;
}

// One manifest row, keeping the archive path plus the expectation tag and note columns.
struct Row {
  std::string path, expect, note;
};

// Parses MANIFEST.tsv as tab-separated text. It skips the header line and splits each line on
// every tab. It keeps columns 0, 4 and 5 as path, expect and note. For example
// "a.zip\tx\ty\tz\tok\tnote" gives {a.zip, ok, note}. Lines with fewer than six fields are dropped
// without notice.
std::vector<Row> manifest(const fs::path& dir) {
  std::vector<Row> rows;
  std::istringstream in(talo_test::read_file(dir / "MANIFEST.tsv"));
  std::string line;
  std::getline(in, line);  // column names
  while (std::getline(in, line)) {
    std::vector<std::string> cols;
    std::size_t start = 0, tab;
    while ((tab = line.find('\t', start)) != std::string::npos) {
      cols.push_back(line.substr(start, tab - start));
      start = tab + 1;
    }
    // The text after the last tab is the final field, so a trailing tab yields an empty last
    // column. A line with no tab yields a single column, which the size check then drops.
    cols.push_back(line.substr(start));
    if (cols.size() >= 6) rows.push_back({cols[0], cols[4], cols[5]});
  }
  return rows;
}

// Our outcome for the archives whose row leaves the rule to us ("policy"), or whose expected
// outcome our rules do not give. Each says what the reader does and why.
enum class Outcome {
  read_all,          // opens; every entry reads
  read_all_unsafe,   // opens; every entry reads; some name is not a safe path
  empty,             // opens with no entries
  // For this outcome `detail` must equal the first entry's whole error message, not just a part of
  // it.
  first_entry_fails  // opens; the first entry fails (detail: its error), the others read
};
// An outcome chosen for one archive path. The meaning of `detail` depends on the outcome. For the
// read_all kinds it is a name that must be among the entries. For first_entry_fails it is the
// expected error message. An empty string skips the name check. `reason` appears only in the
// failure trace.
struct Decision {
  const char* path;
  Outcome outcome;
  const char* detail;
  const char* reason;
};
// Looked up by exact path match. A path listed here is checked only against its decision, and its
// manifest expectation column is ignored.
const Decision decisions[] = {
    {"commons-compress/COMPRESS-208.zip", Outcome::read_all, "",
     "the spanning marker before the first local header is data before the archive"},
    {"commons-compress/COMPRESS-214_unix_symlinks.zip", Outcome::read_all, "",
     "symbolic links are entries whose data is the target text"},
    {"commons-compress/COMPRESS-227.zip", Outcome::read_all, "test1.txt",
     "the duplicate names collapse to one entry"},
    {"commons-compress/COMPRESS-621.zip", Outcome::read_all, "", "data before the archive"},
    {"commons-compress/archive_with_trailer.zip", Outcome::read_all, "",
     "data after the end record is allowed"},
    {"commons-compress/bla-stored-dd-nosig.zip", Outcome::first_entry_fails,
     "invalid Zip archive: Invalid local file header",
     "the stale directory offset reads as data before the archive, which misplaces the first "
     "local header"},
    {"commons-compress/bla-stored-dd.zip", Outcome::first_entry_fails,
     "invalid Zip archive: Invalid local file header", "as bla-stored-dd-nosig.zip"},
    {"commons-compress/test-winzip.zip", Outcome::read_all, "\xc3\xa4/\xc3\xbc.txt",
     "names without flag bit 11 are code page 437; the Unicode Path extra field is not used"},
    {"commons-compress/utf8-winzip-test.zip", Outcome::read_all, "\xc3\x87_for_Dollar.txt",
     "code page 437 names; the Unicode Path extra field is not used"},
    {"go-archive-zip/dupdir.zip", Outcome::read_all, "",
     "the reader lists a/b and a/b/; extraction then fails on the file in the way"},
    {"go-archive-zip/symlink.zip", Outcome::read_all, "", "the link is written as a file"},
    {"go-archive-zip/test-badbase.zip", Outcome::read_all, "",
     "the directory is found at its stated offset"},
    {"go-archive-zip/test-baddirsz.zip", Outcome::read_all, "",
     "the directory is read entry by entry up to the end record, not by its stated size"},
    {"go-archive-zip/test-prefix.zip", Outcome::read_all, "", "data before the archive"},
    {"go-archive-zip/test-trailing-junk.zip", Outcome::read_all, "",
     "data after the end record is allowed"},
    {"libarchive/test_compat_zip_2.zip", Outcome::read_all, "",
     "junk between entries is never looked at"},
    {"libarchive/test_compat_zip_4.zip", Outcome::read_all, "", "data before the archive"},
    {"libarchive/test_compat_zip_5.zip", Outcome::read_all, "",
     "sizes come from the central directory, not the local headers"},
    {"libarchive/test_compat_zip_8.zip", Outcome::read_all, "arc\\test",
     "the name keeps its backslash; extraction treats it as a separator"},
    {"libarchive/test_read_format_zip_7075_utf8_paths.zip", Outcome::read_all, "",
     "names come from the central directory"},
    {"libarchive/test_read_format_zip_7z_deflate.zip", Outcome::read_all, "",
     "links are entries with their target as data"},
    {"libarchive/test_read_format_zip_7z_lzma.zip", Outcome::read_all, "",
     "links are entries with their target as data"},
    {"libarchive/test_read_format_zip_msdos.zip", Outcome::read_all, "def",
     "only a trailing separator marks a directory; extraction then fails on def/foo"},
    {"libarchive/test_read_format_zip_padded1.zip", Outcome::read_all, "",
     "data before the archive, offsets not adjusted"},
    {"libarchive/test_read_format_zip_padded3.zip", Outcome::read_all, "",
     "data before and after the archive"},
    {"libarchive/test_read_format_zip_sfx", Outcome::read_all, "", "a self-extractor stub"},
    {"libarchive/test_read_format_zip_symlink.zip", Outcome::read_all, "",
     "the link is written as a file"},
    {"libarchive/test_read_format_zip_with_invalid_traditional_eocd.zip", Outcome::read_all, "",
     "the ZIP64 end record holds the values"},
    {"yauzl/failure/invalid characters in fileName a txt.zip", Outcome::read_all, "a\\txt",
     "a backslash is a separator, not an invalid character"},
    {"yauzl/success/sloppy-filenames.zip", Outcome::read_all, "a\\txt",
     "a backslash is a separator"},
    {"yauzl/success/unicode-path-extra-field.zip", Outcome::read_all_unsafe, "",
     "the Unicode Path extra field is not used: the name holds NUL, so extraction refuses it"},
    {"zip-rs/chinese.zip", Outcome::read_all,
     "\xe2\x95\x9e\xe2\x96\x80\xe2\x95\x95\xc3\xb7\xe2\x95\x96\xe2\x94\x90\xe2\x95\x9d\xce\xa3.txt",
     "code page 437 name"},
    {"zip-rs/comment_garbage.zip", Outcome::empty, "", "data after the comment is allowed"},
    {"zip-rs/misaligned_comment.zip", Outcome::empty, "", "data after the comment is allowed"},
    {"zip-rs/symlink.zip", Outcome::read_all, "", "the link is written as a file"},
    {"zip-rs/windows-7zip.zip", Outcome::read_all,
     "\xc2\xba"
     "A\xc2\xaan.txt",
     "code page 437 name"},
    {"zip-rs/zip64_demo.zip", Outcome::read_all, "-",
     "data before the archive, found from the ZIP64 record's place"},
    // Rows whose expected outcome our rules do not give.
    {"yauzl/failure/Invalid comment length Expected 1 Found 0 Are there extra bytes at the end "
     "of the file Or is the end of central dir signature PK in the com.zip",
     Outcome::read_all, "", "one byte after the end record is allowed trailing data"},
    {"zip-rs/invalid_cde_number_of_files_allocation_smaller_offset.zip", Outcome::empty, "",
     "its end record declares no entries (zip-rs accepts an empty archive too)"},
    {"zip-rs/zip64_magic_in_filename_1.zip", Outcome::read_all_unsafe, "",
     "reads, but its names hold NUL: extraction refuses them"},
    {"zip-rs/zip64_magic_in_filename_2.zip", Outcome::read_all_unsafe, "", "as _1"},
    {"zip-rs/zip64_magic_in_filename_3.zip", Outcome::read_all_unsafe, "", "as _1"},
    {"zip-rs/zip64_magic_in_filename_4.zip", Outcome::read_all_unsafe, "", "as _1"},
    {"zip-rs/zip64_magic_in_filename_5.zip", Outcome::read_all_unsafe, "", "as _1"},
};

// The entries that must fail in the "ok-partial" archives.
const std::map<std::string, std::string> partial_failures = {
    {"libarchive/test_read_format_zip.zip", "file2"},
    {"libarchive/test_read_format_zip_size_exceeds_declared_deflate.zip", "first"},
    {"libarchive/test_read_format_zip_size_exceeds_declared_stored.zip", "first"},
    {"libarchive/test_read_format_zip_symlink_unsupported_compression.zip", "bad_symlink"},
};

// Checks one archive against its Decision. The trace carries the path, the reason and what was
// observed, so a failed expectation names the archive.
void check_decision(const Decision& d, const Observed& o) {
  SCOPED_TRACE(fmt::format("{} ({}): {}", d.path, d.reason, o.describe()));
  switch (d.outcome) {
    case Outcome::read_all:
    case Outcome::read_all_unsafe:
      EXPECT_TRUE(o.all_read());
      EXPECT_FALSE(o.names.empty());
      // read_all requires that no name is unsafe. read_all_unsafe requires at least one unsafe
      // name.
      EXPECT_EQ(o.unsafe_names.empty(), d.outcome == Outcome::read_all);
      // `*d.detail` is false for an empty string, which skips the name lookup.
      if (*d.detail) {
        EXPECT_NE(std::find(o.names.begin(), o.names.end(), d.detail), o.names.end());
      }
      break;
    case Outcome::empty:
      EXPECT_TRUE(o.all_read());
      EXPECT_TRUE(o.names.empty());
      break;
    case Outcome::first_entry_fails:
      // These are ASSERTs because `names.front()` below needs a non-empty list and no open error.
      ASSERT_FALSE(o.open_error);
      ASSERT_FALSE(o.names.empty());
      EXPECT_EQ(o.entry_errors.size(), 1u);
      // If the first entry has no error, its message is taken as "", so the comparison with
      // `detail` fails and reports what was seen.
      EXPECT_EQ(o.entry_errors.count(o.names.front()) ? o.entry_errors.at(o.names.front()) : "",
                d.detail);
      break;
  }
}

// Turns the manifest's expectation tag into checks. Each tag has its own branch, and any unknown
// tag is a failure.
void check_expectation(const Row& r, const Observed& o) {
  SCOPED_TRACE(fmt::format("{} [{}] {}: {}", r.path, r.expect, r.note, o.describe()));
  if (r.expect == "ok") {
    EXPECT_TRUE(o.all_read());
    // "ok" also needs every name to be a safe relative path, not just every entry read.
    EXPECT_TRUE(o.unsafe_names.empty());
  } else if (r.expect == "ok-partial") {
    ASSERT_FALSE(o.open_error);
    // An ok-partial row must be listed in partial_failures. The ASSERT stops the check before
    // `at()` would throw for a missing path.
    ASSERT_TRUE(partial_failures.count(r.path));
    ASSERT_EQ(o.entry_errors.size(), 1u);
    // With exactly one failing entry, the map's first element is that entry, and it must be the
    // name listed for this archive.
    EXPECT_EQ(o.entry_errors.begin()->first, partial_failures.at(r.path));
    // At least two names means at least one entry besides the failing one was read.
    EXPECT_GE(o.names.size(), 2u);
  } else if (r.expect == "refuse-encrypted") {
    // Encryption may be refused either when opening the archive or when an entry is opened or
    // read; either one passes.
    EXPECT_TRUE(o.open_error || o.entry_error_contains("Password required to decrypt file"));
  } else if (r.expect == "refuse-multidisk") {
    // The last segment is refused as multi-disk; the earlier ones hold no end record.
    ASSERT_TRUE(o.open_error);
    // Only the segment ending in ".zip" has its message checked. Other segments just need to fail
    // to open with any error.
    if (r.path.ends_with(".zip")) {
      EXPECT_EQ(o.open_error->message(),
                "unsupported Zip archive: Multi-disk archives are not supported");
    }
  } else if (r.expect == "refuse-unsafe-name") {
    EXPECT_FALSE(o.open_error);
    EXPECT_FALSE(o.unsafe_names.empty());
  } else if (r.expect == "refuse-method") {
    EXPECT_TRUE(o.entry_error_contains("Compression method not supported"));
  } else if (r.expect == "fail-corrupt") {
    // Any open error or entry error passes. Unsafe names alone do not count as corruption.
    EXPECT_FALSE(o.all_read());
  } else if (r.expect == "not-zip") {
    ASSERT_TRUE(o.open_error);
    // Only the message prefix is fixed, so any detail after it is accepted.
    EXPECT_TRUE(o.open_error->message().starts_with("invalid Zip archive: "));
  } else {
    ADD_FAILURE() << "a row without a decision";
  }
}

// Runs every non-aux manifest row through `observe`. A row is then judged by its Decision when one
// exists, or otherwise by its expectation tag.
TEST(ZipCorpus, EveryArchiveHasItsOutcome) {
  std::optional<fs::path> dir = talo_test::corpus_dir("zip", "MANIFEST.tsv");
  // When corpus_dir gives no directory, the test returns early and passes without checking
  // anything.
  if (!dir) return;
  std::size_t checked = 0;
  for (const Row& r : manifest(*dir)) {
    // Rows tagged "aux" are files that support other rows. They are neither checked nor counted.
    if (r.expect == "aux") continue;
    // Manifest paths are UTF-8 text, so they are converted to a native path before being joined to
    // the corpus directory.
    Observed o = observe(*dir / path_from_utf8(r.path));
    auto d = std::find_if(std::begin(decisions), std::end(decisions),
                          [&](const Decision& d) { return r.path == d.path; });
    if (d != std::end(decisions)) {
      check_decision(*d, o);
    } else {
      check_expectation(r, o);
    }
    ++checked;
  }
  // The total of checked rows is pinned. If the manifest gains or loses a non-aux row, this check
  // fails until the number is updated.
  EXPECT_EQ(checked, 216u);
}

// Opens selected entries and compares their full decompressed bytes with either a file stored in
// the corpus or an inline string.
TEST(ZipCorpus, EntriesHoldTheirExpectedContents) {
  std::optional<fs::path> dir = talo_test::corpus_dir("zip", "MANIFEST.tsv");
  if (!dir) return;
  struct Case {
    const char* archive;
    const char* entry;
    const char* expected_file;  // in the corpus, or nullptr
    const char* expected_text;
  } cases[] = {
      {"commons-compress/COMPRESS-380/COMPRESS-380.zip", "input2",
       "commons-compress/COMPRESS-380/COMPRESS-380-input", nullptr},
      {"commons-compress/COMPRESS-380/COMPRESS-380-dd.zip", "META-INF/MANIFEST.MF", nullptr,
       "Manifest-Version: 1.0\r\n\r\n"},
      {"commons-compress/COMPRESS-264.zip", "test.txt", nullptr, "data\n"},
      {"commons-compress/bzip2-zip.zip", "lots-of-as", nullptr,
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
      {"go-archive-zip/test.zip", "test.txt", nullptr, "This is a test text file.\n"},
      {"go-archive-zip/test.zip", "gophercolor16x16.png", "go-archive-zip/gophercolor16x16.png",
       nullptr},
      {"go-archive-zip/test-prefix.zip", "gophercolor16x16.png",
       "go-archive-zip/gophercolor16x16.png", nullptr},
      {"go-archive-zip/zip64.zip", "README", nullptr, "This small file is in ZIP64 format.\n"},
      {"go-archive-zip/go-no-datadesc-sig.zip", "bar.txt", nullptr, "bar\n"},
      {"go-archive-zip/symlink.zip", "symlink", nullptr, "../target"},
      {"zip-rs/xz.zip", "hello.txt", nullptr, "Hello world\n"},
      {"libarchive/test_read_format_zip_size_exceeds_declared_deflate.zip", "second", nullptr,
       "hello world"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.archive, c.entry));
    Result<ReadOnlyFile> file = ReadOnlyFile::open(*dir / c.archive);
    ASSERT_TRUE(file);
    Result<ZipArchive> zip = ZipArchive::open(std::make_unique<ReadOnlyFile>(std::move(*file)));
    ASSERT_TRUE(zip) << zip.error().message();
    std::optional<std::size_t> index;
    for (std::size_t i = 0; i < zip->size(); ++i) {
      // There is no break, so if several entries share the name, the last one is the one read.
      if (zip->entry(i).name == c.entry) index = i;
    }
    ASSERT_TRUE(index);
    Result<ZipEntryReader> reader = zip->open_entry(*index);
    ASSERT_TRUE(reader) << reader.error().message();
    std::string got;
    std::vector<std::uint8_t> buf(8192);
    // A read error ends the loop the same way the end of data does. It then shows up only as a
    // content mismatch.
    for (Result<std::size_t> n; (n = reader->read(buf)) && *n > 0;) {
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    // When `expected_file` is null, `expected_text` supplies the bytes, so every case sets exactly
    // one of the two.
    std::string want =
        c.expected_file ? talo_test::read_file(*dir / c.expected_file) : c.expected_text;
    // Uses a plain equality test and prints only the two sizes, so the contents themselves never
    // go into the test output.
    EXPECT_TRUE(got == want) << got.size() << " bytes, expected " << want.size();
  }
}

// Returns the regular files below `root` (relative, "/" separators), each with its contents.
std::map<std::string, std::string> files_below(const fs::path& root) {
  // Keys are relative paths under `root`. Directories, and anything else that is not a regular
  // file, are left out.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    // The path is taken relative to the root and converted to UTF-8, so its keys can be compared
    // with names that are spelled in UTF-8.
    std::string rel = path_to_utf8(fs::relative(e.path(), root));
    // Native Windows separators become "/", so keys match on every platform.
    std::replace(rel.begin(), rel.end(), '\\', '/');
    out[rel] = talo_test::read_file(e.path());
  }
  return out;
}

// Extracts each listed archive from yauzl/success with the updater and compares the written tree
// against the folder of the same name next to it.
TEST(ZipCorpus, ExtractionGivesTheExpectedTrees) {
  std::optional<fs::path> dir = talo_test::corpus_dir("zip", "MANIFEST.tsv");
  if (!dir) return;
  // Each name refers both to "<name>.zip" and to the "<name>" folder that holds its expected tree.
  const char* names[] = {"NtfsTimestamp",
                         "big-compression",
                         "big-uncompressed",
                         "cygwin-info-zip",
                         "directories",
                         "empty",
                         "everything",
                         "linux-info-zip",
                         "sloppy-filenames",
                         "streaming",
                         "unicode",
                         "unix-epoch",
                         "windows-7-zip",
                         "windows-compressed-folder",
                         "zip64"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    talo_test::TempDir tmp;
    fs::path success = *dir / "yauzl" / "success";
    // Extraction writes into a fresh temporary directory, so each case starts from an empty tree.
    Result<> r = talo_updater::extract_zip(success / (std::string(name) + ".zip"), tmp.path());
    // The "{:#}" format prints the whole error chain, as the refusal test below compares.
    ASSERT_TRUE(r) << fmt::format("{:#}", r.error());

    // The expected folder marks empty directories and spells some names in ASCII.
    std::map<std::string, std::string> want;
    std::vector<std::string> want_dirs;
    for (const auto& [file, data] : files_below(success / name)) {
      std::string rel = file;
      // Each ASCII spelling found in the relative path is replaced by the UTF-8 spelling in its
      // pair, which is how the extracted name is spelled.
      for (auto [ascii, real] : {std::pair{"Turmion Katilot", "Turmion K\xc3\xa4til\xc3\xb6t"},
                                 std::pair{"Mista veri", "Mist\xc3\xa4 veri"}}) {
        if (std::size_t at = rel.find(ascii); at != std::string::npos) {
          rel.replace(at, std::string_view(ascii).size(), real);
        }
      }
      std::size_t slash = rel.rfind('/');
      std::string base = slash == std::string::npos ? rel : rel.substr(slash + 1);
      // This marker file stands for an empty directory: its parent must exist after extraction. A
      // marker at the top level gives "", meaning the root itself.
      if (base == ".git_please_make_this_directory") {
        want_dirs.push_back(slash == std::string::npos ? "" : rel.substr(0, slash));
      } else if (base != ".dont_expect_an_empty_dir_entry_for_this_dir") {
        want[rel] = data;
      }
    }
    // The extracted tree is read back with the same rules, so both sides use "/" keys and include
    // only regular files.
    std::map<std::string, std::string> got = files_below(tmp.path());
    if (std::string_view(name) == "everything") {
      // Besides the expected tree it holds 1000 empty files a/b/000 ... a/b/999.
      for (int i = 0; i < 1000; ++i) {
        // "{:03}" pads with zeros, so the names run from a/b/000 to a/b/999.
        std::string extra = fmt::format("a/b/{:03}", i);
        EXPECT_EQ(got[extra], "") << extra;
        // The extra files are removed after their check, so the size comparison below sees only
        // the expected tree.
        got.erase(extra);
      }
    }
    // Equal sizes, together with each wanted name being present with the same data, mean the
    // extracted tree holds exactly the expected files.
    EXPECT_EQ(got.size(), want.size());
    for (const auto& [rel, data] : want) {
      EXPECT_TRUE(got.count(rel) && got[rel] == data) << rel;
    }
    // Directories are checked on disk, because files_below lists only regular files.
    for (const std::string& d : want_dirs) {
      EXPECT_TRUE(fs::is_directory(tmp.path() / path_from_utf8(d))) << d;
    }
  }
}

// Each listed archive must make extract_zip fail. The case then checks either the full error chain
// or that the error carries an operating-system code.
TEST(ZipCorpus, ExtractionRefusesWhatTheRulesRefuse) {
  std::optional<fs::path> dir = talo_test::corpus_dir("zip", "MANIFEST.tsv");
  if (!dir) return;
  struct Case {
    const char* archive;
    const char* error;  // the whole chain, or empty for a system error
  } cases[] = {
      {"yauzl/failure/absolute path C xt.zip", "Invalid ZIP entry"},
      {"yauzl/failure/absolute path atxt.zip", "Invalid ZIP entry"},
      {"yauzl/failure/invalid relative path xt.zip", "Invalid ZIP entry"},
      {"yauzl/success/unicode-path-extra-field.zip", "Invalid ZIP entry"},
      {"zip-rs/zip64_magic_in_filename_1.zip", "Invalid ZIP entry"},
      {"yauzl/success/traditional-encryption.zip",
       "unsupported Zip archive: Password required to decrypt file"},
      {"commons-compress/SHRUNK.ZIP", "unsupported Zip archive: Compression method not supported"},
      {"libarchive/test_read_format_zip.zip", "Invalid checksum"},
      {"go-archive-zip/readme.notzip",
       "Invalid ZIP: invalid Zip archive: Could not find the end of central directory record"},
      {"commons-compress/COMPRESS-477/split_zip_created_by_zip/split_zip_created_by_zip.zip",
       "Invalid ZIP: unsupported Zip archive: Multi-disk archives are not supported"},
      {"go-archive-zip/dupdir.zip", ""},
      {"libarchive/test_read_format_zip_msdos.zip", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    talo_test::TempDir tmp;
    Result<> r = talo_updater::extract_zip(*dir / c.archive, tmp.path());
    // An ASSERT, because `r.error()` below requires a failed result.
    ASSERT_FALSE(r);
    if (*c.error) {
      // The whole chain is compared as one string. A change to any wrapping prefix, such as
      // "Invalid ZIP: ", fails here.
      EXPECT_EQ(fmt::format("{:#}", r.error()), c.error);
    } else {
      // These cases fail while writing files rather than in the reader's rules, so only the
      // presence of an OS error code is checked, not its text.
      EXPECT_TRUE(r.error().os_code().has_value()) << fmt::format("{:#}", r.error());
    }
  }
}

}  // namespace
}  // namespace talo
