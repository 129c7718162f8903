// The sealed list of retired items keys.
#include "protocol/retired_keys_format.h"

namespace zuvo {

// Packs retired keys end to end into one sealed blob and unpacks them again in the same order;
// both directions need the same items key and key id.
Result<Bytes, BlobOpenError> seal_retired_items_keys(KeyView items_key, Id16View items_key_id,
                                                     const std::vector<Key32>& keys) {
  if (keys.size() > kRetiredItemsKeysMax) return std::unexpected(BlobOpenError::PlaintextTooLarge);
  SecretBytes plain(keys.size() * 32);
  // Key i fills bytes i * 32 to i * 32 + 31.
  for (size_t i = 0; i < keys.size(); ++i) std::copy(keys[i].data(), keys[i].data() + 32, plain.data() + i * 32);
  return seal_blob(BlobForm::V2, kRetiredItemsKeysBlob, items_key, items_key_id, plain.view());
}

Result<std::vector<Key32>, BlobOpenError> open_retired_items_keys(KeyView items_key, Id16View items_key_id,
                                                                  ByteView blob) {
  auto plain = open_blob_exact(BlobForm::V2, kRetiredItemsKeysBlob, items_key, items_key_id, blob);
  if (!plain) return std::unexpected(plain.error());
  // Without this check a 70-byte plaintext would make the third key read bytes 64 to 95, past the
  // end. An empty plaintext passes and gives an empty list.
  if (plain->size() % 32 != 0) return std::unexpected(BlobOpenError::CiphertextTruncated);
  std::vector<Key32> keys;
  keys.reserve(plain->size() / 32);
  for (size_t off = 0; off < plain->size(); off += 32)
    keys.emplace_back(std::span<const uint8_t, 32>(plain->data() + off, 32));
  return keys;
}

}  // namespace zuvo
