// Re-wraps of "vault.meta" and content keys without touching the data.
#include "protocol/person_rekey.h"

#include <cstring>

#include "protocol/attachment_blob_format.h"
#include "protocol/context_labels.h"
#include "protocol/note_record_format.h"

namespace zuvo {
namespace {

using detail::append;

// Steps 1 to 4 of both rewraps: the record with the new salt, nonce and wrap.
Result<VaultMeta, ProtocolError> rewrapped(const VaultMeta& meta, KeyView root_key,
                                           ByteView new_password,
                                           std::span<const uint8_t, 16> new_salt,
                                           NonceView new_nonce, bool v2) {
  // The v2 flag picks both the key derivation and the associated data below, so the two stay in
  // step. The derivation takes the new salt but the vault id and costs already in the record,
  // which is why those must be carried over unchanged.
  Key32 key = TRY(v2 ? derive_password_key_v2(new_password, meta.vault_id.span(), new_salt, meta.kdf)
                     : derive_password_key_v1(new_password, meta.vault_id.span(), new_salt, meta.kdf));
  Bytes aad = v2 ? password_wrap_aad_v2(meta.kdf) : password_wrap_aad_v1(meta.kdf);
  // Sealing adds 32 bytes to the plaintext, so the 32-byte root key becomes the 64 bytes copied
  // into password_wrap below.
  auto wrap = aead_seal(key.span(), new_nonce, ByteView(root_key), aad);
  if (!wrap) return std::unexpected(ProtocolError::AeadFailure);
  // The copy is made only after derivation and sealing have succeeded, so a failure returns an
  // error and no half-changed record.
  VaultMeta out = meta;
  std::memcpy(out.password_salt.data(), new_salt.data(), 16);
  std::memcpy(out.password_wrap_nonce.data(), new_nonce.data(), 24);
  std::memcpy(out.password_wrap.data(), wrap->data(), 64);
  return out;
}

Result<VaultMetaExt, ProtocolError> rewrapped_ext(const VaultMetaExt& meta, KeyView root_key,
                                                  ByteView new_password,
                                                  std::span<const uint8_t, 16> new_salt,
                                                  NonceView new_nonce) {
  // The base always takes the version-2 path, whichever extended generation is written afterwards.
  // It is encoded and parsed back, so a base that the version-2 parser rejects ends the rewrap
  // before an extended record is built.
  Bytes base = TRY(rewrap_password_v2(meta.base, root_key, new_password, new_salt, new_nonce));
  VaultMetaExt out = meta;
  out.base = TRY(parse_vault_meta_v2(base));
  return out;
}

// 112 is 48 + 64, the end of the wrapped key, and bytes 46 and 47 read big-endian as 0 * 256 + 64.
// The size test comes first because it guards the two index reads. rewrap_head does no such check
// itself, so its callers run this before it.
bool has_wrapped_key_head(ByteView b) { return b.size() >= 112 && b[46] == 0 && b[47] == 64; }

// Opens the 64 bytes at 48 under the old key and re-seals them under the new.
Result<Bytes, RekeyFailure> rewrap_head(ByteView record, ByteView aad, KeyView old_key,
                                        KeyView new_key, NonceView new_nonce, Key32* key_out) {
  Nonce24 old_nonce{};
  std::memcpy(old_nonce.data(), record.data() + 22, 24);
  // The same associated data serves the open and the re-seal, so the record stays bound to the
  // same ids and form. Wrong ids fail here just as a wrong old key does.
  auto content_key = aead_open(old_key, old_nonce, record.subspan(48, 64), aad);
  secure_wipe(old_nonce.data(), old_nonce.size());
  // Exactly 32 bytes are required because the re-sealed key has to fill the 64-byte slot and the
  // Key32 below reads 32 bytes.
  if (!content_key || content_key->size() != 32) return std::unexpected(RekeyFailure::CannotOpen);
  auto sealed = aead_seal(new_key, new_nonce, content_key->view(), aad);
  if (!sealed) return std::unexpected(RekeyFailure::SealFailed);
  // The output has the input's length; only bytes 22 to 45 and 48 to 111 change. In a 500-byte
  // record, bytes 112 to 499 pass through as they are and still open, because the content key
  // itself stays the same and only its wrapping is new.
  Bytes out(record.begin(), record.end());
  std::memcpy(out.data() + 22, new_nonce.data(), 24);
  std::memcpy(out.data() + 48, sealed->data(), 64);
  if (key_out != nullptr) *key_out = Key32(std::span<const uint8_t, 32>(content_key->data(), 32));
  return out;
}

}  // namespace

Result<Bytes, ProtocolError> rewrap_password_v2(const VaultMeta& meta, KeyView root_key,
                                                ByteView new_password,
                                                std::span<const uint8_t, 16> new_salt,
                                                NonceView new_nonce) {
  // The final true has to agree with the version-2 encoder on the next line; rewrap_password_v1
  // pairs false with its own encoder.
  VaultMeta out = TRY(rewrapped(meta, root_key, new_password, new_salt, new_nonce, true));
  return encode_vault_meta_v2(out);
}

Result<Bytes, ProtocolError> rewrap_password_v1(const VaultMeta& meta, KeyView root_key,
                                                ByteView new_password,
                                                std::span<const uint8_t, 16> new_salt,
                                                NonceView new_nonce) {
  VaultMeta out = TRY(rewrapped(meta, root_key, new_password, new_salt, new_nonce, false));
  return encode_vault_meta_v1(out);
}

Result<Bytes, ProtocolError> rewrap_password(bool use_v2, const VaultMeta& meta, KeyView root_key,
                                             ByteView new_password,
                                             std::span<const uint8_t, 16> new_salt,
                                             NonceView new_nonce) {
  return use_v2 ? rewrap_password_v2(meta, root_key, new_password, new_salt, new_nonce)
                : rewrap_password_v1(meta, root_key, new_password, new_salt, new_nonce);
}

Result<Bytes, ProtocolError> rewrap_password_variant_a(const VaultMetaExt& meta, KeyView root_key,
                                                       ByteView new_password,
                                                       std::span<const uint8_t, 16> new_salt,
                                                       NonceView new_nonce) {
  // Variants a and b differ only in the encoder that follows; the rewrapped fields are produced in
  // the same way.
  VaultMetaExt out = TRY(rewrapped_ext(meta, root_key, new_password, new_salt, new_nonce));
  return encode_vault_meta_gen6(out);
}

Result<Bytes, ProtocolError> rewrap_password_variant_b(const VaultMetaExt& meta, KeyView root_key,
                                                       ByteView new_password,
                                                       std::span<const uint8_t, 16> new_salt,
                                                       NonceView new_nonce) {
  VaultMetaExt out = TRY(rewrapped_ext(meta, root_key, new_password, new_salt, new_nonce));
  return encode_vault_meta_gen8(out);
}

Result<Bytes, ProtocolError> rewrap_password_variant_c(const VaultMetaGen7& meta,
                                                       KeyView root_key, ByteView new_password,
                                                       std::span<const uint8_t, 16> new_salt,
                                                       NonceView new_nonce) {
  // Only the ext part is rewrapped. The person wrap lies outside it, so it is passed from the
  // input record straight to the encoder.
  VaultMetaExt out = TRY(rewrapped_ext(meta.ext, root_key, new_password, new_salt, new_nonce));
  return encode_vault_meta_gen7(out, meta.person_wrap);
}

Result<NoteRekeyResult, RekeyFailure> rekey_note_blob(ByteView note, Id16View second_id,
                                                      Id16View note_id, KeyView old_key,
                                                      KeyView new_key, NonceView new_nonce) {
  NoteRekeyResult r;
  if (read_note_record_form(note) == NoteRecordForm::Nc05) {
    // Only the head is opened on this path, so a note with damaged text after byte 112 is still
    // re-keyed, while the older form below refuses one.
    if (!has_wrapped_key_head(note)) return std::unexpected(RekeyFailure::CannotOpen);
    // The associated data takes the note id first, the reverse of this function's parameter order,
    // and both ids have the same type.
    r.bytes = TRY(rewrap_head(note, note_blob_aad(note_id, second_id), old_key, new_key,
                              new_nonce, &r.content_key));
  } else {
    // The older record: only a whole record that opens (its text too) under
    // the old key is re-keyed; the text itself is dropped at once.
    auto opened = open_note_record(note, NoteRecordForm::Zu01, old_key, note_id, second_id);
    if (!opened) return std::unexpected(RekeyFailure::CannotOpen);
    opened->plaintext.clear();
    // The whole-record open has already recovered the content key, so only the sealing half of
    // rewrap_head is repeated here, with the same offsets 22 and 48. The 1 is this form's byte in
    // the associated data.
    auto sealed = aead_seal(new_key, new_nonce, opened->content_key.view(), note_wrap_aad(1, note_id, second_id));
    if (!sealed) return std::unexpected(RekeyFailure::SealFailed);
    r.bytes.assign(note.begin(), note.end());
    std::memcpy(r.bytes.data() + 22, new_nonce.data(), 24);
    std::memcpy(r.bytes.data() + 48, sealed->data(), 64);
    // The move has to follow aead_seal, which still reads the key from opened.
    r.content_key = std::move(opened->content_key);
  }
  std::memcpy(r.second_id.data(), second_id.data(), 16);
  std::memcpy(r.nonce.data(), new_nonce.data(), 24);
  return r;
}

Result<Bytes, RekeyFailure> rekey_attachment_blob(ByteView blob, std::span<const uint8_t, 32> id32,
                                                  Id16View id16, KeyView old_key, KeyView new_key,
                                                  NonceView new_nonce) {
  if (blob.size() < 4) return std::unexpected(RekeyFailure::CannotOpen);
  const auto read_form = read_attachment_blob_form(blob);
  if (!read_form) return std::unexpected(RekeyFailure::CannotOpen);
  const BlobForm form = *read_form;
  // Has to pass before rewrap_head, which reads up to byte 112 without looking at the size.
  if (!has_wrapped_key_head(blob)) return std::unexpected(RekeyFailure::CannotOpen);
  Bytes aad;
  // 59 is 10 for the prefix, 1 for the form byte, 16 and 32 for the ids. The 16-byte id goes in
  // first although the parameters list the 32-byte one first; another order would not match the
  // data the key was sealed with.
  aad.reserve(59);
  append(aad, form == BlobForm::V2 ? labels::kAadPrefixV2 : labels::kAadPrefixV1);
  aad.push_back(static_cast<uint8_t>(form));
  append(aad, ByteView(id16));
  append(aad, ByteView(id32));
  // The null pointer means the caller gets no content key back, unlike the note path.
  return rewrap_head(blob, aad, old_key, new_key, new_nonce, nullptr);
}

}  // namespace zuvo
