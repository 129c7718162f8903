// The sealed envelope of the agent memory catalog.
#include "protocol/agent_memory_catalog_blob.h"

#include "protocol/context_labels.h"

namespace zuvo {

// Seals and opens one kind of record through the shared blob envelope, with
// kAgentMemoryCatalogBlob giving both directions the same magics, kind byte, label and cap.
Result<Bytes, BlobOpenError> seal_agent_memory_catalog_blob(bool use_v2, KeyView key,
                                                            Id16View vault_id, ByteView plaintext) {
  return seal_blob(blob_form(use_v2), kAgentMemoryCatalogBlob, key, vault_id, plaintext);
}

Result<SecretBytes, BlobOpenError> decode_agent_memory_catalog_blob(bool use_v2, KeyView key,
                                                                    Id16View vault_id,
                                                                    ByteView blob) {
  // The form must be the one used for sealing: a "ZUN1" blob opened as form 2 gives MagicMismatch.
  return open_blob_exact(blob_form(use_v2), kAgentMemoryCatalogBlob, key, vault_id, blob);
}

}  // namespace zuvo
