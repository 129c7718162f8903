// The sealed note record (one file per note), drawn once for its two forms:
// "ZU01" holds the Markdown text, "NC05" a saved change history. Both share
// a 140-byte header (all integers big-endian):
//
//   0   4  magic "ZU01" | "NC05"
//   4   1  record version 1 | 2
//   5   1  reserved, 0
//   6  16  items-key id
//  22  24  key-wrap nonce
//  46   2  wrapped-key length, always 64
//  48  64  content key sealed under the items key
// 112  24  content nonce
// 136   4  ciphertext length n
// 140   n  payload sealed under the content key
//
// Wrap AAD (43): prefix of the record's version ‖ version ‖ items-key id ‖
// note id. Content AAD (58): the wrap AAD ‖ u16 13 ‖ "text/markdown". The
// writers and the text readers are the notes plug-in's
// (core/plugins/notes/record.h); the member-removal re-key opens records here.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "protocol/aead.h"
#include "protocol/record_magic.h"
#include "protocol/result.h"
#include "protocol/secure.h"

namespace zuvo {

inline constexpr std::string_view kZu01Magic = "ZU01";
inline constexpr std::string_view kNc05Magic = "NC05";

inline constexpr size_t kNoteRecordHeaderBytes = 140;
inline constexpr uint16_t kNoteWrappedKeyBytes = 64;
inline constexpr uint64_t kNoteMaxPlaintextBytes = 16ull * 1024 * 1024;
inline constexpr std::string_view kNoteContentLabel = "text/markdown";

enum class NoteRecordForm : uint8_t { Zu01, Nc05 };

// None for another magic or fewer than four bytes.
inline std::optional<NoteRecordForm> read_note_record_form(ByteView record) {
  if (record_opens_with(record, kNc05Magic)) return NoteRecordForm::Nc05;
  if (record_opens_with(record, kZu01Magic)) return NoteRecordForm::Zu01;
  return std::nullopt;
}

// Version 1 (ZU01) and 2 (NC05) take their own prefix.
Bytes note_wrap_aad(uint8_t version, Id16View items_key_id, Id16View note_id);
Bytes note_content_aad(uint8_t version, Id16View items_key_id, Id16View note_id);

// The checks of an open, in the order they are made: the header (magic,
// version, reserved byte, wrapped-key length, ciphertext length against the
// size), the items-key id, the key wrap, the payload.
enum class NoteOpenError : uint8_t { Parse, ItemsKeyIdMismatch, OuterAead, InnerAead };

struct OpenedNoteRecord {
  Key32 content_key;
  SecretBytes plaintext;
};
// Opens a whole record of `form` (ZU01 at version 1, NC05 at version 2).
Result<OpenedNoteRecord, NoteOpenError> open_note_record(ByteView record, NoteRecordForm form, KeyView items_key,
                                                         Id16View items_key_id, Id16View note_id);

}  // namespace zuvo
