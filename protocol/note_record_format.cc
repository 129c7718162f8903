// Opening a sealed note record of either form.
#include "protocol/note_record_format.h"

#include "protocol/context_labels.h"

namespace zuvo {
namespace {

// Opens a record in two steps: the items key unwraps a content key, and that key opens the
// payload. open_note_record checks the header and lengths first, then the items-key id, and only
// then decrypts, so a caller can tell the stages apart by the error. The two AAD builders rebuild
// the bytes bound to each step; the content AAD extends the wrap AAD with a label, so a change to
// the first changes both.
void append(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }
void append(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

uint32_t get_u32(ByteView b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

}  // namespace

Bytes note_wrap_aad(uint8_t version, Id16View items_key_id, Id16View note_id) {
  Bytes aad;
  // Room for the longer content AAD (43 + 2 + 13), so note_content_aad can append without a new
  // allocation.
  aad.reserve(58);
  append(aad, version == 2 ? labels::kAadPrefixV2 : labels::kAadPrefixV1);
  aad.push_back(version);
  append(aad, ByteView(items_key_id));
  append(aad, ByteView(note_id));
  return aad;
}

Bytes note_content_aad(uint8_t version, Id16View items_key_id, Id16View note_id) {
  Bytes aad = note_wrap_aad(version, items_key_id, note_id);
  aad.push_back(static_cast<uint8_t>(kNoteContentLabel.size() >> 8));
  aad.push_back(static_cast<uint8_t>(kNoteContentLabel.size()));
  append(aad, kNoteContentLabel);
  return aad;
}

Result<OpenedNoteRecord, NoteOpenError> open_note_record(ByteView r, NoteRecordForm form, KeyView items_key,
                                                         Id16View items_key_id, Id16View note_id) {
  const std::string_view magic = form == NoteRecordForm::Nc05 ? kNc05Magic : kZu01Magic;
  const uint8_t version = form == NoteRecordForm::Nc05 ? 2 : 1;
  if (r.size() < kNoteRecordHeaderBytes) return std::unexpected(NoteOpenError::Parse);
  if (!record_opens_with(r, magic)) return std::unexpected(NoteOpenError::Parse);
  if (r[4] != version || r[5] != 0) return std::unexpected(NoteOpenError::Parse);
  if (r[46] != 0 || r[47] != kNoteWrappedKeyBytes) return std::unexpected(NoteOpenError::Parse);
  const uint32_t len = get_u32(r, 136);
  if (len < kAeadCommitmentBytes || len > kNoteMaxPlaintextBytes + kAeadCommitmentBytes)
    return std::unexpected(NoteOpenError::Parse);
  // An exact match, so bytes after the payload are refused as well as a cut-off record.
  if (r.size() != kNoteRecordHeaderBytes + len) return std::unexpected(NoteOpenError::Parse);
  if (!ct_equal(r.subspan(6, 16), ByteView(items_key_id))) return std::unexpected(NoteOpenError::ItemsKeyIdMismatch);
  // The caller's ids go into the AAD, so a record sealed for another note id fails here.
  auto key = aead_open(items_key, NonceView(r.subspan<22, 24>()), r.subspan(48, 64),
                       note_wrap_aad(version, items_key_id, note_id));
  // The length is checked before the fixed 32-byte span is made over the key.
  if (!key || key->size() != 32) return std::unexpected(NoteOpenError::OuterAead);
  OpenedNoteRecord opened{Key32(std::span<const uint8_t, 32>(key->data(), 32)), {}};
  auto plain = aead_open(opened.content_key.span(), NonceView(r.subspan<112, 24>()), r.subspan(kNoteRecordHeaderBytes),
                         note_content_aad(version, items_key_id, note_id));
  if (!plain) return std::unexpected(NoteOpenError::InnerAead);
  opened.plaintext = std::move(*plain);
  return opened;
}

}  // namespace zuvo
