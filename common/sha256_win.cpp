/*
 * Computes SHA-256 through Windows CNG. start_state opens the SHA-256 provider, sizes a buffer for
 * the hash object and creates the hash inside that buffer. update_state feeds data to the hash in
 * pieces, and finish_state writes the digest. All three work on one Sha256::State and must be
 * called in that order; the unique_any traits here release its handles. Each failed CNG call is
 * returned as an Error that names the call and its NTSTATUS in hex.
 */
#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <vector>

#include "common/sha256.hpp"
#include "common/win/handle_win.hpp"

namespace talo::win {
namespace {

// Handle traits for unique_any: a null algorithm handle counts as empty, and a held one is closed
// with BCryptCloseAlgorithmProvider.
struct algorithm_traits {
  using pointer = BCRYPT_ALG_HANDLE;
  static pointer invalid() noexcept { return nullptr; }
  static void close(pointer h) noexcept { ::BCryptCloseAlgorithmProvider(h, 0); }
};
// Same for hash handles: BCryptDestroyHash ends the hash, while the buffer it lives in stays with
// State::object.
struct hash_traits {
  using pointer = BCRYPT_HASH_HANDLE;
  static pointer invalid() noexcept { return nullptr; }
  static void close(pointer h) noexcept { ::BCryptDestroyHash(h); }
};
using unique_algorithm = unique_any<algorithm_traits>;
using unique_hash = unique_any<hash_traits>;

// Writes the status as 0x and eight hex digits, so a status of 1 reads "BCryptHashData failed with
// status 0x00000001".
Error bcrypt_error(std::string_view call, NTSTATUS status) {
  return Error(fmt::format("{} failed with status {:#010x}", call, static_cast<ULONG>(status)));
}

}  // namespace
}  // namespace talo::win

namespace talo {

// The hash object lives in `object`, which must outlive `hash` (declared after it).
struct Sha256::State {
  // Members are destroyed in reverse order, so the provider outlives both the hash and its buffer.
  win::unique_algorithm algorithm;
  std::vector<UCHAR> object;
  win::unique_hash hash;
};

// Defined here, where State is complete, so that StatePtr can delete it.
void Sha256::StateDeleter::operator()(State* state) const noexcept { delete state; }

Result<Sha256::StatePtr> Sha256::start_state() {
  // State is owned from the start, so each early return below releases whatever was already
  // acquired.
  StatePtr state(new State);
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  NTSTATUS status = BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
  if (!BCRYPT_SUCCESS(status))
    return fail(win::bcrypt_error("BCryptOpenAlgorithmProvider", status));
  // The handle is taken only after the call succeeds, so a failed open leaves nothing to close.
  state->algorithm.reset(algorithm);

  DWORD object_size = 0;
  ULONG written = 0;
  status =
      BCryptGetProperty(state->algorithm.get(), BCRYPT_OBJECT_LENGTH,
                        reinterpret_cast<PUCHAR>(&object_size), sizeof object_size, &written, 0);
  if (!BCRYPT_SUCCESS(status)) return fail(win::bcrypt_error("BCryptGetProperty", status));
  // BCRYPT_OBJECT_LENGTH is the number of bytes the provider needs for one hash object. The hash
  // is created inside this vector, so the vector must not be resized while the hash lives, since a
  // resize could move it.
  state->object.resize(object_size);

  BCRYPT_HASH_HANDLE hash = nullptr;
  // With no secret and no flags, this is a plain hash without a key.
  status = BCryptCreateHash(state->algorithm.get(), &hash, state->object.data(),
                            static_cast<ULONG>(state->object.size()), nullptr, 0, 0);
  if (!BCRYPT_SUCCESS(status)) return fail(win::bcrypt_error("BCryptCreateHash", status));
  state->hash.reset(hash);
  return state;
}

Result<> Sha256::update_state(State& state, std::span<const std::uint8_t> data) {
  // BCryptHashData takes at most a ULONG of bytes per call.
  constexpr std::size_t kMaxPiece = std::numeric_limits<ULONG>::max();
  while (!data.empty()) {
    // Example: for 5368709120 bytes, the first call takes 4294967295 bytes and the second takes
    // the remaining 1073741825.
    std::size_t n = std::min(data.size(), kMaxPiece);
    NTSTATUS status =
        BCryptHashData(state.hash.get(), const_cast<PUCHAR>(data.data()), static_cast<ULONG>(n), 0);
    if (!BCRYPT_SUCCESS(status)) return fail(win::bcrypt_error("BCryptHashData", status));
    // Advances past the bytes already hashed, so the loop ends when the span is empty.
    data = data.subspan(n);
  }
  return {};
}

Result<Sha256Digest> Sha256::finish_state(State& state) {
  // Zeroed first, so a failed finish returns an error and never partial bytes.
  Sha256Digest digest{};
  NTSTATUS status =
      BCryptFinishHash(state.hash.get(), digest.data(), static_cast<ULONG>(digest.size()), 0);
  if (!BCRYPT_SUCCESS(status)) return fail(win::bcrypt_error("BCryptFinishHash", status));
  return digest;
}

}  // namespace talo
