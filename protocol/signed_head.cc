// Signed vault heads: author ids, signature messages and their checks.
#include "protocol/signed_head.h"

#include <algorithm>

#include "protocol/aead.h"
#include "protocol/context_labels.h"
#include "protocol/hybrid_signature.h"

namespace zuvo {
namespace {

// Checks that a vault head comes from an accepted key and hands back the parsed head with its
// signer's id. verify_head_with picks the route: a MAC, or signatures, where verify_signed_head
// reads the kind byte and goes on to the person or the device check. Both signature checks find
// the signer by the id in the record, rebuild the signed message as label, signer id and body,
// verify the hybrid signature over it, and parse the body only after that holds.
Bytes signature_message(std::string_view label, const HeadSignerId& signer_id, ByteView body) {
  Bytes out;
  out.reserve(label.size() + signer_id.size() + body.size());
  detail::append(out, label);
  out.insert(out.end(), signer_id.begin(), signer_id.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Does no length check of its own: the record must already have passed kSignedHeadMinLength.
HeadSignerId signer_id_of(ByteView record) {
  HeadSignerId id{};
  std::copy_n(record.begin() + kSignedHeadSignerIdOffset, id.size(), id.begin());
  return id;
}

// The Ed25519 part takes bytes 0 to 63 and the ML-DSA part the 3,309 bytes after it, ending where
// the signer id starts, at 3,373.
HybridSignature signature_of(ByteView record) {
  HybridSignature sig;
  std::copy_n(record.begin(), sig.ed25519.size(), sig.ed25519.begin());
  std::copy_n(record.begin() + kEd25519SignatureSize, sig.ml_dsa.size(), sig.ml_dsa.begin());
  return sig;
}

// The checks need the record to reach past the signer id; the body parse
// then refuses a body that is too short for its fixed part.
constexpr size_t kSignedHeadMinLength = kSignedHeadBodyOffset + 2;  // 3,391

}  // namespace

// Hashing the vault id with the keys gives one person a different id in each vault. The order of
// the updates is part of the id: after a swap, existing heads would no longer match their author.
HeadSignerId head_author_id(const PersonPublicKeys& keys, std::span<const uint8_t, 16> vault_id) {
  Sha256 hash;
  hash.update(labels::kHeadAuthorId)
      .update(ByteView(keys.ml_kem_encapsulation_key))
      .update(ByteView(keys.ed25519_public_key))
      .update(ByteView(keys.ml_dsa_verifying_key))
      .update(ByteView(vault_id));
  const std::array<uint8_t, 32> digest = hash.finish();
  HeadSignerId id{};
  std::copy_n(digest.begin(), id.size(), id.begin());
  return id;
}

Bytes head_signature_message_v1(const HeadSignerId& signer_id, ByteView body) {
  return signature_message(labels::kSignVaultHeadV1, signer_id, body);
}
Bytes head_signature_message_v2(const HeadSignerId& signer_id, ByteView body) {
  return signature_message(labels::kSignVaultHeadV2, signer_id, body);
}

Result<VerifiedHead, VaultHeadError> verify_person_signed_head(ByteView record,
                                                               std::span<const PersonPublicKeys> signers,
                                                               std::span<const uint8_t, 16> vault_id) {
  if (record.size() < kSignedHeadMinLength) return std::unexpected(VaultHeadError::TooShort);
  const HeadSignerId signer_id = signer_id_of(record);
  const PersonPublicKeys* signer = nullptr;
  // The record carries only an id, so the author id is recomputed for the accepted persons until
  // one matches; the signature is then tried with that person's keys alone.
  for (const auto& keys : signers)
    if (head_author_id(keys, vault_id) == signer_id) {
      signer = &keys;
      break;
    }
  if (!signer) return std::unexpected(VaultHeadError::AuthorUnknown);
  const ByteView body = record.subspan(kSignedHeadBodyOffset);
  const HybridSignature signature = signature_of(record);  // wiped when dropped
  if (!verify_person_signature(*signer, head_signature_message_v1(signer_id, body), signature))
    return std::unexpected(VaultHeadError::SignatureMismatch);
  auto head = parse_vault_head(body, kVaultHeadPersonKind);
  if (!head) return std::unexpected(head.error());
  return VerifiedHead{std::move(*head), signer_id};
}

Result<VerifiedHead, VaultHeadError> verify_device_signed_head(ByteView record,
                                                               std::span<const DeviceSigner> signers,
                                                               std::span<const uint8_t, 16> vault_id) {
  if (record.size() < kSignedHeadMinLength) return std::unexpected(VaultHeadError::TooShort);
  const HeadSignerId signer_id = signer_id_of(record);
  const DeviceSigner* signer = nullptr;
  for (const auto& s : signers)
    if (s.device_id == signer_id) {
      signer = &s;
      break;
    }
  if (!signer) return std::unexpected(VaultHeadError::AuthorUnknown);
  std::array<uint8_t, kDeviceSigningKeysSize> keys{};
  // verify_hybrid_signature takes both keys as one block: Ed25519 in bytes 0 to 31, ML-DSA from
  // byte 32.
  std::copy(signer->ed25519_public_key.begin(), signer->ed25519_public_key.end(), keys.begin());
  std::copy(signer->mldsa65_verifying_key.begin(), signer->mldsa65_verifying_key.end(), keys.begin() + 32);
  const ByteView body = record.subspan(kSignedHeadBodyOffset);
  if (!verify_hybrid_signature(keys, head_signature_message_v2(signer_id, body), signature_of(record)))
    return std::unexpected(VaultHeadError::SignatureMismatch);
  // The id match above does not tie a device to the vault, as the author id does for a person, so
  // the subject id is compared once the body is parsed.
  auto head = parse_vault_head(body, kVaultHeadDeviceKind);
  if (!head) return std::unexpected(head.error());
  // A device signs for one vault only: a head naming another is not its.
  if (!std::equal(vault_id.begin(), vault_id.end(), head->subject_id.begin()))
    return std::unexpected(VaultHeadError::AuthorUnknown);
  return VerifiedHead{std::move(*head), signer_id};
}

Result<VerifiedHead, VaultHeadError> verify_signed_head(const HeadAuthority& authority, ByteView record,
                                                        std::span<const DeviceSigner> further) {
  // Reading index 3,400 needs a record of at least 3,401 bytes.
  if (record.size() <= kSignedHeadKindOffset) return std::unexpected(VaultHeadError::TooShort);
  // The kind byte is not verified yet and only picks the check. It lies inside the signed body,
  // and the chosen check passes its own expected kind to the parse.
  if (record[kSignedHeadKindOffset] == kVaultHeadDeviceKind) {
    auto first = verify_device_signed_head(record, authority.device_signers, authority.vault_id);
    // Any failure with the first list leads here, a signature mismatch as well as an unknown id,
    // so a device listed in both with different keys can still pass by the second.
    if (!first && !further.empty()) return verify_device_signed_head(record, further, authority.vault_id);
    return first;
  }
  return verify_person_signed_head(record, authority.person_signers, authority.vault_id);
}

Result<VerifiedHead, VaultHeadError> verify_head_with(const HeadVerifier& verifier, ByteView record,
                                                      std::span<const DeviceSigner> further) {
  if (const auto* mac = std::get_if<HeadMacKey>(&verifier)) {
    auto head = verify_vault_head_mac(mac->key, record);
    if (!head) return std::unexpected(head.error());
    return VerifiedHead{std::move(*head), {}};
  }
  const HeadAuthority* authority = std::get<const HeadAuthority*>(verifier);
  // A null authority accepts no signer, so the record is refused without being read.
  if (!authority) return std::unexpected(VaultHeadError::AuthorUnknown);
  return verify_signed_head(*authority, record, further);
}

}  // namespace zuvo
