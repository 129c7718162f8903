// "vault.prefs": the sealed preferences record and the size measures of the
// document. Pure and synchronous; key material comes from the caller.
//
// Record (34-byte header, then the ciphertext):
//   magic "ZUP5" (current) | "ZUP1" (legacy) (4) | version 1 (1) | reserved 0 (1)
//   | nonce (24) | u32be ciphertext length N (4) | ciphertext (N = plaintext + 32)
// Plaintext: write_prefs_canonical_json of the document, at most 65,536 bytes.
// AAD (39 bytes): AAD prefix of the form (10) | form byte 1|2 | u16be 10
//   | "zuvo-prefs" | the 16-byte account hash of "vault.meta" (bytes 6..21).
//
//   auto record = seal_prefs_blob(current_generation, subkey.span(), meta.vault_id,
//                                 default_prefs());
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/plugins/prefs/document.h"
#include "protocol/prefs.h"
#include "protocol/prefs_blob_format.h"
#include "protocol/result.h"
#include "protocol/secure.h"
#include "protocol/vault_ids.h"

namespace zuvo::prefs {

inline constexpr std::string_view kPrefsFileName = "vault.prefs";
inline constexpr size_t kPrefsHeaderBytes = 34;
// Largest encoded document a record may hold.
inline constexpr size_t kPrefsPlaintextCap = 65'536;
// Largest encoded document to which additions may grow it.
inline constexpr size_t kPrefsHeadroomLimit = 61'440;

using PrefsKeyView = std::span<const uint8_t, 32>;

// Codes 0..8 in this order; the label is the `reason` of log events.
enum class PrefsBlobError : uint8_t {
  HeaderTooShort = 0,
  MagicMismatch = 1,
  ProtocolVersionMismatch = 2,
  ReservedByteNonZero = 3,
  CiphertextLenOverflow = 4,
  CiphertextTruncated = 5,
  AeadFail = 6,
  PlaintextParseFailed = 7,
  RandomnessUnavailable = 8,
};
std::string_view prefs_blob_error_label(PrefsBlobError error);

// The whole "vault.prefs" content. `current_generation` picks "ZUP5" (vaults
// whose "vault.meta" is not "ZUV1") or "ZUP1".
Result<Bytes, PrefsBlobError> seal_prefs_blob(bool current_generation, PrefsKeyView key,
                                              const AccountHash& vault_id, const Prefs& prefs);
// Opens a record of either generation, chosen by its magic.
Result<Prefs, PrefsBlobError> open_prefs_blob(PrefsKeyView key, const AccountHash& vault_id, ByteView record);
// Opens a record of the generation the caller names.
Result<Prefs, PrefsBlobError> open_prefs_record(bool current_generation, PrefsKeyView key,
                                                const AccountHash& vault_id, ByteView record);

// Length of the document's canonical text (the plaintext a seal would have).
size_t encoded_prefs_len(const Prefs& prefs);
// Bytes one member of a set adds: its NFC string plus the separating comma.
size_t set_entry_encoded_len(std::string_view text);
// Bytes one clock entry adds: NFC name string, the value's digits, ":" and ",".
size_t clock_entry_encoded_len(std::string_view name, size_t value_len);

}  // namespace zuvo::prefs
