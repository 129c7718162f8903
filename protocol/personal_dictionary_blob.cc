// The sealed envelope of the personal dictionary.
#include "protocol/personal_dictionary_blob.h"

#include "protocol/context_labels.h"

namespace zuvo {

// Seals and opens the dictionary in either of two forms chosen by use_v2. Both seal functions end
// here, where a copy of the shared record description gets the caller's kind byte.
Result<Bytes, BlobOpenError> reseal_dictionary_blob(bool use_v2, KeyView key, Id16View vault_id,
                                                    ByteView plaintext, uint8_t kind_byte) {
  BlobRecordKind kind = kDictionaryBlob;
  kind.kind_byte = kind_byte;
  return seal_blob(blob_form(use_v2), kind, key, vault_id, plaintext);
}

Result<Bytes, BlobOpenError> seal_dictionary_blob(bool use_v2, KeyView key, Id16View vault_id,
                                                  ByteView plaintext) {
  return reseal_dictionary_blob(use_v2, key, vault_id, plaintext, kDictionaryKindWritten);
}

Result<SecretBytes, BlobOpenError> open_personal_dictionary_blob(bool use_v2, KeyView key,
                                                                 Id16View vault_id, ByteView blob) {
  // use_v2 sets both the associated data and the expected magic, so it has to be the value used at
  // sealing.
  Bytes aad = blob_aad(blob_form(use_v2), labels::kAadDictionary, vault_id);
  // A kind byte given to reseal_dictionary_blob has to be in this list for the blob to open here.
  static constexpr uint8_t kAccepted[] = {1, 2};
  return open_blob_inline_aad(key, use_v2 ? kDictionaryMagicV2 : kDictionaryMagicV1, kAccepted,
                              aad, kDictionaryCap, blob);
}

}  // namespace zuvo
