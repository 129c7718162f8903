// The Ed25519 challenge of the verification tests, from libsodium's parts.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>

#include "protocol/secure.h"

namespace zuvo::pqtest {

// k = SHA-512(R || A || M) mod L.
inline std::array<uint8_t, 32> ed25519_challenge(const uint8_t* r, const std::array<uint8_t, 32>& a, ByteView msg) {
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, r, 32);
  crypto_hash_sha512_update(&st, a.data(), 32);
  crypto_hash_sha512_update(&st, msg.data(), msg.size());
  uint8_t h[64];
  crypto_hash_sha512_final(&st, h);
  std::array<uint8_t, 32> k;
  crypto_core_ed25519_scalar_reduce(k.data(), h);
  return k;
}

}  // namespace zuvo::pqtest
