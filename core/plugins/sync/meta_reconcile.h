// Reconciling this device's vault.meta with the server's copy: the two may
// differ only on the password side (the first key slot, re-wrapped by a
// password change on any device); anything else is refused.
#pragma once

#include <cstdint>

#include "protocol/result.h"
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

}  // namespace zuvo::sync
