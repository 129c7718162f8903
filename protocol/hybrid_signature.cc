// Verification of Ed25519 plus ML-DSA-65 hybrid signatures.
#include "protocol/hybrid_signature.h"

#include "protocol/ed25519.h"

namespace zuvo {
namespace {

// Checks both halves of a hybrid signature over one message and succeeds only if both verify. The
// two public functions share one helper: one passes a person's keys and keeps the error code, the
// other slices a device's key block and reduces the result to a bool.
Result<void, PersonKeyError> verify_both(std::span<const uint8_t, 32> ed25519_key,
                                         std::span<const uint8_t, kMlDsaPublicKeySize> ml_dsa_key,
                                         ByteView message, const HybridSignature& signature) {
  const Ed25519Verdict classical = ed25519_verify(ed25519_key, message, signature.ed25519);
  // A key that does not decode returns here with its own code, before the ML-DSA check.
  if (classical == Ed25519Verdict::InvalidPublicKey) return std::unexpected(PersonKeyError::InvalidPublicKey);
  // The ML-DSA half runs whatever the Ed25519 half said.
  const bool post_quantum = ml_dsa_65_verify(ml_dsa_key, message, signature.ml_dsa);
  // The caller is not told which half failed.
  if (classical != Ed25519Verdict::Valid || !post_quantum) return std::unexpected(PersonKeyError::BadSignature);
  return {};
}

}  // namespace

Result<void, PersonKeyError> verify_person_signature(const PersonPublicKeys& keys, ByteView message,
                                                     const HybridSignature& signature) {
  return verify_both(keys.ed25519_public_key, keys.ml_dsa_verifying_key, message, signature);
}

bool verify_hybrid_signature(std::span<const uint8_t, kDeviceSigningKeysSize> device_keys,
                             ByteView message, const HybridSignature& signature) {
  return verify_both(device_keys.first<32>(), device_keys.subspan<32, kMlDsaPublicKeySize>(), message,
                     signature)
      .has_value();
}

}  // namespace zuvo
