/*
 * Checks the SHA-256 helpers against known digests: one-shot sha256 over a string, the incremental
 * Sha256 object fed in pieces, lowercase hex output, hashing files with sha256_file, and comparing
 * a file with an expected text through check_sha256_file. Every digest goes through hex_of, so a
 * failed Result shows its error chain in the assertion message instead of stopping the comparison.
 * The incremental object is made with Sha256::create, fed with update and ended with finish. The
 * tests pin that a second finish, an update after finish and any use of a moved-from object fail
 * rather than crash. File inputs are written into a TempDir.
 */
#include "common/sha256.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace talo {
namespace {

// Turns a digest Result into text so EXPECT_EQ can compare success and failure alike; a failure
// becomes "error: " plus its formatted chain, which cannot equal a 64-digit hex expectation.
std::string hex_of(const Result<Sha256Digest>& digest) {
  if (!digest) return "error: " + format_chain(digest.error());
  return to_hex(*digest);
}

// One named case: the input bytes and the expected digest in lowercase hex, with name used only to
// label failures.
struct Vector {
  std::string name;
  std::string input;
  std::string digest;
};

// The test vectors of FIPS 180-2 and the empty input.
std::vector<Vector> standard_vectors() {
  return {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"896 bits",
       "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr"
       "lmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {"a million a", std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
}

// Hashes each vector in one call, as the reference for the piecewise and file tests below.
TEST(Sha256, DigestsTheStandardVectorsInOnePiece) {
  for (const auto& v : standard_vectors()) {
    EXPECT_EQ(hex_of(sha256(v.input)), v.digest) << v.name;
  }
}

// Pieces of uneven sizes, empty ones among them, must give the same digest as one piece: the
// sizes cross the 64-byte block boundary at every offset.
TEST(Sha256, DigestsTheStandardVectorsInUnevenPieces) {
  // Sizes are used in turn: the zeros check that empty updates change nothing, 63, 64, 65 and 127
  // sit around the 64-byte block, and 55, 56 and 57 sit where the padding (one marker byte plus an
  // 8-byte length) stops fitting in the last block.
  const std::size_t sizes[] = {0, 1, 63, 64, 65, 0, 127, 3, 1000, 4095, 4097, 55, 56, 57};
  for (const auto& v : standard_vectors()) {
    auto digest = Sha256::create();
    ASSERT_TRUE(digest.has_value()) << format_chain(digest.error());
    std::string_view rest = v.input;
    // i picks sizes cyclically and min trims a piece to what is left; for "abc" the pieces are 0,
    // 1, then min(2, 63) = 2 bytes. For the empty vector the loop never runs and finish sees no
    // update at all.
    for (std::size_t i = 0; !rest.empty(); ++i) {
      std::size_t n = std::min(rest.size(), sizes[i % std::size(sizes)]);
      digest->update(rest.substr(0, n));
      rest.remove_prefix(n);
    }
    EXPECT_EQ(hex_of(digest->finish()), v.digest) << v.name;
  }
}

TEST(Sha256, FinishEndsTheDigest) {
  auto digest = Sha256::create();
  ASSERT_TRUE(digest.has_value());
  digest->update(std::string_view("abc"));
  EXPECT_EQ(hex_of(digest->finish()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A second finish fails instead of returning the same digest again, and more data does not
  // restart the digest.
  EXPECT_FALSE(digest->finish().has_value());
  digest->update(std::string_view("more"));
  EXPECT_FALSE(digest->finish().has_value());

  // A moved-from digest fails instead of crashing; the moved-to one goes on.
  auto first = Sha256::create();
  ASSERT_TRUE(first.has_value());
  first->update(std::string_view("ab"));
  // Moving after a partial update carries "ab" into second, which then completes the digest of
  // "abc".
  Sha256 second = std::move(*first);
  second.update(std::string_view("c"));
  // Updating the moved-from object must be harmless; its finish still fails.
  first->update(std::string_view("x"));
  EXPECT_FALSE(first->finish().has_value());
  EXPECT_EQ(hex_of(second.finish()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, HexIsLowerCaseTwoDigitsPerByteFirstByteFirst) {
  Sha256Digest digest{};
  // Bytes are 0, 8, 16 and so on, with the last set to 0xff, so small values must be zero-padded
  // to two digits and the bytes appear in index order.
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(i * 8);
  digest[31] = 0xff;
  EXPECT_EQ(to_hex(digest), "0008101820283038404850586068707880889098a0a8b0b8c0c8d0d8e0e8f0ff");
}

// Files are read in pieces: sizes around the piece size, and a file whose digest is known.
TEST(Sha256, DigestsFilesOfEverySize) {
  talo_test::TempDir dir;
  // The sizes below lie on, just under and just over multiples of kSha256FilePieceSize, plus the
  // empty file and a one-byte file.
  const std::size_t piece = kSha256FilePieceSize;
  std::string pattern;
  // The byte at i is (i * 31 + 7) mod 251, e.g. 7, 38, 69 for i = 0, 1, 2, so neighbouring bytes
  // differ, unlike a run of one character.
  for (std::size_t i = 0; i < 3 * piece + 17; ++i) pattern += static_cast<char>((i * 31 + 7) % 251);
  for (std::size_t size :
       {std::size_t{0}, std::size_t{1}, piece - 1, piece, piece + 1, 2 * piece, 3 * piece + 17}) {
    const auto path = dir.path() / ("f" + std::to_string(size));
    const std::string bytes = pattern.substr(0, size);
    talo_test::write_file(path, bytes);
    // Each file digest is compared with the in-memory digest of the same bytes, so only the file
    // reading is under test.
    EXPECT_EQ(hex_of(sha256_file(path)), hex_of(sha256(bytes))) << size;
  }
  // A file with a published digest checks sha256_file without relying on sha256.
  const auto million = dir.path() / "million";
  talo_test::write_file(million, std::string(1'000'000, 'a'));
  EXPECT_EQ(hex_of(sha256_file(million)),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, FileErrorsAreTheSystemsOwn) {
  talo_test::TempDir dir;
  // Both a missing file and a directory must fail with an operating-system code and a chain of one
  // entry, so sha256_file adds no context of its own.
  for (const auto& path : {dir.path() / "missing", dir.path()}) {
    auto digest = sha256_file(path);
    ASSERT_FALSE(digest.has_value()) << path;
    EXPECT_TRUE(digest.error().os_code().has_value()) << format_chain(digest.error());
    EXPECT_EQ(digest.error().chain().size(), 1u) << format_chain(digest.error());
  }
}

// The expected text is compared as it is: only the exact lower-case digest passes.
TEST(Sha256, ChecksAFileAgainstTheExpectedDigest) {
  talo_test::TempDir dir;
  const auto path = dir.path() / "archive.zip";
  talo_test::write_file(path, "abc");
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::string upper = digest;
  // Upper-cases byte by byte; the cast to unsigned char keeps std::toupper defined for every char
  // value.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(check_sha256_file(path, digest).has_value());
  // Each variant differs from the exact digest by case, surrounding whitespace, a missing digit,
  // emptiness or all zeros. Each one must be reported as a mismatch that quotes the expected text
  // verbatim and the actual digest.
  for (const std::string& expected : {upper, digest + " ", " " + digest, digest + "\n",
                                      digest.substr(0, 63), std::string(), std::string(64, '0')}) {
    SCOPED_TRACE(expected);
    auto checked = check_sha256_file(path, expected);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(format_chain(checked.error()),
              "SHA256 mismatch: expected " + expected + ", got " + digest);
  }
  // A file that cannot be read fails with the system's error alone, whatever is expected.
  auto missing = check_sha256_file(dir.path() / "missing", digest);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().os_code().has_value()) << format_chain(missing.error());
  EXPECT_EQ(missing.error().chain().size(), 1u) << format_chain(missing.error());
}

}  // namespace
}  // namespace talo
