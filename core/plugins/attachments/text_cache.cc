// The sealed per-attachment cache of extracted text.
#include "core/plugins/attachments/text_cache.h"

#include <cstring>

#include "core/plugins/vault_indices/calendar_dates.h"
#include "format/vault_io.h"
#include "protocol/attachment_text_format.h"
#include "protocol/canonical_json.h"
#include "protocol/context_labels.h"
#include "protocol/vault_meta.h"
#include "protocol/vault_meta_generation.h"

namespace zuvo::attachments {
namespace {

// Keeps the text extracted from an attachment in one sealed file per attachment under the vault
// root, and reads it back. Writing goes from record to encoded bytes to sealed blob to an atomic
// file write; reading runs these steps backwards, and a failure at any of them looks to the caller
// like an absent entry. Encoder and decoder must keep the same field order, and sealing and
// opening must build the same associated data, or existing files stop reading. The two loaders at
// the end start from a hex id and a key tier and work out the key and vault id themselves.
constexpr size_t kHeader = 34;

// Seven bits a byte, lowest first, with the top bit set on all but the last: 300 becomes 0xAC
// 0x02.
void put_varint(Bytes& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

// LEB128 of at most `max_bytes` bytes; a 5-byte form keeps its last byte <= 15.
std::optional<uint64_t> get_varint(ByteView b, size_t& i, size_t max_bytes) {
  uint64_t v = 0;
  for (size_t k = 0; k < max_bytes; ++k) {
    if (i >= b.size()) return std::nullopt;
    const uint8_t byte = b[i++];
    // Five bytes carry 35 bits, so the last may add only 4 for the value to fit 32 bits; likewise
    // the tenth byte of the long form may add only bit 63.
    if (max_bytes == 5 && k == 4 && byte > 15) return std::nullopt;
    if (max_bytes == 10 && k == 9 && byte > 1) return std::nullopt;
    v |= static_cast<uint64_t>(byte & 0x7F) << (7 * k);
    if ((byte & 0x80) == 0) return v;
  }
  return std::nullopt;
}

// Counts each byte that is not a UTF-8 continuation byte, which for valid text is the number of
// code points: "é" is two bytes and counts once. The result stops at UINT32_MAX instead of
// wrapping.
uint32_t count_chars(std::string_view s) {
  uint64_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return static_cast<uint32_t>(n > UINT32_MAX ? UINT32_MAX : n);
}

// The generation flag and the vault id come from a single read, so both describe the same state of
// vault.meta. The flag picks the key derivation; the id goes into the associated data.
std::optional<std::pair<bool, std::array<uint8_t, 16>>> vault_meta_identity(const Path& vault_root) {
  auto bytes = fs_sync::read_file(vault_root / "vault.meta");
  if (!bytes) return std::nullopt;
  const bool v5 = vault_meta_is_v2_family(*bytes);
  auto meta = parse_vault_meta(*bytes);
  if (!meta) return std::nullopt;
  return std::make_pair(v5, meta->vault_id.bytes);
}

}  // namespace

const char* source_format_name(SourceFormat f) {
  switch (f) {
    case SourceFormat::Pdf: return "pdf";
    case SourceFormat::Docx: return "docx";
    case SourceFormat::Text: return "text";
    case SourceFormat::Other: return "other";
    case SourceFormat::Audio: return "audio";
    case SourceFormat::Image: return "image";
  }
  // Reached only by a value outside the enumerators; the switch has no default.
  return "other";
}

const char* attachment_text_blob_error_message(AttachmentTextBlobError e) {
  using E = AttachmentTextBlobError;
  switch (e) {
    case E::TooShort: return "attachment-text blob too short to parse a header";
    case E::MagicMismatch: return "attachment-text blob magic mismatch (expected ZUE1)";
    case E::VersionMismatch: return "attachment-text blob protocol_version mismatch (expected 0x01)";
    case E::ExtractorVersionUnsupported: return "attachment-text blob extractor_version unsupported";
    case E::LengthOverCap: return "attachment-text ciphertext_len exceeds the plaintext cap";
    case E::LengthMismatch: return "attachment-text blob truncated relative to advertised ciphertext_len";
    case E::AeadFailed: return "attachment-text AEAD verification failed";
    case E::PlaintextOverCap: return "attachment-text plaintext exceeds the cap";
    case E::RandomUnavailable: return "OS CSPRNG unavailable for attachment-text nonce generation";
  }
  return "attachment-text AEAD verification failed";
}

Path text_cache_path(const Path& vault_root, const AttachmentId& id) {
  return vault_root / kTextCacheDirName / attachment_id_hex(id);
}

// Ties a blob to its vault, its attachment and the extractor version. A cache file copied under
// another attachment's name, or into another vault, fails to open because the data rebuilt there
// differs. The order and widths of the fields are part of the format.
Bytes attachment_text_aad(Id16View vault_id, AttachmentIdView id, uint8_t extractor_version) {
  Bytes aad;
  aad.reserve(82);
  detail::append(aad, labels::kAadPrefixV1);
  aad.push_back(1);
  detail::append_u16_prefixed(aad, labels::kAadAttachmentTextCache);
  detail::append(aad, ByteView(vault_id));
  detail::append(aad, ByteView(id));
  aad.push_back(extractor_version);
  return aad;
}

SecretBytes encode_extracted_text_record(const ExtractedTextRecord& r) {
  Bytes out;
  // The extra 48 bytes hold the other fields: 2 for status and format, up to 7 for the text
  // length, 5 for the count, 2 flags and a 32-byte digest. With that room the buffer does not grow
  // midway, which would free a block still holding the text.
  out.reserve(r.text.size() + 48);
  put_varint(out, static_cast<uint8_t>(r.status));
  put_varint(out, static_cast<uint8_t>(r.source_format));
  put_varint(out, r.text.size());
  detail::append(out, r.text);
  put_varint(out, r.char_count);
  out.push_back(r.truncated ? 1 : 0);
  if (r.model_digest) {
    out.push_back(1);
    detail::append(out, ByteView(*r.model_digest));
  } else {
    out.push_back(0);
  }
  return SecretBytes::adopt(std::move(out));
}

// Reads the fields in the order the encoder writes them and gives none at the first that is short
// or out of range. Status and format are checked before the cast, so no value beyond the accepted
// range becomes an enum.
std::optional<ExtractedTextRecord> decode_extracted_text_record(ByteView b) {
  size_t i = 0;
  ExtractedTextRecord r;
  auto status = get_varint(b, i, 5);
  if (!status || *status > 3) return std::nullopt;
  r.status = static_cast<ExtractedTextStatus>(*status);
  auto format = get_varint(b, i, 5);
  if (!format || *format > 5) return std::nullopt;
  r.source_format = static_cast<SourceFormat>(*format);
  auto len = get_varint(b, i, 10);
  // `i` never passes b.size(), so the subtraction cannot wrap. Comparing in 64 bits before the
  // cast keeps a huge length from being cut down to one that seems to fit.
  if (!len || *len > b.size() - i) return std::nullopt;
  // Copied out only once the whole record reads: a copy freed on a later
  // refusal would leave the text in the heap.
  const std::string_view text(reinterpret_cast<const char*>(b.data() + i), static_cast<size_t>(*len));
  i += static_cast<size_t>(*len);
  if (!is_valid_utf8(text)) return std::nullopt;
  auto chars = get_varint(b, i, 5);
  // At least one byte must follow the count, because the truncated flag is read next without
  // another length check.
  if (!chars || *chars > UINT32_MAX || i >= b.size()) return std::nullopt;
  r.char_count = static_cast<uint32_t>(*chars);
  // Flags must be exactly 0 or 1; any other byte refuses the record.
  if (b[i] > 1) return std::nullopt;
  r.truncated = b[i++] == 1;
  if (i >= b.size() || b[i] > 1) return std::nullopt;
  if (b[i++] == 1) {
    if (b.size() - i < 32) return std::nullopt;
    std::array<uint8_t, 32> d{};
    std::memcpy(d.data(), b.data() + i, 32);
    r.model_digest = d;
  }
  r.text.assign(text);
  return r;
}

// Takes the nonce from the caller, who must not use one twice with the same key.
// seal_attachment_text is the variant that draws a fresh random one.
Result<Bytes, AttachmentTextBlobError> seal_attachment_text_blob(KeyView text_key, Id16View vault_id,
                                                                 AttachmentIdView id, ByteView plaintext,
                                                                 NonceView nonce) {
  if (plaintext.size() > kTextRecordCap) return std::unexpected(AttachmentTextBlobError::PlaintextOverCap);
  const Bytes aad = attachment_text_aad(vault_id, id, kExtractorVersion);
  auto sealed = aead_seal(text_key, nonce, plaintext, aad);
  if (!sealed) return std::unexpected(AttachmentTextBlobError::AeadFailed);
  // Layout: 4 bytes of magic, format version, extractor version, 24 bytes of nonce, a 4-byte
  // big-endian ciphertext length, then the ciphertext. The first five parts add up to the 34 of
  // kHeader.
  Bytes out;
  out.reserve(kHeader + sealed->size());
  append_magic(out, kAttachmentTextMagic);
  out.push_back(1);
  out.push_back(kExtractorVersion);
  detail::append(out, ByteView(nonce));
  detail::append_u32be(out, static_cast<uint32_t>(sealed->size()));
  detail::append(out, *sealed);
  return out;
}

Result<Bytes, AttachmentTextBlobError> seal_attachment_text(KeyView text_key, Id16View vault_id, AttachmentIdView id,
                                                            ByteView plaintext) {
  Nonce24 nonce{};
  if (!secure_random(nonce)) return std::unexpected(AttachmentTextBlobError::RandomUnavailable);
  auto r = seal_attachment_text_blob(text_key, vault_id, id, plaintext, nonce);
  secure_wipe(nonce.data(), nonce.size());
  return r;
}

// The plain header checks come before decryption, so a foreign or outdated file gets its own error
// instead of a general AEAD failure. The size check must stay first: the fixed offsets below rely
// on 34 bytes being there.
Result<SecretBytes, AttachmentTextBlobError> open_attachment_text_blob(KeyView text_key, Id16View vault_id,
                                                                       AttachmentIdView id, ByteView f) {
  using E = AttachmentTextBlobError;
  if (f.size() < kHeader) return std::unexpected(E::TooShort);
  if (!is_attachment_text_record(f)) return std::unexpected(E::MagicMismatch);
  if (f[4] != 1) return std::unexpected(E::VersionMismatch);
  // Raising kExtractorVersion turns the files already stored into cache misses, since
  // read_text_cache answers none for this error.
  if (f[5] != kExtractorVersion) return std::unexpected(E::ExtractorVersionUnsupported);
  // The length sits at offset 30, after the nonce in bytes 6 to 29.
  const uint32_t n = detail::read_u32be(f.data() + 30);
  // The 32 bytes above the plaintext cap leave room for what sealing adds.
  if (n > kTextRecordCap + 32) return std::unexpected(E::LengthOverCap);
  // Must hold before the subspan below, which would otherwise reach past the end of the file.
  if (f.size() - kHeader < n) return std::unexpected(E::LengthMismatch);
  const Bytes aad = attachment_text_aad(vault_id, id, kExtractorVersion);
  auto plain = aead_open(text_key, NonceView(f.subspan<6, 24>()), f.subspan(kHeader, n), aad);
  if (!plain) return std::unexpected(E::AeadFailed);
  return std::move(*plain);
}

// An absent file, a wrong key, another extractor version and a malformed record all give none, so
// a caller cannot tell them apart.
std::optional<ExtractedTextRecord> read_text_cache(const Path& vault_root, KeyView text_key, Id16View vault_id,
                                                   const AttachmentId& id) {
  auto file = fs_sync::read_file(text_cache_path(vault_root, id));
  if (!file) return std::nullopt;
  auto plain = open_attachment_text_blob(text_key, vault_id, id, *file);
  if (!plain) return std::nullopt;
  return decode_extracted_text_record(plain->view());  // `plain` wipes itself
}

Result<void, IoError> write_text_cache(const Path& vault_root, KeyView text_key, Id16View vault_id,
                                       const AttachmentId& id, const ExtractedTextRecord& record) {
  // Encoded and sealed before the disk is touched, so a sealing failure neither creates the
  // directory nor disturbs an existing entry.
  SecretBytes plain = encode_extracted_text_record(record);
  auto sealed = seal_attachment_text(text_key, vault_id, id, plain.view());
  if (!sealed)
    return std::unexpected(io_error(IoErrorKind::Other, std::string("ZUE1 encode failed: ") +
                                                            attachment_text_blob_error_message(sealed.error())));
  TRY_VOID(fs_sync::create_vault_dir(vault_root, vault_root / kTextCacheDirName));
  return write_file_atomic(text_cache_path(vault_root, id), *sealed, true);
}

// Stores a transcript and returns the record as written. The source format is fixed to Audio,
// which is what load_transcript_text later asks for.
Result<ExtractedTextRecord, IoError> cache_extracted_text(const Path& vault_root, KeyView text_key, Id16View vault_id,
                                                          const AttachmentId& id, std::string_view text,
                                                          std::optional<std::array<uint8_t, 32>> model_digest) {
  // Counted over the full text before the clamp, so the count of a truncated record can exceed the
  // characters it stores.
  const uint32_t chars = count_chars(text);
  std::string_view kept = text;
  bool truncated = false;
  if (text.size() > kTranscriptClampBytes) {
    // text[cut] is the first byte dropped. While it is a continuation byte the cut moves back, so
    // no character is split: with a limit of 5, "abcdé" has the second byte of "é" at index 5, and
    // the cut ends at 4, keeping "abcd".
    size_t cut = kTranscriptClampBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    kept = text.substr(0, cut);
    truncated = true;
  }
  ExtractedTextRecord r;
  r.source_format = SourceFormat::Audio;
  r.model_digest = model_digest;
  // Text of white space alone is still recorded, with status Empty and no text, so the entry
  // exists although the loaders below answer none for it.
  if (vault_indices::trim_white_space(kept).empty()) {
    r.status = ExtractedTextStatus::Empty;
  } else {
    r.status = ExtractedTextStatus::Ok;
    r.text = std::string(kept);
    r.char_count = chars;
    r.truncated = truncated;
  }
  TRY_VOID(write_text_cache(vault_root, text_key, vault_id, id, r));
  return r;
}

asio::awaitable<IoResult<void>> remove_text_cache(VaultIo& storage, Path vault_root, AttachmentId id) {
  auto r = co_await storage.remove_file(text_cache_path(vault_root, id));
  // A file already gone counts as success, so removing twice is harmless.
  if (!r && r.error() != IoFailureKind::NotFound) co_return std::unexpected(r.error());
  co_return IoResult<void>{};
}

// Gives text only for a record with status Ok and non-empty text; a bad id, an unreadable
// vault.meta and a cache miss all end in none.
std::optional<LoadedText> load_extracted_text(const Path& vault_root, const KeyTier& tier, std::string_view id_hex) {
  auto id = parse_attachment_id_hex(id_hex);
  if (!id) return std::nullopt;
  auto ident = vault_meta_identity(vault_root);
  if (!ident) return std::nullopt;
  // The key depends on the tier and on the generation flag, so vault.meta has to be read first.
  Key32 key = singleton_subkey(tier, ident->first, subkey_label::kAttachmentText);
  auto rec = read_text_cache(vault_root, key.span(), ident->second, *id);
  if (!rec) return std::nullopt;
  if (rec->status != ExtractedTextStatus::Ok || rec->text.empty()) {
    // The rejected record may still hold text, which is overwritten before its memory is freed.
    secure_wipe(rec->text.data(), rec->text.size());
    return std::nullopt;
  }
  return LoadedText{std::move(rec->text), source_format_name(rec->source_format), rec->truncated};
}

// Same path as load_extracted_text, but it accepts only records whose source is Audio; text taken
// from a PDF, for example, is wiped and answered with none.
std::optional<std::string> load_transcript_text(const Path& vault_root, const KeyTier& tier, std::string_view id_hex) {
  auto id = parse_attachment_id_hex(id_hex);
  if (!id) return std::nullopt;
  auto ident = vault_meta_identity(vault_root);
  if (!ident) return std::nullopt;
  Key32 key = singleton_subkey(tier, ident->first, subkey_label::kAttachmentText);
  auto rec = read_text_cache(vault_root, key.span(), ident->second, *id);
  if (!rec) return std::nullopt;
  if (rec->status != ExtractedTextStatus::Ok || rec->source_format != SourceFormat::Audio || rec->text.empty()) {
    secure_wipe(rec->text.data(), rec->text.size());
    return std::nullopt;
  }
  return std::move(rec->text);
}

}  // namespace zuvo::attachments
