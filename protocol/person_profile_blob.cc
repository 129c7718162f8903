// The sealed person profile.
#include "protocol/person_profile_blob.h"

#include "protocol/context_labels.h"

namespace zuvo {
namespace {
// Seals and opens one person's profile under a key the caller supplies. Both directions build
// their associated data through person_profile_aad, so a blob only opens with the ids it was
// sealed with.
constexpr uint8_t kProfileKind = 1;
}  // namespace

Bytes person_profile_aad(Id16View vault_id, Id16View profile_id) {
  Bytes aad = blob_aad_v2(labels::kAadPersonAiProfile, vault_id);
  aad.insert(aad.end(), profile_id.begin(), profile_id.end());
  return aad;
}

Result<Bytes, BlobOpenError> seal_person_profile_blob(KeyView profile_key, Id16View profile_id, Id16View vault_id,
                                                      ByteView plaintext) {
  // The two ids share a type, so the compiler cannot catch a swap: this function takes the profile
  // id first, person_profile_aad the vault id first.
  return seal_blob_with_aad(profile_key, kPersonProfileMagic, kProfileKind, person_profile_aad(vault_id, profile_id),
                            kPersonProfilePlaintextCap, plaintext);
}

Result<SecretBytes, BlobOpenError> open_person_profile_blob(KeyView profile_key, Id16View profile_id,
                                                            Id16View vault_id, ByteView blob) {
  static constexpr uint8_t kKinds[] = {kProfileKind};
  return open_blob_inline_aad(profile_key, kPersonProfileMagic, kKinds, person_profile_aad(vault_id, profile_id),
                              kPersonProfilePlaintextCap, blob);
}

}  // namespace zuvo
