// The sealed person profile ("vault.person-ai" and its copy on the server):
// one person's own data in a shared vault, under a key of that person's
// phrase. Header: "ZUY5" | 1 | kind 1 | nonce (24) | u32be ciphertext length.
// Associated data (64): form-2 prefix (10) | 2 | u16be 19 | kind label (19) |
// vault id (16) | profile id (16), so a profile opens only for the same
// person in the same vault. Bytes after the ciphertext are ignored.
#pragma once

#include "protocol/aead.h"

namespace zuvo {

inline constexpr std::string_view kPersonProfileMagic = "ZUY5";
inline constexpr uint64_t kPersonProfilePlaintextCap = 16'777'216;

Bytes person_profile_aad(Id16View vault_id, Id16View profile_id);
// Draws a fresh nonce.
Result<Bytes, BlobOpenError> seal_person_profile_blob(KeyView profile_key, Id16View profile_id, Id16View vault_id,
                                                      ByteView plaintext);
Result<SecretBytes, BlobOpenError> open_person_profile_blob(KeyView profile_key, Id16View profile_id,
                                                            Id16View vault_id, ByteView blob);

}  // namespace zuvo
