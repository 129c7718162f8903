// The sealed envelope of the agent memory catalog.
#include "protocol/agent_memory_catalog_blob.h"

#include "protocol/context_labels.h"

namespace zuvo {

Result<Bytes, BlobOpenError> seal_agent_memory_catalog_blob(bool use_v2, KeyView key,
                                                            Id16View vault_id, ByteView plaintext) {
  return seal_blob(use_v2, key, kAgentMemoryCatalogMagicV1, kAgentMemoryCatalogMagicV2,
                   kAgentMemoryCatalogKind, labels::kAadAgentMemoryCatalog, vault_id,
                   kAgentMemoryCatalogCap, plaintext);
}

Result<SecretBytes, BlobOpenError> decode_agent_memory_catalog_blob(bool use_v2, KeyView key,
                                                                    Id16View vault_id,
                                                                    ByteView blob) {
  return open_blob_exact(use_v2, key, kAgentMemoryCatalogMagicV1, kAgentMemoryCatalogMagicV2,
                         kAgentMemoryCatalogKind, labels::kAadAgentMemoryCatalog, vault_id,
                         kAgentMemoryCatalogCap, blob);
}

}  // namespace zuvo
