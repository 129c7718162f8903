// Sealed envelope of the personal dictionary ("ZUD1" / "ZUD5"; written with
// kind byte 2, kind 1 or 2 accepted; 4 MiB cap; trailing bytes ignored).
#pragma once

#include "protocol/context_labels.h"
#include "protocol/aead.h"

namespace zuvo {

inline constexpr std::string_view kDictionaryMagicV1 = "ZUD1";
inline constexpr std::string_view kDictionaryMagicV2 = "ZUD5";
inline constexpr uint8_t kDictionaryKindWritten = 2;
inline constexpr uint64_t kDictionaryCap = 4194304;
inline constexpr BlobRecordKind kDictionaryBlob{kDictionaryMagicV1, kDictionaryMagicV2, kDictionaryKindWritten, labels::kAadDictionary, kDictionaryCap};

Result<Bytes, BlobOpenError> seal_dictionary_blob(bool use_v2, KeyView key, Id16View vault_id,
                                                  ByteView plaintext);
// Keeps a given kind byte (vault migration re-seals with the source's byte 5).
Result<Bytes, BlobOpenError> reseal_dictionary_blob(bool use_v2, KeyView key, Id16View vault_id,
                                                    ByteView plaintext, uint8_t kind_byte);
Result<SecretBytes, BlobOpenError> open_personal_dictionary_blob(bool use_v2, KeyView key,
                                                                 Id16View vault_id, ByteView blob);

}  // namespace zuvo
