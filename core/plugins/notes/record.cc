// Encodes and decodes the sealed note record in both its forms.
#include "core/plugins/notes/record.h"

#include "core/log.h"
#include "core/plugins/live/crdt_doc.h"
#include "crdt/document.h"
#include "crdt/saved_text.h"
#include "protocol/utf8.h"

namespace zuvo::notes {
namespace {

// Lengths in the record are written high byte first, here and in put_u32: 0x0130 goes out as 01
// 30. The narrowing cast keeps the low eight bits of whatever the shift leaves.
void put_u16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void put_u32(Bytes& out, uint32_t v) {
  // The shift has to be a signed type: it runs 24, 16, 8, 0 and the loop ends when it reaches -8.
  // An unsigned one would wrap round and not end.
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}
void append(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }
void append(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

// Builds a whole record in two seals: the content key is sealed under the items key, then the
// plaintext under the content key. Changing the text later therefore needs just the second seal,
// which encode_update relies on. The caller supplies both nonces and must not repeat one under the
// same key; draw_fresh is how the callers here get them.
Result<Bytes, ProtocolError> encode_record(std::string_view magic, uint8_t version, KeyView items_key,
                                           const ItemsKeyIdBytes& items_key_id, const NoteId& note_id,
                                           KeyView content_key, NonceView wrap_nonce, NonceView content_nonce,
                                           ByteView plaintext) {
  // Checked before any sealing, so an oversized note costs no work and gets its own error, which
  // commit_nc05_text reports as TooLarge.
  if (plaintext.size() > MAX_PLAINTEXT_LEN) return std::unexpected(ProtocolError::PlaintextTooLarge);
  // Version, items key id and note id go into the associated data of both seals, so the record
  // opens only when the same three are given again. A record stored under another note's id fails
  // to open.
  Bytes waad = wrap_aad(version, items_key_id, note_id);
  auto wrapped = aead_seal(items_key, wrap_nonce, ByteView(content_key), waad);
  if (!wrapped) return std::unexpected(ProtocolError::AeadFailure);
  Bytes caad = content_aad(version, items_key_id, note_id);
  auto sealed = aead_seal(content_key, content_nonce, plaintext, caad);
  if (!sealed) return std::unexpected(ProtocolError::AeadFailure);
  // The sealed length must fit the four-byte field written below; without this check the cast
  // would cut it silently.
  if (sealed->size() > UINT32_MAX) return std::unexpected(ProtocolError::PlaintextTooLarge);
  Bytes out;
  out.reserve(kNoteHeaderBytes + sealed->size());
  // The order of these appends is the format. With a four-byte magic the version lands at byte 4,
  // the zero byte at 5 and the items key id at 6 to 21, the positions encode_update reads back.
  // Moving or resizing a field breaks it and every stored record.
  append(out, magic);
  out.push_back(version);
  out.push_back(0);
  append(out, ByteView(items_key_id));
  append(out, ByteView(wrap_nonce));
  put_u16(out, kWrappedKeyLen);
  append(out, ByteView(*wrapped));
  append(out, ByteView(content_nonce));
  put_u32(out, static_cast<uint32_t>(sealed->size()));
  append(out, ByteView(*sealed));
  return out;
}

// The random parts of one full seal. The wrap nonce is used under the items key, which outlives a
// single record, so it has to be new each time even though the content key is new as well.
struct Draws {
  Key32 content_key;
  Nonce24 wrap_nonce{};
  Nonce24 content_nonce{};
};

// Gives all three values or none: the first failed draw ends it with Csprng, so a partly filled
// Draws, with a nonce still all zero, does not reach a seal.
Result<Draws, ProtocolError> draw_fresh() {
  Draws d;
  if (!secure_random(d.content_key.span())) return std::unexpected(ProtocolError::Csprng);
  if (!secure_random(d.wrap_nonce)) return std::unexpected(ProtocolError::Csprng);
  if (!secure_random(d.content_nonce)) return std::unexpected(ProtocolError::Csprng);
  return d;
}

// Opens both sealed parts after the header checks; the first failing check ends it.
Result<std::pair<Key32, SecretBytes>, NoteDecodeError> open_record(ByteView r, std::string_view magic,
                                                                    uint8_t version, const NoteId& note_id,
                                                                    KeyView items_key,
                                                                    const ItemsKeyIdBytes& items_key_id) {
  const auto form = read_note_record_form(r);
  // Parse covers both a record whose form cannot be read and a readable one of the other form than
  // the caller asked for.
  if (!form || !record_opens_with(r, magic)) return std::unexpected(NoteDecodeError::Parse);
  // Each form has one version: 2 for Nc05, 1 for the other. A caller that pairs the Nc05 magic
  // with version 1 gets Parse before any key is used.
  if ((*form == NoteRecordForm::Nc05 ? 2 : 1) != version) return std::unexpected(NoteDecodeError::Parse);
  auto opened = open_note_record(r, *form, items_key, items_key_id, note_id);
  if (!opened) return std::unexpected(opened.error());
  return std::make_pair(std::move(opened->content_key), std::move(opened->plaintext));
}

}  // namespace

const char* note_decode_error_name(NoteDecodeError e) {
  switch (e) {
    case NoteDecodeError::Parse: return "Parse";
    case NoteDecodeError::ItemsKeyIdMismatch: return "ItemsKeyIdMismatch";
    case NoteDecodeError::OuterAead: return "OuterAead";
    case NoteDecodeError::InnerAead: return "InnerAead";
  }
  // Reached just for a value outside the enum; the switch has no default, so a compiler can warn
  // when a new error is added without a name.
  return "Parse";
}

Bytes wrap_aad(uint8_t version, const ItemsKeyIdBytes& items_key_id, const NoteId& note_id) {
  return note_wrap_aad(version, items_key_id, note_id);
}

Bytes content_aad(uint8_t version, const ItemsKeyIdBytes& items_key_id, const NoteId& note_id) {
  return note_content_aad(version, items_key_id, note_id);
}

// Magic and version are fixed together here and in encode_crdt_note_blob, and must agree with the
// pairing open_record checks, or the new record could not be read back.
Result<Bytes, ProtocolError> encode_note_blob_v1(KeyView items_key, const ItemsKeyIdBytes& items_key_id,
                                                 const NoteId& note_id, KeyView content_key,
                                                 NonceView wrap_nonce, NonceView content_nonce,
                                                 ByteView markdown) {
  return encode_record(kZu01Magic, 1, items_key, items_key_id, note_id, content_key, wrap_nonce, content_nonce,
                       markdown);
}

Result<Bytes, ProtocolError> encode_crdt_note_blob(KeyView items_key, const ItemsKeyIdBytes& items_key_id,
                                                   const NoteId& note_id, KeyView content_key,
                                                   NonceView wrap_nonce, NonceView content_nonce,
                                                   ByteView document) {
  return encode_record(kNc05Magic, 2, items_key, items_key_id, note_id, content_key, wrap_nonce, content_nonce,
                       document);
}

Result<Bytes, ProtocolError> encode_new_note(KeyView items_key, const ItemsKeyIdBytes& items_key_id,
                                             const NoteId& note_id, ByteView markdown) {
  auto d = TRY(draw_fresh());
  return encode_note_blob_v1(items_key, items_key_id, note_id, d.content_key.span(), d.wrap_nonce,
                             d.content_nonce, markdown);
}

// Draws a new content key for each save as well as new nonces, so nothing of the previous record
// is needed. encode_update differs: it keeps the content key and changes the nonce.
Result<Bytes, ProtocolError> seal_note_blob(KeyView items_key, const ItemsKeyIdBytes& items_key_id,
                                            const NoteId& note_id, ByteView document) {
  auto d = TRY(draw_fresh());
  return encode_crdt_note_blob(items_key, items_key_id, note_id, d.content_key.span(), d.wrap_nonce,
                               d.content_nonce, document);
}

// Reseals a decoded note with new text without the items key. The stored header, wrapped key
// included, is copied unchanged, so just the content nonce, length and sealed text differ from the
// old record. The note is taken by value because its content key is used up here.
Result<Bytes, ProtocolError> encode_update(DecodedNote note, ByteView markdown) {
  DecodedNote n = std::move(note);  // wiped when this scope ends
  Nonce24 nonce{};
  // The content key is the same as in the previous save, so this nonce must be new; two texts
  // sealed under one key and nonce would expose each other.
  if (!secure_random(nonce)) return std::unexpected(ProtocolError::Csprng);
  if (markdown.size() > MAX_PLAINTEXT_LEN) return std::unexpected(ProtocolError::PlaintextTooLarge);
  ItemsKeyIdBytes kid{};
  // The key id and version are read from the kept header and not from the current items key. The
  // associated data must match what a reader derives from that header, or the new content would
  // not open.
  std::copy(n.header.begin() + 6, n.header.begin() + 22, kid.begin());
  const uint8_t version = n.header[4];
  Bytes caad = content_aad(version, kid, n.note_id);
  auto sealed = aead_seal(n.content_key.span(), nonce, markdown, caad);
  if (!sealed) return std::unexpected(ProtocolError::AeadFailure);
  if (sealed->size() > UINT32_MAX) return std::unexpected(ProtocolError::PlaintextTooLarge);
  Bytes out;
  out.reserve(kNoteHeaderBytes + sealed->size());
  append(out, ByteView(n.header));
  append(out, ByteView(nonce));
  put_u32(out, static_cast<uint32_t>(sealed->size()));
  append(out, ByteView(*sealed));
  return out;
}

// Opens both seals in full and drops the result, so success means the record really decrypts with
// this key and note id, not merely that its header looks right.
Result<void, NoteDecodeError> check_note_record(ByteView record, std::string_view magic, uint8_t version,
                                                const NoteId& note_id, KeyView items_key,
                                                const ItemsKeyIdBytes& items_key_id) {
  auto r = open_record(record, magic, version, note_id, items_key, items_key_id);
  if (!r) return std::unexpected(r.error());
  return {};
}

std::optional<DecodedNote> decode_note(ByteView record, const NoteId& note_id, KeyView items_key,
                                       const ItemsKeyIdBytes& items_key_id) {
  auto r = open_record(record, kZu01Magic, 1, note_id, items_key, items_key_id);
  if (!r) {
    log_event(LogLevel::Debug, "protocol::blob",
              {{"message", "decode_note failed"}, {"stage", note_decode_error_name(r.error())}});
    return std::nullopt;
  }
  DecodedNote d;
  d.plaintext = std::move(r->second);
  // Keeps the leading key section, up to and including the wrapped key, for encode_update. It is
  // copied after open_record has succeeded, so a header that failed its checks is not carried into
  // a new record.
  std::copy(record.begin(), record.begin() + kNoteKeySectionBytes, d.header.begin());
  d.note_id = note_id;
  d.content_key = std::move(r->first);
  return d;
}

// Returns the saved document bytes, not text; note_doc_text or crdt::Document::load makes sense of
// them. The failing stage goes to the debug log alone, since callers get a plain none.
std::optional<SecretBytes> decode_crdt_note_blob(ByteView record, const NoteId& note_id, KeyView items_key,
                                                 const ItemsKeyIdBytes& items_key_id) {
  auto r = open_record(record, kNc05Magic, 2, note_id, items_key, items_key_id);
  if (!r) {
    log_event(LogLevel::Debug, "protocol::crdt_note_blob",
              {{"message", "decode_crdt_note_blob failed"}, {"stage", note_decode_error_name(r.error())}});
    return std::nullopt;
  }
  return std::move(r->second);
}

bool has_nc05_magic(ByteView bytes) {
  // An unreadable form is an empty optional, which compares unequal to Nc05. Damaged or short
  // input thus gives false and goes down the Markdown path of the readers below, where decode_note
  // rejects it.
  return read_note_record_form(bytes) == NoteRecordForm::Nc05;
}

std::optional<std::string> note_doc_text(ByteView document) {
  auto text = crdt::saved_document_text(document);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Keeps two failures apart: CannotOpen when the record does not decrypt, NoText when it does but
// the document yields no text. read_note_payload logs and reports them differently.
Result<std::string, Nc05DecodeError> decode_nc05_note(ByteView record, const NoteId& note_id, KeyView items_key,
                                                      const ItemsKeyIdBytes& items_key_id) {
  auto doc = decode_crdt_note_blob(record, note_id, items_key, items_key_id);
  if (!doc) return std::unexpected(Nc05DecodeError::CannotOpen);
  auto text = note_doc_text(doc->view());
  if (!text) return std::unexpected(Nc05DecodeError::NoText);
  return std::move(*text);
}

// Reads either form into the same secret buffer and folds all failures into none. Markdown bytes
// are returned without a UTF-8 check, so a caller that needs valid text should use
// read_note_payload.
std::optional<SecretBytes> decode_note_text(ByteView record, const NoteId& note_id, KeyView items_key,
                                            const ItemsKeyIdBytes& items_key_id) {
  if (has_nc05_magic(record)) {
    auto t = decode_nc05_note(record, note_id, items_key, items_key_id);
    if (!t) return std::nullopt;
    const SecretText text(std::move(*t));
    return SecretBytes{std::string_view(text)};
  }
  auto d = decode_note(record, note_id, items_key, items_key_id);
  if (!d) return std::nullopt;
  return std::move(d->plaintext);
}

namespace {
constexpr std::string_view kCmdTarget = "zuvo_core::plugins::notes::commands";

}  // namespace

// Failing to decrypt is logged at debug level, while content that decrypts but is not usable text
// is logged as an error, because the key was right and the stored data itself is bad.
Result<std::string, PayloadError> read_note_payload(ByteView record, const NoteId& note_id, KeyView items_key,
                                                    const ItemsKeyIdBytes& items_key_id) {
  if (has_nc05_magic(record)) {
    auto t = decode_nc05_note(record, note_id, items_key, items_key_id);
    if (t) return std::move(*t);
    if (t.error() == Nc05DecodeError::CannotOpen) {
      log_event(LogLevel::Debug, kCmdTarget,
                {{"message", "note read: NC05 decode returned CannotDecrypt"}, {"stage", "decode"},
                 {"outcome", "cannot_decrypt"}});
      return std::unexpected(PayloadError::CannotDecrypt);
    }
    log_event(LogLevel::Error, kCmdTarget,
              {{"message", "note read: NC05 payload was not a valid single-Text document"}, {"stage", "decode"},
               {"error_kind", "InvalidPlaintextEncoding"}});
    return std::unexpected(PayloadError::InvalidPlaintextEncoding);
  }
  auto d = decode_note(record, note_id, items_key, items_key_id);
  if (!d) {
    log_event(LogLevel::Debug, kCmdTarget,
              {{"message", "note read: decode_note returned CannotDecrypt"}, {"stage", "decode"},
               {"outcome", "cannot_decrypt"}});
    return std::unexpected(PayloadError::CannotDecrypt);
  }
  // Authentication shows that the bytes are those that were sealed, not that they are text: the
  // encoders accept any bytes. Hence the separate check before they become a string.
  if (!is_valid_utf8(std::string_view(reinterpret_cast<const char*>(d->plaintext.view().data()), d->plaintext.view().size()))) {
    log_event(LogLevel::Error, kCmdTarget,
              {{"message", "note read: post-AEAD plaintext is not valid UTF-8 — structural corruption suspected"},
               {"stage", "utf8_check"}, {"error_kind", "InvalidPlaintextEncoding"}});
    return std::unexpected(PayloadError::InvalidPlaintextEncoding);
  }
  return std::string(d->plaintext.text());
}

// Decrypts, loads and checks for the text object; a failure at any of the three is CannotDecrypt.
// `saved` may be null; otherwise it receives the bytes the document was loaded from, fit to pass
// to commit_nc05_text.
Result<crdt::Document, Nc05UpdateError> open_nc05_document(ByteView record, const NoteId& note_id,
                                                           const NoteKeys& keys, SecretBytes* saved) {
  auto plain = decode_crdt_note_blob(record, note_id, keys.items_key.span(), keys.items_key_id);
  if (!plain) return std::unexpected(Nc05UpdateError::CannotDecrypt);
  auto doc = crdt::Document::load(plain->view());
  if (!doc) return std::unexpected(Nc05UpdateError::CannotDecrypt);
  if (!live::crdt_text_object(*doc)) return std::unexpected(Nc05UpdateError::CannotDecrypt);
  // Comes last because load reads through a view of `plain`, and so that the caller's buffer stays
  // untouched on failure.
  if (saved) *saved = std::move(*plain);
  return std::move(*doc);
}

namespace {

// `saved` with the chunk of `change` appended, when the appended part stays
// within the rule of commit_nc05_text; none otherwise.
std::optional<SecretBytes> appended(const crdt::Document& doc, ByteView saved,
                                    const std::optional<crdt::ChangeHash>& change) {
  // The size of the full chunk at the front is the yardstick for how much may pile up behind it.
  // Zero means no such chunk was found, so the caller has to save afresh.
  const size_t compact = crdt::leading_document_chunk_size(saved);
  if (compact == 0) return std::nullopt;
  if (!change) return SecretBytes(saved);  // no edit: the same document
  auto found = doc.change_bytes(*change);
  if (!found) return std::nullopt;
  const SecretBytes chunk = SecretBytes::adopt(std::move(*found));
  const size_t total = saved.size() + chunk.size();
  // Appended changes may together be no larger than the leading chunk. With a leading chunk of
  // 1000 bytes and 1600 saved, a change of 300 gives 1900, a tail of 900, and is appended; a
  // change of 500 gives a tail of 1100, so none is returned and the whole document is saved anew.
  if (total - compact > compact || total > MAX_PLAINTEXT_LEN) return std::nullopt;
  SecretBytes out(total);
  auto dst = out.span();
  std::copy(saved.begin(), saved.end(), dst.begin());
  std::copy(chunk.view().begin(), chunk.view().end(), dst.begin() + static_cast<std::ptrdiff_t>(saved.size()));
  return out;
}

}  // namespace

// Sets the text, commits it and seals the result. `saved`, when given, must be the bytes this
// `doc` stood at before the edit: just the newest change is appended, so earlier changes absent
// from `saved` would be lost from the record. If sealing fails, `doc` already holds the edit.
Result<Bytes, Nc05UpdateError> commit_nc05_text(crdt::Document& doc, const NoteId& note_id, const NoteKeys& keys,
                                                std::string_view new_text, const std::array<uint8_t, 16>& actor,
                                                int64_t time_ms, std::optional<ByteView> saved,
                                                SecretBytes* sealed_plaintext) {
  // The actor must be set before the edit, so that the change is made in its name.
  doc.set_actor(actor);
  if (!doc.update_text(new_text)) return std::unexpected(Nc05UpdateError::CannotDecrypt);
  const auto change = doc.commit(time_ms);
  std::optional<SecretBytes> out;
  if (saved) out = appended(doc, *saved, change);
  // The full save serves three cases: no `saved` given, a tail grown past the limit, and bytes or
  // a change that could not be used.
  if (!out) out = SecretBytes::adopt(doc.save());
  auto sealed = seal_note_blob(keys.items_key.span(), keys.items_key_id, note_id, out->view());
  if (!sealed) {
    if (sealed.error() == ProtocolError::PlaintextTooLarge) return std::unexpected(Nc05UpdateError::TooLarge);
    if (sealed.error() == ProtocolError::Csprng) return std::unexpected(Nc05UpdateError::Random);
    return std::unexpected(Nc05UpdateError::CannotDecrypt);
  }
  // Handed over after sealing succeeded, so the caller's copy matches the returned record and can
  // be `saved` for the next commit.
  if (sealed_plaintext) *sealed_plaintext = std::move(*out);
  return std::move(*sealed);
}

// Passes no saved bytes, so each call writes the full document and leaves no appended tail.
Result<Bytes, Nc05UpdateError> update_nc05_text(ByteView record, const NoteId& note_id, const NoteKeys& keys,
                                                std::string_view new_text, const std::array<uint8_t, 16>& actor,
                                                int64_t time_ms) {
  auto doc = TRY(open_nc05_document(record, note_id, keys));
  return commit_nc05_text(doc, note_id, keys, new_text, actor, time_ms);
}

// Needs no key, so it is cheap, but it says nothing about whether the record opens. The size test
// comes first and keeps the fixed-offset copy of 24 bytes inside the input.
std::optional<NoteNonceState> read_note_nonce_header(ByteView bytes) {
  if (bytes.size() < 136) return std::nullopt;
  if (!read_note_record_form(bytes)) return std::nullopt;
  NoteNonceState n{};
  std::copy(bytes.begin() + kNoteNonceOffset, bytes.begin() + kNoteNonceOffset + 24, n.begin());
  return n;
}

}  // namespace zuvo::notes
