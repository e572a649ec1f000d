/*
 * libcrypto half of Sha256. start_state allocates an EVP digest context and sets it up for
 * SHA-256, and update_state and finish_state pass data through EVP_DigestUpdate and
 * EVP_DigestFinal_ex. Each failure becomes an Error naming the call, with the text of the oldest
 * queued libcrypto error when there is one.
 */
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "common/sha256.hpp"

namespace talo {
namespace {

Error crypto_error(std::string_view call) {
  unsigned long code = ERR_get_error();
  // Empties the rest of the error queue so stale entries do not show up in a later failure.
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
};

// Defined here, where State is complete, so StatePtr in the header can delete it.
void Sha256::StateDeleter::operator()(State* state) const noexcept { delete state; }

Result<Sha256::StatePtr> Sha256::start_state() {
  StatePtr state(new State);
  state->context.reset(EVP_MD_CTX_new());
  if (!state->context) return fail(crypto_error("EVP_MD_CTX_new"));
  if (EVP_DigestInit_ex(state->context.get(), EVP_sha256(), nullptr) != 1) {
    return fail(crypto_error("EVP_DigestInit_ex"));
  }
  return state;
}

Result<> Sha256::update_state(State& state, std::span<const std::uint8_t> data) {
  if (EVP_DigestUpdate(state.context.get(), data.data(), data.size()) != 1) {
    return fail(crypto_error("EVP_DigestUpdate"));
  }
  return {};
}

Result<Sha256Digest> Sha256::finish_state(State& state) {
  Sha256Digest digest{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(state.context.get(), digest.data(), &size) != 1) {
    return fail(crypto_error("EVP_DigestFinal_ex"));
  }
  // Checks the length libcrypto reports against the 32-byte array.
  if (size != digest.size()) return fail("EVP_DigestFinal_ex gave a digest of the wrong size");
  return digest;
}

}  // namespace talo
