// The sealed envelope of the agent personality.
#include "protocol/agent_personality_blob.h"

#include "protocol/context_labels.h"

namespace zuvo {

Result<Bytes, BlobOpenError> seal_personality_blob(bool use_v2, KeyView key, Id16View vault_id,
                                                   ByteView plaintext) {
  return seal_blob(use_v2, key, kPersonalityMagicV1, kPersonalityMagicV2, kPersonalityKind,
                   labels::kAadPersonality, vault_id, kPersonalityCap, plaintext);
}

Result<SecretBytes, BlobOpenError> decode_personality_blob(bool use_v2, KeyView key,
                                                           Id16View vault_id, ByteView blob) {
  return open_blob_exact(use_v2, key, kPersonalityMagicV1, kPersonalityMagicV2, kPersonalityKind,
                         labels::kAadPersonality, vault_id, kPersonalityCap, blob);
}

}  // namespace zuvo
