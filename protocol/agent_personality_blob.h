// Sealed envelope of the agent personality ("ZUZ1" / "ZUZ5", kind byte 1,
// 256 KiB cap, exact length on open). The payload belongs to agent memory.
#pragma once

#include "protocol/context_labels.h"
#include "protocol/aead.h"

namespace zuvo {

inline constexpr std::string_view kPersonalityMagicV1 = "ZUZ1";
inline constexpr std::string_view kPersonalityMagicV2 = "ZUZ5";
inline constexpr uint8_t kPersonalityKind = 1;
inline constexpr uint64_t kPersonalityCap = 262144;
inline constexpr BlobRecordKind kPersonalityBlob{kPersonalityMagicV1, kPersonalityMagicV2, kPersonalityKind, labels::kAadPersonality, kPersonalityCap};

Result<Bytes, BlobOpenError> seal_personality_blob(bool use_v2, KeyView key, Id16View vault_id,
                                                   ByteView plaintext);
Result<SecretBytes, BlobOpenError> decode_personality_blob(bool use_v2, KeyView key,
                                                           Id16View vault_id, ByteView blob);

}  // namespace zuvo
