/*
 * Computes SHA-256 digests through OpenSSL's EVP interface. create makes and initialises a digest
 * context. update feeds it bytes and keeps its first failure in failure_ instead of returning it;
 * later updates then do nothing. finish reports that failure, or else finalises the context once
 * and checks the digest's size. After finish, update and finish both fail with "already finished",
 * as they do on an object moved from, which has no state.
 */
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "common/sha256.hpp"

namespace talo {
namespace {

// Takes the oldest error queued by OpenSSL for this thread and clears the rest, so a later call
// does not report a stale one. With an empty queue, only the call is named.
Error crypto_error(std::string_view call) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error(fmt::format("{} failed", call));
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return Error(fmt::format("{} failed: {}", call, text));
}

struct ContextDeleter {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};

}  // namespace

struct Sha256::State {
  std::unique_ptr<EVP_MD_CTX, ContextDeleter> context;
  bool finished = false;
};

Sha256::Sha256(std::unique_ptr<State> state) : state_(std::move(state)) {}
Sha256::Sha256(Sha256&& other) noexcept = default;
Sha256& Sha256::operator=(Sha256&& other) noexcept = default;
Sha256::~Sha256() = default;

Result<Sha256> Sha256::create() {
  auto state = std::make_unique<State>();
  state->context.reset(EVP_MD_CTX_new());
  if (!state->context) return fail(crypto_error("EVP_MD_CTX_new"));
  if (EVP_DigestInit_ex(state->context.get(), EVP_sha256(), nullptr) != 1) {
    return fail(crypto_error("EVP_DigestInit_ex"));
  }
  return Sha256(std::move(state));
}

void Sha256::update(std::span<const std::uint8_t> data) {
  if (failure_) return;
  if (!state_ || state_->finished) return record_failure(Error("SHA-256 digest already finished"));
  if (EVP_DigestUpdate(state_->context.get(), data.data(), data.size()) != 1) {
    record_failure(crypto_error("EVP_DigestUpdate"));
  }
}

Result<Sha256Digest> Sha256::finish() {
  if (failure_) return fail(*failure_);
  if (!state_ || state_->finished) return fail("SHA-256 digest already finished");
  // The context is marked finished before the final call, so even a failed EVP_DigestFinal_ex is
  // never tried a second time on the same context.
  state_->finished = true;
  Sha256Digest digest{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(state_->context.get(), digest.data(), &size) != 1) {
    return fail(crypto_error("EVP_DigestFinal_ex"));
  }
  if (size != digest.size()) return fail("EVP_DigestFinal_ex gave a digest of the wrong size");
  return digest;
}

}  // namespace talo
