// vault.meta reconciliation.
#include "core/plugins/sync/meta_reconcile.h"

#include <algorithm>

namespace zuvo::sync {

Result<VaultMeta, MetaReconcileRefusal> reconcile_vault_meta_records(const VaultMeta& first, const VaultMeta& second,
                                                                     bool take_second) {
  if (first.vault_id != second.vault_id) return std::unexpected(MetaReconcileRefusal::VaultIdDiffers);
  if (first.recovery_salt != second.recovery_salt || first.recovery_wrap_nonce != second.recovery_wrap_nonce ||
      first.recovery_wrap != second.recovery_wrap)
    return std::unexpected(MetaReconcileRefusal::SecondSlotDiffers);
  if (first.kdf != second.kdf) return std::unexpected(MetaReconcileRefusal::KdfOrThirdSlotDiffers);
  if (first.items_key_id != second.items_key_id || first.items_key_wrap_nonce != second.items_key_wrap_nonce ||
      first.items_key_wrap != second.items_key_wrap)
    return std::unexpected(MetaReconcileRefusal::KdfOrThirdSlotDiffers);
  VaultMeta out = take_second ? second : first;
  out.membership = first.membership;
  out.person_binding = first.person_binding;
  out.recovery_salt = first.recovery_salt;
  out.recovery_wrap_nonce = first.recovery_wrap_nonce;
  out.recovery_wrap = first.recovery_wrap;
  return out;
}

bool second_password_side_wins(const VaultMeta& first, const VaultMeta& second) {
  return std::lexicographical_compare(first.password_wrap.begin(), first.password_wrap.end(),
                                      second.password_wrap.begin(), second.password_wrap.end());
}

Result<VaultMeta, MetaReconcileRefusal> merge_vault_meta(const VaultMeta& local, const VaultMeta& server,
                                                         bool take_server_password_side) {
  return reconcile_vault_meta_records(local, server, take_server_password_side);
}

VaultMeta clone_vault_meta(const VaultMeta& meta) { return meta; }

}  // namespace zuvo::sync
