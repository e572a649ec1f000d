/*
 * Windows implementation of Sha256 over BCrypt. create opens the SHA-256 algorithm provider, asks
 * how large a hash object must be, allocates that many bytes and builds the hash inside them.
 * update feeds data to the hash and finish writes the 32-byte digest. The provider and hash
 * handles sit in unique_any wrappers whose traits give nullptr as the empty value and the matching
 * BCrypt release call, so an early return from create frees whatever was already made. Errors name
 * the failing call and give its NTSTATUS in hex.
 */
#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <vector>

#include "common/platform/win32/handle_win.hpp"
#include "common/sha256.hpp"

namespace talo::win {
namespace {

// Tells unique_any that nullptr is the empty provider handle and how to close one.
struct algorithm_traits {
  using pointer = BCRYPT_ALG_HANDLE;
  static pointer invalid() noexcept { return nullptr; }
  static void close(pointer h) noexcept { ::BCryptCloseAlgorithmProvider(h, 0); }
};
struct hash_traits {
  using pointer = BCRYPT_HASH_HANDLE;
  static pointer invalid() noexcept { return nullptr; }
  static void close(pointer h) noexcept { ::BCryptDestroyHash(h); }
};
using unique_algorithm = unique_any<algorithm_traits>;
using unique_hash = unique_any<hash_traits>;

Error bcrypt_error(std::string_view call, NTSTATUS status) {
  // {:#010x} pads to ten characters including the 0x prefix, so status 1 prints as 0x00000001.
  return Error(fmt::format("{} failed with status {:#010x}", call, static_cast<ULONG>(status)));
}

}  // namespace
}  // namespace talo::win

namespace talo {

// The hash object lives in `object`, which must outlive `hash` (declared after it).
struct Sha256::State {
  // Declared first, so it is destroyed last, after the hash that was made from it.
  win::unique_algorithm algorithm;
  std::vector<UCHAR> object;
  win::unique_hash hash;
  // Set by finish; after that, update and finish report the digest as finished.
  bool finished = false;
};

Sha256::Sha256(std::unique_ptr<State> state) : state_(std::move(state)) {}
Sha256::Sha256(Sha256&& other) noexcept = default;
Sha256& Sha256::operator=(Sha256&& other) noexcept = default;
Sha256::~Sha256() = default;

Result<Sha256> Sha256::create() {
  auto state = std::make_unique<State>();
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  NTSTATUS status = BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
  if (!BCRYPT_SUCCESS(status))
    return fail(win::bcrypt_error("BCryptOpenAlgorithmProvider", status));
  state->algorithm.reset(algorithm);

  DWORD object_size = 0;
  ULONG written = 0;
  status =
      BCryptGetProperty(state->algorithm.get(), BCRYPT_OBJECT_LENGTH,
                        reinterpret_cast<PUCHAR>(&object_size), sizeof object_size, &written, 0);
  if (!BCRYPT_SUCCESS(status)) return fail(win::bcrypt_error("BCryptGetProperty", status));
  // This vector owns the hash object's memory, which BCryptCreateHash is given to work in.
  state->object.resize(object_size);

  BCRYPT_HASH_HANDLE hash = nullptr;
  status = BCryptCreateHash(state->algorithm.get(), &hash, state->object.data(),
                            static_cast<ULONG>(state->object.size()), nullptr, 0, 0);
  if (!BCRYPT_SUCCESS(status)) return fail(win::bcrypt_error("BCryptCreateHash", status));
  state->hash.reset(hash);
  return Sha256(std::move(state));
}

void Sha256::update(std::span<const std::uint8_t> data) {
  if (failure_) return;
  // A missing state also covers a moved-from object.
  if (!state_ || state_->finished) return record_failure(Error("SHA-256 digest already finished"));
  // BCryptHashData takes at most a ULONG of bytes per call.
  constexpr std::size_t kMaxPiece = std::numeric_limits<ULONG>::max();
  while (!data.empty()) {
    // A span larger than ULONG's maximum goes in pieces: 5 GiB is fed as 4294967295 bytes, then
    // 1073741825.
    std::size_t n = std::min(data.size(), kMaxPiece);
    // The API takes a non-const pointer, but the bytes are passed only as input.
    NTSTATUS status = BCryptHashData(state_->hash.get(), const_cast<PUCHAR>(data.data()),
                                     static_cast<ULONG>(n), 0);
    if (!BCRYPT_SUCCESS(status)) return record_failure(win::bcrypt_error("BCryptHashData", status));
    data = data.subspan(n);
  }
}

Result<Sha256Digest> Sha256::finish() {
  if (failure_) return fail(*failure_);
  if (!state_ || state_->finished) return fail("SHA-256 digest already finished");
  // Marked before BCryptFinishHash, so even a failed finish ends the digest.
  state_->finished = true;
  Sha256Digest digest{};
  NTSTATUS status =
      BCryptFinishHash(state_->hash.get(), digest.data(), static_cast<ULONG>(digest.size()), 0);
  if (!BCRYPT_SUCCESS(status)) return fail(win::bcrypt_error("BCryptFinishHash", status));
  return digest;
}

}  // namespace talo
