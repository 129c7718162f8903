// Head signing.
#include "core/plugins/sync/planes/head_signer.h"

#include <sodium.h>

#include "protocol/hex.h"
#include "protocol/ml_dsa.h"

namespace zuvo::sync {
namespace {

// Joins the parts in the order Ed25519 signature, ML-DSA signature, 16-byte signer id, encoded
// body. The head id is taken last because it hashes all four parts, signatures included, so a
// different signature over the same body gives a different head id.
Result<SignedHead, HeadSignError> assemble(ByteView ed, ByteView mldsa, std::span<const uint8_t, 16> signer,
                                           ByteView body) {
  SignedHead out;
  out.record.reserve(ed.size() + mldsa.size() + 16 + body.size());
  out.record.insert(out.record.end(), ed.begin(), ed.end());
  out.record.insert(out.record.end(), mldsa.begin(), mldsa.end());
  out.record.insert(out.record.end(), signer.begin(), signer.end());
  out.record.insert(out.record.end(), body.begin(), body.end());
  out.head_id = sha256_digest(out.record);
  return out;
}

}  // namespace

std::string_view head_sign_error_name(HeadSignError e) {
  switch (e) {
    case HeadSignError::MayNotAuthor:
      return "MayNotAuthor";
    case HeadSignError::NoUsableKey:
      return "NoUsableKey";
    case HeadSignError::KindMismatch:
      return "KindMismatch";
    case HeadSignError::Encoding:
      return "Encoding";
    case HeadSignError::Signing:
      return "Signing";
  }
  // Reached just for a value outside the named enumerators, such as a cast integer. The switch has
  // no default, so a compiler can still warn when an enumerator is added without a name.
  return "Signing";
}

Result<SignedHead, HeadSignError> build_device_signed_head(const VaultHead& body,
                                                           std::span<const uint8_t, 16> device_id,
                                                           const device_binding::DeviceSigningKey& key) {
  // The kind is checked here, not set: a direct caller must fill it in first, as sign_head does.
  if (body.kind != kVaultHeadDeviceKind) return std::unexpected(HeadSignError::KindMismatch);
  auto encoded = encode_vault_head_body(body);
  if (!encoded) return std::unexpected(HeadSignError::Encoding);
  HeadSignerId id{};
  std::copy(device_id.begin(), device_id.end(), id.begin());
  // The same encoded bytes are signed and later stored in the record, so encoding happens once.
  // Device heads use the v2 message and person heads v1; the two are not interchangeable.
  Bytes message = head_signature_message_v2(id, *encoded);
  std::array<uint8_t, 64> ed{};
  {
    // The inner scope ends the life of the expanded Ed25519 secret before the ML-DSA step starts.
    SecretArray<crypto_sign_SECRETKEYBYTES> secret;
    std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> pub{};
    crypto_sign_seed_keypair(pub.data(), secret.data(), key.ed25519_seed.data());
    // The key pair is rebuilt from the seed, and its public half must equal the stored one. A
    // mismatched pair stops here, before a signature is made that the stored public key could not
    // verify.
    if (pub != key.ed25519_public_key) return std::unexpected(HeadSignError::Signing);
    crypto_sign_detached(ed.data(), nullptr, message.data(), message.size(), secret.data());
  }
  const MlDsaKeyPair dsa = ml_dsa_65_keygen(key.ml_dsa_seed.span());
  auto mldsa = ml_dsa_65_sign_hedged(dsa.secret_key.span(), message);
  if (!mldsa) return std::unexpected(HeadSignError::Signing);
  return assemble(ed, *mldsa, device_id, *encoded);
}

Result<SignedHead, HeadSignError> build_person_signed_head(const VaultHead& body, const HeadSignerId& author_id,
                                                           const PersonKeypair& key) {
  if (body.kind != kVaultHeadPersonKind) return std::unexpected(HeadSignError::KindMismatch);
  auto encoded = encode_vault_head_body(body);
  if (!encoded) return std::unexpected(HeadSignError::Encoding);
  auto signature = sign_as_person(key, head_signature_message_v1(author_id, *encoded));
  if (!signature) return std::unexpected(HeadSignError::Signing);
  auto out = assemble(signature->ed25519, signature->ml_dsa, author_id, *encoded);
  // The wipes must follow assemble, which copies both signatures into the record; done earlier,
  // the record would hold wiped bytes.
  secure_wipe(signature->ed25519.data(), signature->ed25519.size());
  secure_wipe(signature->ml_dsa.data(), signature->ml_dsa.size());
  return out;
}

// Takes the body by value because the chosen signer decides its kind; whatever kind the caller set
// is overwritten.
Result<SignedHead, HeadSignError> sign_head(const HeadSigner& signer, VaultHead body) {
  if (const auto* mac = std::get_if<HeadMacMaterial>(&signer)) {
    body.kind = kVaultHeadMacKind;
    auto record = vault_head_digest(body, mac->vault_key);
    if (!record) return std::unexpected(HeadSignError::Encoding);
    return SignedHead{std::move(record->record), record->head_id};
  }
  const SigningHeadAuthority* a = std::get<const SigningHeadAuthority*>(signer);
  // Checked before the keys, so an authority that holds a key but may not author answers
  // MayNotAuthor, not NoUsableKey. A null authority gets the same answer.
  if (!a || !a->may_author) return std::unexpected(HeadSignError::MayNotAuthor);
  // An authority with both keys signs with the device key. If that signing fails, the error is
  // returned and the person key is not tried.
  if (a->device_signing_key) {
    body.kind = kVaultHeadDeviceKind;
    return build_device_signed_head(body, a->device_signing_key->device_id, a->device_signing_key->key);
  }
  // Both the key and the author id are needed; with just one of them the call ends in NoUsableKey.
  if (a->person_signing_key && a->person_author_id) {
    body.kind = kVaultHeadPersonKind;
    return build_person_signed_head(body, *a->person_author_id, *a->person_signing_key);
  }
  return std::unexpected(HeadSignError::NoUsableKey);
}

}  // namespace zuvo::sync
