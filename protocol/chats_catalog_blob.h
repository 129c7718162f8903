// Sealed envelope of the chats catalog ("ZUM1" / "ZUM5", kind byte 1,
// 4 MiB cap, exact length on open). The payload belongs to the chats feature.
#pragma once

#include "protocol/context_labels.h"
#include "protocol/aead.h"

namespace zuvo {

inline constexpr std::string_view kChatsCatalogMagicV1 = "ZUM1";
inline constexpr std::string_view kChatsCatalogMagicV2 = "ZUM5";
inline constexpr uint8_t kChatsCatalogKind = 1;
inline constexpr uint64_t kChatsCatalogCap = 4194304;
inline constexpr BlobRecordKind kChatsCatalogBlob{kChatsCatalogMagicV1, kChatsCatalogMagicV2, kChatsCatalogKind, labels::kAadChatsCatalog, kChatsCatalogCap};

Result<Bytes, BlobOpenError> seal_chats_catalog(bool use_v2, KeyView key, Id16View vault_id,
                                                ByteView plaintext);
// Chooses the form from the magic, then decode_chats_catalog_blob.
Result<SecretBytes, BlobOpenError> open_chats_catalog_blob(KeyView key, Id16View vault_id,
                                                           ByteView blob);
Result<SecretBytes, BlobOpenError> decode_chats_catalog_blob(bool use_v2, KeyView key,
                                                             Id16View vault_id, ByteView blob);

}  // namespace zuvo
