// Sealed records bound to two ids (their own id and the vault's): the
// conversation blobs ("ZUJ1" / "ZUJ5") and the memory entries ("ZUX1" /
// "ZUX5"). The header is the sealed-blob header, but its version byte follows
// the generation (1 or 2) and the associated data carries both ids:
//   version prefix (10) ‖ form byte ‖ u16be label length ‖ label ‖ record id ‖ vault id
// Nothing may follow the ciphertext.
#pragma once

#include "protocol/aead.h"
#include "protocol/context_labels.h"

namespace zuvo {

struct IdBoundBlobKind {
  Magic magic_v1;
  Magic magic_v2;
  std::string_view label;
  uint64_t cap;
  Magic magic(bool use_v2) const { return use_v2 ? magic_v2 : magic_v1; }
};

inline constexpr IdBoundBlobKind kConversationBlob{"ZUJ1", "ZUJ5", labels::kAadChatConversation, 16777216};
inline constexpr IdBoundBlobKind kMemoryEntryBlob{"ZUX1", "ZUX5", labels::kAadAgentMemoryEntry, 262144};

Bytes id_bound_blob_aad(const IdBoundBlobKind& kind, bool use_v2, Id16View record_id, Id16View vault_id);

// Draws the nonce first: a failed draw is RandomnessUnavailable even for an
// oversized plaintext.
Result<Bytes, BlobOpenError> seal_id_bound_blob(const IdBoundBlobKind& kind, bool use_v2, KeyView key,
                                                Id16View vault_id, Id16View record_id, ByteView plaintext);
// Checks in order: length, magic of the generation, version byte, kind byte
// 1, declared length against cap + 32, exact length, then the commitment.
Result<SecretBytes, BlobOpenError> open_id_bound_blob(const IdBoundBlobKind& kind, bool use_v2, KeyView key,
                                                      Id16View vault_id, Id16View record_id, ByteView blob);

}  // namespace zuvo
