/*
 * Computes SHA-256 with libsodium, in one call or piece by piece.
 */
#include "runtime/sha256.h"

#include <sodium.h>

#include "runtime/hex.h"

namespace ql::rt {

struct Sha256::State {
  crypto_hash_sha256_state s;
};

Sha256Digest sha256(std::span<const uint8_t> bytes) {
  Sha256 h;
  h.update(bytes.data(), bytes.size());
  return h.finish();
}

Sha256::Sha256() : state_(std::make_unique<State>()) { crypto_hash_sha256_init(&state_->s); }

// The state can hold message bytes not yet hashed, so it is wiped before being freed.
Sha256::~Sha256() { sodium_memzero(&state_->s, sizeof state_->s); }

void Sha256::update(const void* data, size_t n) {
  if (n > 0) crypto_hash_sha256_update(&state_->s, static_cast<const unsigned char*>(data), n);
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  crypto_hash_sha256_final(&state_->s, digest.data());
  // Starting over lets the object hash another message; hex() resets it too, since it calls
  // finish().
  crypto_hash_sha256_init(&state_->s);
  return digest;
}

std::string Sha256::hex() { return hex_lower(finish()); }

}  // namespace ql::rt
