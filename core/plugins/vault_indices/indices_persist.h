// Plaintext of "vault.indices" and the hydration rule.
//
// "vault.indices": sealed blob, magic "ZUI1", version 1, kind 3, nonce (24),
//   ciphertext length (u32 BE), ciphertext; plaintext cap 0x10000000.
//   Plaintext: nonces (map note id -> 24-byte nonce), then notes (map note
//   id -> NoteIndices, its 22 fields in order), both ascending by note id,
//   in the encoding of core/search/persist/wire.h.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <vector>

#include "core/plugins/vault_indices/indices_store.h"
#include "core/search/persist/wire.h"
#include "protocol/aead.h"

namespace zuvo::vault_indices {

inline constexpr char kIndicesMagic[4] = {'Z', 'U', 'I', '1'};
inline constexpr std::uint8_t kIndicesKind = 3;
inline constexpr std::uint32_t kIndicesPlaintextCap = 0x10000000;

using NonceMap = std::map<std::string, wire::Nonce, std::less<>>;

// Wipes the entries it still holds when it is released.
struct IndicesPayload {
  NonceMap nonces;
  IndicesMap notes;

  IndicesPayload() = default;
  IndicesPayload(IndicesPayload&&) noexcept = default;
  IndicesPayload& operator=(IndicesPayload&&) noexcept = default;
  IndicesPayload(const IndicesPayload&) = delete;
  IndicesPayload& operator=(const IndicesPayload&) = delete;
  ~IndicesPayload() {
    for (auto& [id, entry] : notes) wipe_note_indices(entry);
  }
};

SecretBytes encode_indices_payload_plaintext(const NonceMap& nonces, const IndicesMap& notes);
// Every element must decode; later duplicates replace earlier ones;
// trailing bytes are ignored.
std::expected<IndicesPayload, wire::DecodeError> decode_indices_payload_plaintext(ByteView plaintext);

struct HydrationPlan {
  std::vector<std::string> stale;
  std::vector<std::string> gone;
};
HydrationPlan plan_hydration(const NonceMap& stored_nonces, const IndicesMap& stored_notes,
                             const NonceMap& current_nonces);

// Drops gone notes from the stored map and installs the rest for `vault`;
// returns the stale note ids the interface must index again.
std::vector<std::string> hydrate_indices(VaultIndicesState& state, IndicesPayload stored,
                                         const NonceMap& current_nonces,
                                         std::optional<IndicesVaultTag> vault);

// The sealed file: AAD is the version-1 form over the vault-indices kind
// label and the vault's account hash (47 bytes).
Result<SecretBytes, BlobOpenError> open_vault_indices_blob(KeyView key, const AccountHash& vault, ByteView file);
Result<Bytes, BlobOpenError> seal_vault_indices_blob(KeyView key, const AccountHash& vault, ByteView plaintext);
// Nothing when the file does not open or its plaintext does not decode.
std::optional<IndicesPayload> load_indices_payload(KeyView key, const AccountHash& vault, ByteView file);
Result<Bytes, BlobOpenError> encode_vault_indices_payload(KeyView key, const AccountHash& vault,
                                                          const NonceMap& nonces, const IndicesMap& notes);

// The staleness marker: the current nonce of each note the snapshot has an
// entry for, where that entry was made from the file with that very nonce.
// An entry behind its file (saved, not yet applied again) gets no marker, so
// the next hydration reports its note stale rather than trusting it.
NonceMap indexed_note_nonces(const NonceMap& current, const IndicesMap& snapshot, const EntryNonces& made_from);

}  // namespace zuvo::vault_indices
