// The sealed envelope of the chats catalog.
#include "protocol/chats_catalog_blob.h"

#include "protocol/context_labels.h"

namespace zuvo {

// Binds the shared blob sealing and opening routines to the chats catalog's record kind, so both
// directions use the same magics, label and size cap; callers either name the form or let the
// blob's magic select it.
Result<Bytes, BlobOpenError> seal_chats_catalog(bool use_v2, KeyView key, Id16View vault_id,
                                                ByteView plaintext) {
  return seal_blob(blob_form(use_v2), kChatsCatalogBlob, key, vault_id, plaintext);
}

Result<SecretBytes, BlobOpenError> open_chats_catalog_blob(KeyView key, Id16View vault_id,
                                                           ByteView blob) {
  // An unrecognised magic returns its error here, before any decryption is tried.
  BlobForm form = TRY(blob_form_from_magic(blob, kChatsCatalogBlob));
  return decode_chats_catalog_blob(form == BlobForm::V2, key, vault_id, blob);
}

Result<SecretBytes, BlobOpenError> decode_chats_catalog_blob(bool use_v2, KeyView key,
                                                             Id16View vault_id, ByteView blob) {
  return open_blob_exact(blob_form(use_v2), kChatsCatalogBlob, key, vault_id, blob);
}

}  // namespace zuvo
