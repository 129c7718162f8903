// Sealed envelope of the agent memory catalog ("ZUN1" / "ZUN5", kind byte 1,
// 1 MiB cap, exact length on open). The payload belongs to agent memory.
#pragma once

#include "protocol/context_labels.h"
#include "protocol/aead.h"

namespace zuvo {

inline constexpr std::string_view kAgentMemoryCatalogMagicV1 = "ZUN1";
inline constexpr std::string_view kAgentMemoryCatalogMagicV2 = "ZUN5";
inline constexpr uint8_t kAgentMemoryCatalogKind = 1;
inline constexpr uint64_t kAgentMemoryCatalogCap = 1048576;
inline constexpr BlobRecordKind kAgentMemoryCatalogBlob{kAgentMemoryCatalogMagicV1, kAgentMemoryCatalogMagicV2, kAgentMemoryCatalogKind, labels::kAadAgentMemoryCatalog, kAgentMemoryCatalogCap};

Result<Bytes, BlobOpenError> seal_agent_memory_catalog_blob(bool use_v2, KeyView key,
                                                            Id16View vault_id, ByteView plaintext);
Result<SecretBytes, BlobOpenError> decode_agent_memory_catalog_blob(bool use_v2, KeyView key,
                                                                    Id16View vault_id,
                                                                    ByteView blob);

}  // namespace zuvo
