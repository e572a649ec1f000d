/*
 * Platform-neutral half of Sha256. It keeps the digest rules, keeping only the first failure and
 * accepting nothing after finish, and leaves making, feeding and finishing the platform state to
 * start_state, update_state and finish_state. sha256 runs one update and one finish, and
 * sha256_file reads the file through read_at at growing offsets until a read returns 0 bytes.
 * check_sha256_file turns that digest into hex and compares it with the expected text.
 */
#include "common/sha256.hpp"

#include <fmt/format.h>

#include <memory>

#include "common/files/read_only_file.hpp"

namespace talo {

Sha256::Sha256(StatePtr state) : state_(std::move(state)) {}
Sha256::Sha256(Sha256&& other) noexcept = default;
Sha256& Sha256::operator=(Sha256&& other) noexcept = default;
Sha256::~Sha256() = default;

Result<Sha256> Sha256::create() {
  auto state = start_state();
  if (!state) return fail(std::move(state.error()));
  return Sha256(std::move(*state));
}

void Sha256::update(std::span<const std::uint8_t> data) {
  if (failure_) return;
  // A missing state also covers a moved-from object.
  if (!state_ || finished_) return record_failure(Error("SHA-256 digest already finished"));
  if (auto updated = update_state(*state_, data); !updated) {
    record_failure(std::move(updated.error()));
  }
}

Result<Sha256Digest> Sha256::finish() {
  if (failure_) return fail(*failure_);
  if (!state_ || finished_) return fail("SHA-256 digest already finished");
  // Set before finish_state runs, so a failed finish still ends the digest.
  finished_ = true;
  return finish_state(*state_);
}

void Sha256::record_failure(Error error) {
  // Only the first error is kept; later ones are dropped.
  if (!failure_) failure_ = std::move(error);
}

Result<Sha256Digest> sha256(std::span<const std::uint8_t> data) {
  auto digest = Sha256::create();
  if (!digest) return fail(std::move(digest.error()));
  digest->update(data);
  return digest->finish();
}

Result<Sha256Digest> sha256(std::string_view data) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

Result<Sha256Digest> sha256_file(const std::filesystem::path& path) {
  auto file = ReadOnlyFile::open(path);
  if (!file) return fail(std::move(file.error()));
  auto digest = Sha256::create();
  if (!digest) return fail(std::move(digest.error()));
  // The buffer is left uninitialised; only the first *n bytes of each read are hashed.
  auto piece = std::make_unique_for_overwrite<std::uint8_t[]>(kSha256FilePieceSize);
  std::uint64_t offset = 0;
  for (;;) {
    auto n = file->read_at(offset, std::span(piece.get(), kSha256FilePieceSize));
    if (!n) return fail(std::move(n.error()));
    // A short nonzero read is not treated as the end; only a read of 0 bytes ends the loop.
    if (*n == 0) break;
    digest->update(std::span(piece.get(), *n));
    offset += *n;
  }
  return digest->finish();
}

std::string to_hex(const Sha256Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (std::uint8_t b : digest) {
    // High nibble first: byte 0xa5 becomes 'a' then '5'.
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

Result<> check_sha256_file(const std::filesystem::path& path, std::string_view expected) {
  auto digest = sha256_file(path);
  if (!digest) return fail(std::move(digest.error()));
  const std::string actual = to_hex(*digest);
  if (actual != expected) {
    return fail(fmt::format("SHA256 mismatch: expected {}, got {}", expected, actual));
  }
  return {};
}

}  // namespace talo
