// SHA-256 digests through the platform's cryptography: BCrypt on Windows, libcrypto elsewhere.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace talo {

using Sha256Digest = std::array<std::uint8_t, 32>;

// A digest computed over bytes given in pieces. Move-only; not thread-safe.
class Sha256 {
 public:
  // Starts a digest; fails when the platform cannot provide SHA-256.
  [[nodiscard]] static Result<Sha256> create();

  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();

  // Adds `data` to the digest. A failure of the platform is kept and returned by finish().
  void update(std::span<const std::uint8_t> data);
  void update(std::string_view data) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  }
  // Returns the digest of everything added, or the first failure. Ends the digest: later
  // calls of update() and finish() fail.
  [[nodiscard]] Result<Sha256Digest> finish();

 private:
  // The platform's digest object. This class keeps the rules of a digest (the first failure
  // kept, nothing added after the end); its platform half (sha256_posix.cpp, sha256_win.cpp)
  // makes, feeds, finishes and frees the object.
  struct State;
  struct StateDeleter {
    void operator()(State* state) const noexcept;
  };
  using StatePtr = std::unique_ptr<State, StateDeleter>;
  [[nodiscard]] static Result<StatePtr> start_state();
  [[nodiscard]] static Result<> update_state(State& state, std::span<const std::uint8_t> data);
  [[nodiscard]] static Result<Sha256Digest> finish_state(State& state);

  explicit Sha256(StatePtr state);
  void record_failure(Error error);

  StatePtr state_;
  bool finished_ = false;
  std::optional<Error> failure_;
};

// Returns the digest of `data`.
[[nodiscard]] Result<Sha256Digest> sha256(std::span<const std::uint8_t> data);
[[nodiscard]] Result<Sha256Digest> sha256(std::string_view data);

// Returns the digest of the file at `path`, read in pieces of kSha256FilePieceSize bytes (the
// file is never held in memory whole). Failures to open or read the file are the system's own
// error, without context.
inline constexpr std::size_t kSha256FilePieceSize = 256 * 1024;
[[nodiscard]] Result<Sha256Digest> sha256_file(const std::filesystem::path& path);

// Returns the digest as 64 lower-case hexadecimal digits, two per byte, first byte first.
std::string to_hex(const Sha256Digest& digest);

// Checks that the digest of the file at `path` (read as sha256_file reads it), in to_hex's
// form, is `expected`, byte for byte: no trimming, no case folding. Fails with "SHA256
// mismatch: expected {}, got {}" (`expected`, then the file's digest) or with sha256_file's
// error.
[[nodiscard]] Result<> check_sha256_file(const std::filesystem::path& path,
                                         std::string_view expected);

}  // namespace talo
