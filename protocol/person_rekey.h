// Key changes that rewrite sealed material without touching the data behind
// it: the password rewrap of "vault.meta" (every layout keeps its generation)
// and the re-wrap of the content key of notes and attachment blobs.
//
// Notes and attachment blobs share this head:
//   0 magic (4)   22 key-wrap nonce (24)   46 u16be wrapped-key length = 64
//   48 wrapped content key (64)   112 the rest, copied unchanged
#pragma once

#include <array>
#include <cstdint>

#include "protocol/aead.h"
#include "protocol/vault_meta.h"
#include "protocol/vault_meta_v0_2.h"

namespace zuvo {

// Replace password_salt, password_wrap_nonce and password_wrap; everything
// else (the Argon2 costs included) is kept. No range check here: the caller
// checked the costs when it verified the current password.
Result<Bytes, ProtocolError> rewrap_password(bool use_v2, const VaultMeta& meta, KeyView root_key,
                                             ByteView new_password,
                                             std::span<const uint8_t, 16> new_salt,
                                             NonceView new_nonce);
// "ZUV5" bytes.
Result<Bytes, ProtocolError> rewrap_password_v2(const VaultMeta& meta, KeyView root_key,
                                                ByteView new_password,
                                                std::span<const uint8_t, 16> new_salt,
                                                NonceView new_nonce);
// The 345 "ZUV1" bytes (version-1 purpose and AAD).
Result<Bytes, ProtocolError> rewrap_password_v1(const VaultMeta& meta, KeyView root_key,
                                                ByteView new_password,
                                                std::span<const uint8_t, 16> new_salt,
                                                NonceView new_nonce);
// "ZUV6", "ZUV8" and "ZUV7" records, rewritten in their own generation.
Result<Bytes, ProtocolError> rewrap_password_variant_a(const VaultMetaExt& meta, KeyView root_key,
                                                       ByteView new_password,
                                                       std::span<const uint8_t, 16> new_salt,
                                                       NonceView new_nonce);
Result<Bytes, ProtocolError> rewrap_password_variant_b(const VaultMetaExt& meta, KeyView root_key,
                                                       ByteView new_password,
                                                       std::span<const uint8_t, 16> new_salt,
                                                       NonceView new_nonce);
Result<Bytes, ProtocolError> rewrap_password_variant_c(const VaultMetaGen7& meta,
                                                       KeyView root_key, ByteView new_password,
                                                       std::span<const uint8_t, 16> new_salt,
                                                       NonceView new_nonce);

// 0: the record is not of an accepted form or does not open under the old
// key; 1: sealing under the new key failed. The input is never modified.
enum class RekeyFailure : uint8_t { CannotOpen = 0, SealFailed = 1 };

struct NoteRekeyResult {
  Bytes bytes;
  std::array<uint8_t, 16> second_id{};
  Key32 content_key;
  Nonce24 nonce{};
};
// Notes of both forms, each re-sealed with the wrap AAD of its own form
// (prefix, form byte, `note_id`, `second_id`). An "NC05" record needs only
// its first 112 bytes; any other is opened whole as a "ZU01" record, text
// included, and only one that opens is re-keyed.
Result<NoteRekeyResult, RekeyFailure> rekey_note_blob(ByteView note, Id16View second_id,
                                                      Id16View note_id, KeyView old_key,
                                                      KeyView new_key, NonceView new_nonce);
// "ZUA1" / "ZUA5" attachment blobs, each re-sealed with its own form's AAD
// (59 bytes: prefix, form byte, 16-byte id, 32-byte id).
Result<Bytes, RekeyFailure> rekey_attachment_blob(ByteView blob, std::span<const uint8_t, 32> id32,
                                                  Id16View id16, KeyView old_key, KeyView new_key,
                                                  NonceView new_nonce);

}  // namespace zuvo
