// Reconciling this device's vault.meta with the server's copy: the two may
// differ only on the password side (the first key slot, re-wrapped by a
// password change on any device); anything else is refused.
#pragma once

#include <cstdint>
#include <optional>

#include "protocol/result.h"
#include "protocol/secure.h"
#include "protocol/vault_meta.h"

namespace zuvo::sync {

enum class MetaReconcileRefusal : uint8_t { VaultIdDiffers, SecondSlotDiffers, KdfOrThirdSlotDiffers };

// The chosen record's password side, everything else (the optional
// membership and person-binding blocks included) from `first`.
Result<VaultMeta, MetaReconcileRefusal> reconcile_vault_meta_records(const VaultMeta& first, const VaultMeta& second,
                                                                     bool take_second);
// Take `second`'s password side exactly when its first-slot wrapped key is
// byte-wise greater: every device picks the same side of the same pair.
bool second_password_side_wins(const VaultMeta& first, const VaultMeta& second);

// The adoption step's merge (local, server): the server's password side
// when asked, else the local one; the local record's other fields.
Result<VaultMeta, MetaReconcileRefusal> merge_vault_meta(const VaultMeta& local, const VaultMeta& server,
                                                         bool take_server_password_side);

VaultMeta clone_vault_meta(const VaultMeta& meta);

// ---------------------------------------------------------------- roster extension

inline constexpr std::string_view kOrchestratorTarget = "zuvo_core::plugins::sync::orchestrator";

// A sealed membership roster: its ciphertext and the nonce it was sealed with.
struct RosterEnvelope {
  Nonce24 nonce{};
  Bytes ciphertext;
};
struct RosterMergeOutcome {
  bool resealed = false;          // the target holds the sealed union
  bool same_as_incoming = false;  // the union holds exactly the incoming rows
};
// Joins the local and the incoming roster into `target` (the roster slot of
// the record being adopted): both opened under the root key's membership
// subkey and read, their union sealed under a fresh nonce. An absent side
// reads as empty; without a root key, with a side that does not open or
// read, or when randomness or sealing fails, the target is left as it is
// and the skip is logged (stage "meta_phase", event "roster_merge_skipped").
RosterMergeOutcome merge_roster_extension(const Key32* root_key, std::optional<RosterEnvelope>& target,
                                          const std::optional<RosterEnvelope>& local,
                                          const std::optional<RosterEnvelope>& incoming,
                                          std::span<const uint8_t, 16> vault_id);

// The record to write when adopting `server` over `local`: the server's
// bytes, or, when the local roster holds rows the server's lacks, the
// server's record with the union of the two rosters. Records without a
// membership wrap on the server side carry no roster and stay as they are.
Bytes adopted_meta_with_roster_union(const Key32* root_key, ByteView local, const Bytes& server);

}  // namespace zuvo::sync
