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

// The current nonces of notes the snapshot has an entry for.
NonceMap indexed_note_nonces(const NonceMap& current, const IndicesMap& snapshot);

}  // namespace zuvo::vault_indices
