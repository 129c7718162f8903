// "vault.retired-keys": the items keys this vault's rotations retired, oldest
// first. Another device may still push a note sealed under one of them (it
// synced before it took the rotation), and that copy must open here to be
// merged rather than set aside, also after a restart.
//
// Sealed blob, form 2 only (rotations exist only in the v0.2 family):
//   "ZUR5" | 1 | kind 1 | nonce (24) | u32be ciphertext length | ciphertext
// under the current items key; associated data: form-2 prefix (10) | 2 |
// u16be 23 | "zuvo-retired-items-keys" | items-key id (16).
// Plaintext: the keys, 32 bytes each, at most kRetiredItemsKeysMax of them.
// The file is re-sealed in each rotation's own commit, staged beside the
// files that rotation re-keys, so it always opens under the key vault.meta
// names.
#pragma once

#include <string_view>
#include <vector>

#include "protocol/aead.h"
#include "protocol/context_labels.h"
#include "protocol/result.h"
#include "protocol/secure.h"

namespace zuvo {

inline constexpr std::string_view kRetiredItemsKeysFileName = "vault.retired-keys";
inline constexpr size_t kRetiredItemsKeysMax = 1024;
inline constexpr BlobRecordKind kRetiredItemsKeysBlob{"ZUR5", "ZUR5", 1, labels::kAadRetiredItemsKeys,
                                                      kRetiredItemsKeysMax * 32};

// Seals `keys` (at most kRetiredItemsKeysMax, else PlaintextTooLarge).
Result<Bytes, BlobOpenError> seal_retired_items_keys(KeyView items_key, Id16View items_key_id,
                                                     const std::vector<Key32>& keys);
// The keys of a sealed file; a plaintext that is no whole number of keys is
// CiphertextTruncated.
Result<std::vector<Key32>, BlobOpenError> open_retired_items_keys(KeyView items_key, Id16View items_key_id,
                                                                  ByteView blob);

}  // namespace zuvo
