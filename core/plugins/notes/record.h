// The sealed note record (layout and opener in protocol/note_record_format.h):
// its writers, its openers by form and the readers of its text. Pure and
// synchronous; callers run it on the blocking-task runner.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crdt/document.h"
#include "protocol/aead.h"
#include "protocol/note_record_format.h"
#include "protocol/protocol_error.h"
#include "protocol/result.h"
#include "protocol/secure.h"

namespace zuvo::notes {

inline constexpr size_t kNoteHeaderBytes = kNoteRecordHeaderBytes;
inline constexpr size_t kNoteKeySectionBytes = 112;
inline constexpr size_t kNoteNonceOffset = 112;
inline constexpr size_t kNoteLengthOffset = 136;
inline constexpr uint16_t kWrappedKeyLen = kNoteWrappedKeyBytes;
inline constexpr uint64_t MAX_PLAINTEXT_LEN = kNoteMaxPlaintextBytes;
inline constexpr std::string_view kContentLabel = kNoteContentLabel;

using NoteId = std::array<uint8_t, 16>;
using ItemsKeyIdBytes = std::array<uint8_t, 16>;

using NoteDecodeError = NoteOpenError;
const char* note_decode_error_name(NoteDecodeError e);

// The vault's items key with its id, copied out of the Unlocked slot.
struct NoteKeys {
  Key32 items_key;
  ItemsKeyIdBytes items_key_id{};
  NoteKeys copy() const { return NoteKeys{items_key.copy(), items_key_id}; }
};

// An opened ZU01 record; the key and plaintext wipe themselves.
struct DecodedNote {
  SecretBytes plaintext;
  std::array<uint8_t, kNoteKeySectionBytes> header{};
  NoteId note_id{};
  Key32 content_key;
};

Bytes wrap_aad(uint8_t version, const ItemsKeyIdBytes& items_key_id, const NoteId& note_id);
Bytes content_aad(uint8_t version, const ItemsKeyIdBytes& items_key_id, const NoteId& note_id);

// Writers. Errors: ProtocolError::Csprng (a random draw failed),
// ProtocolError::PlaintextTooLarge, ProtocolError::AeadFailure (seal).
Result<Bytes, ProtocolError> encode_note_blob_v1(KeyView items_key, const ItemsKeyIdBytes& items_key_id,
                                                 const NoteId& note_id, KeyView content_key,
                                                 NonceView wrap_nonce, NonceView content_nonce,
                                                 ByteView markdown);
Result<Bytes, ProtocolError> encode_crdt_note_blob(KeyView items_key, const ItemsKeyIdBytes& items_key_id,
                                                   const NoteId& note_id, KeyView content_key,
                                                   NonceView wrap_nonce, NonceView content_nonce,
                                                   ByteView document);
// Fresh content key, key-wrap nonce and content nonce, drawn in that order.
Result<Bytes, ProtocolError> encode_new_note(KeyView items_key, const ItemsKeyIdBytes& items_key_id,
                                             const NoteId& note_id, ByteView markdown);
Result<Bytes, ProtocolError> seal_note_blob(KeyView items_key, const ItemsKeyIdBytes& items_key_id,
                                            const NoteId& note_id, ByteView document);
// Same content key, fresh content nonce; `note` is consumed and wiped.
Result<Bytes, ProtocolError> encode_update(DecodedNote note, ByteView markdown);

// Openers: no value on any failure (debug event with the failed check).
std::optional<DecodedNote> decode_note(ByteView record, const NoteId& note_id, KeyView items_key,
                                       const ItemsKeyIdBytes& items_key_id);
std::optional<SecretBytes> decode_crdt_note_blob(ByteView record, const NoteId& note_id, KeyView items_key,
                                                 const ItemsKeyIdBytes& items_key_id);
// The check that failed, for tests and diagnostics.
Result<void, NoteDecodeError> check_note_record(ByteView record, std::string_view magic, uint8_t version,
                                                const NoteId& note_id, KeyView items_key,
                                                const ItemsKeyIdBytes& items_key_id);

bool has_nc05_magic(ByteView bytes);

// The text object under the root key "text" of a saved document, read
// without building the document where its form allows.
std::optional<std::string> note_doc_text(ByteView document);

enum class Nc05DecodeError : uint8_t { CannotOpen, NoText };
Result<std::string, Nc05DecodeError> decode_nc05_note(ByteView record, const NoteId& note_id, KeyView items_key,
                                                      const ItemsKeyIdBytes& items_key_id);
// Either form to its text bytes (ZU01 not checked for UTF-8).
std::optional<SecretBytes> decode_note_text(ByteView record, const NoteId& note_id, KeyView items_key,
                                            const ItemsKeyIdBytes& items_key_id);

enum class PayloadError : uint8_t { CannotDecrypt, InvalidPlaintextEncoding };
Result<std::string, PayloadError> read_note_payload(ByteView record, const NoteId& note_id, KeyView items_key,
                                                    const ItemsKeyIdBytes& items_key_id);

// Replaces an NC05 record's text with one change by `actor` at `time_ms` and
// seals the saved document under a fresh content key.
// A text the document refuses, or a seal that fails other than for size or
// the random source, is a document that does not take the text: CannotDecrypt.
enum class Nc05UpdateError : uint8_t { CannotDecrypt, TooLarge, Random };
Result<Bytes, Nc05UpdateError> update_nc05_text(ByteView record, const NoteId& note_id, const NoteKeys& keys,
                                                std::string_view new_text, const std::array<uint8_t, 16>& actor,
                                                int64_t time_ms);
// The two halves of it: the record's document (opened, loaded, with a text
// object; `saved`, when given, receives the record's plaintext), and the new
// text committed to a document and sealed. A document whose commit failed is
// left with its pending edits: drop it.
Result<crdt::Document, Nc05UpdateError> open_nc05_document(ByteView record, const NoteId& note_id,
                                                           const NoteKeys& keys, SecretBytes* saved = nullptr);
// Without `saved` the whole document is saved. With it (the plaintext of the
// record the document was loaded from or last saved into) the new change's
// chunk is appended to those bytes instead, which load as the same document,
// as long as the changes appended since the document was last saved whole
// stay no larger than that saved document and the whole fits the record;
// otherwise the document is saved whole again. `sealed_plaintext`, when
// given, receives the plaintext of the new record.
Result<Bytes, Nc05UpdateError> commit_nc05_text(crdt::Document& doc, const NoteId& note_id, const NoteKeys& keys,
                                                std::string_view new_text, const std::array<uint8_t, 16>& actor,
                                                int64_t time_ms, std::optional<ByteView> saved = std::nullopt,
                                                SecretBytes* sealed_plaintext = nullptr);

// ---- content nonces

using NoteNonceState = std::array<uint8_t, 24>;
// The 24 bytes at 112 of a "ZU01"/"NC05" prefix of at least 136 bytes.
std::optional<NoteNonceState> read_note_nonce_header(ByteView bytes);

}  // namespace zuvo::notes
