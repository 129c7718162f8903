// The sealed envelope of the agent personality.
#include "protocol/agent_personality_blob.h"

#include "protocol/context_labels.h"

namespace zuvo {

// Ties the general blob code to one record description, so that sealing and opening agree on it
// and callers supply just the form, key, vault id and bytes.
Result<Bytes, BlobOpenError> seal_personality_blob(bool use_v2, KeyView key, Id16View vault_id,
                                                   ByteView plaintext) {
  return seal_blob(blob_form(use_v2), kPersonalityBlob, key, vault_id, plaintext);
}

Result<SecretBytes, BlobOpenError> decode_personality_blob(bool use_v2, KeyView key,
                                                           Id16View vault_id, ByteView blob) {
  // The form is the caller's claim, not read from the blob; blob_form_from_magic can supply it.
  return open_blob_exact(blob_form(use_v2), kPersonalityBlob, key, vault_id, blob);
}

}  // namespace zuvo
