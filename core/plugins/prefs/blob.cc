// The sealed preferences record "vault.prefs" and the document's size measures.
#include "core/plugins/prefs/blob.h"

#include <cstring>

#include "protocol/aead.h"
#include "protocol/canonical_json.h"
#include "protocol/context_labels.h"
#include "protocol/wipe.h"

namespace zuvo::prefs {
namespace {

// The kind byte of this record is the reserved byte, always 0.
constexpr uint8_t kReservedByte = 0;

// The same flag picks the form here and the magic in the seal and open functions, so both have to
// be passed the same value. Since the vault id is part of this data, a record sealed for one vault
// id fails authentication when opened with another.
Bytes prefs_aad(bool current_generation, const AccountHash& vault_id) {
  return blob_aad(current_generation ? BlobForm::V2 : BlobForm::V1, labels::kAadPrefs, vault_id.span());
}

// Two pairs need care. The kind byte is fixed at 0 for this record, so a kind mismatch is reported
// as a non-zero reserved byte, and a plaintext over the cap shares the code of a ciphertext length
// overflow.
PrefsBlobError from_envelope(BlobOpenError e) {
  switch (e) {
    case BlobOpenError::HeaderTooShort: return PrefsBlobError::HeaderTooShort;
    case BlobOpenError::MagicMismatch: return PrefsBlobError::MagicMismatch;
    case BlobOpenError::ProtocolVersionMismatch: return PrefsBlobError::ProtocolVersionMismatch;
    case BlobOpenError::KindMismatch: return PrefsBlobError::ReservedByteNonZero;
    case BlobOpenError::CiphertextLenOverflow: return PrefsBlobError::CiphertextLenOverflow;
    case BlobOpenError::PlaintextTooLarge: return PrefsBlobError::CiphertextLenOverflow;
    case BlobOpenError::CiphertextTruncated: return PrefsBlobError::CiphertextTruncated;
    case BlobOpenError::AeadFail: return PrefsBlobError::AeadFail;
    case BlobOpenError::RandomnessUnavailable: return PrefsBlobError::RandomnessUnavailable;
  }
  // Reached for a value outside the enumerators. The switch has no default, so a compiler that
  // checks enum switches can point out an enumerator without a case.
  return PrefsBlobError::AeadFail;
}

}  // namespace

std::string_view prefs_blob_error_label(PrefsBlobError error) {
  switch (error) {
    case PrefsBlobError::HeaderTooShort: return "header_too_short";
    case PrefsBlobError::MagicMismatch: return "magic_mismatch";
    case PrefsBlobError::ProtocolVersionMismatch: return "protocol_version_mismatch";
    case PrefsBlobError::ReservedByteNonZero: return "reserved_byte_non_zero";
    case PrefsBlobError::CiphertextLenOverflow: return "ciphertext_len_overflow";
    case PrefsBlobError::CiphertextTruncated: return "ciphertext_truncated";
    case PrefsBlobError::AeadFail: return "aead_fail";
    case PrefsBlobError::PlaintextParseFailed: return "plaintext_parse_failed";
    case PrefsBlobError::RandomnessUnavailable: return "randomness_unavailable";
  }
  return "aead_fail";
}

// Encodes the document, checks its size, draws a fresh nonce and hands all of it to
// write_sealed_blob. Failures of that call pass through from_envelope, so callers see one error
// type.
Result<Bytes, PrefsBlobError> seal_prefs_blob(bool current_generation, PrefsKeyView key,
                                              const AccountHash& vault_id, const Prefs& prefs) {
  const Bytes aad = prefs_aad(current_generation, vault_id);
  WipedText plain{write_prefs_canonical_json(prefs)};
  // Checked before the nonce is drawn, so an oversized document costs no randomness. A text of
  // exactly 65,536 bytes passes; 65,537 is refused.
  if (plain.text.size() > kPrefsPlaintextCap) return std::unexpected(PrefsBlobError::CiphertextLenOverflow);
  Nonce24 nonce{};
  if (!secure_random(nonce)) return std::unexpected(PrefsBlobError::RandomnessUnavailable);
  const ByteView plaintext(reinterpret_cast<const uint8_t*>(plain.text.data()), plain.text.size());
  auto record = write_sealed_blob(key, current_generation ? kPrefsMagicCurrent : kPrefsMagicLegacy, kReservedByte,
                                  aad, kPrefsPlaintextCap, plaintext, nonce);
  // Runs before the result is looked at, so the local nonce is wiped on failure as well as on
  // success.
  secure_wipe(nonce.data(), nonce.size());
  if (!record) return std::unexpected(from_envelope(record.error()));
  return std::move(*record);
}

// The caller's choice of generation is final here: a record with the other magic is refused, not
// retried. Use open_prefs_blob when the generation is unknown.
Result<Prefs, PrefsBlobError> open_prefs_record(bool current_generation, PrefsKeyView key,
                                                const AccountHash& vault_id, ByteView record) {
  const Bytes aad = prefs_aad(current_generation, vault_id);
  const uint8_t kinds[1] = {kReservedByte};
  auto plain = open_blob_inline_aad(key, current_generation ? kPrefsMagicCurrent : kPrefsMagicLegacy, kinds, aad,
                                    kPrefsPlaintextCap, record);
  if (!plain) return std::unexpected(from_envelope(plain.error()));
  auto doc = parse_prefs_canonical_json(plain->text());
  // Clears the decrypted text before the parse result is checked, so a document that fails to
  // parse does not leave early with its plaintext still in the buffer.
  plain->clear();
  if (!doc) return std::unexpected(PrefsBlobError::PlaintextParseFailed);
  return std::move(*doc);
}

Result<Prefs, PrefsBlobError> open_prefs_blob(PrefsKeyView key, const AccountHash& vault_id, ByteView record) {
  // The magic takes four bytes, so anything shorter cannot name a form.
  if (record.size() < 4) return std::unexpected(PrefsBlobError::HeaderTooShort);
  if (const auto form = read_prefs_blob_form(record))
    return open_prefs_record(*form == BlobForm::V2, key, vault_id, record);
  // With an unknown magic the length decides the error: 4 to 33 bytes give HeaderTooShort, 34 or
  // more give MagicMismatch. A known magic has already gone to open_prefs_record, which reports
  // its own length errors.
  if (record.size() < kPrefsHeaderBytes) return std::unexpected(PrefsBlobError::HeaderTooShort);
  return std::unexpected(PrefsBlobError::MagicMismatch);
}

// Encodes the whole document just to measure it, so the cost grows with the document. The text
// sits in a WipedText because it is the same plaintext a seal would encrypt.
size_t encoded_prefs_len(const Prefs& prefs) {
  const WipedText encoded{write_prefs_canonical_json(prefs)};
  return encoded.text.size();
}

// Counts a comma for the first member too, although JSON writes none there.
size_t set_entry_encoded_len(std::string_view text) { return canonical_json_string_len(normalize_nfc(text)) + 1; }

// value_len is the length of the clock's decimal text, not its value: a clock of 1500 is passed as
// 4.
size_t clock_entry_encoded_len(std::string_view name, size_t value_len) {
  return canonical_json_string_len(normalize_nfc(name)) + value_len + 2;
}

}  // namespace zuvo::prefs
