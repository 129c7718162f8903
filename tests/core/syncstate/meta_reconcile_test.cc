// Reconciling the local vault.meta with the server's copy.
#include <gtest/gtest.h>

#include "core/plugins/sync/planes/meta_reconcile.h"

namespace zuvo::sync {
namespace {

// The argument fills only the password salt, nonce and wrap. All other fields are the same in
// every record, so two of them differ on the password side alone and can be merged.
VaultMeta meta(uint8_t password_side) {
  VaultMeta m;
  m.vault_id.bytes.fill(1);
  m.kdf = KdfParams{65536, 3, 4, 0x13};
  m.password_salt.fill(password_side);
  m.password_wrap_nonce.fill(password_side);
  m.password_wrap.fill(password_side);
  m.recovery_salt.fill(2);
  m.items_key_id.bytes.fill(3);
  return m;
}

TEST(MetaReconcile, PasswordSideOnly) {
  VaultMeta a = meta(0x10), b = meta(0x20);
  // Each record gets an optional block the other lacks, so the merged record shows which side its
  // blocks came from.
  b.person_binding = PersonBinding{};
  a.membership = MembershipWrap{};
  // The byte-wise greater wrap wins, whichever record comes first.
  for (auto [first, second] : {std::pair{a, b}, std::pair{b, a}}) {
    // The wraps are filled with 0x10 and 0x20, so b supplies the password side in both orders, and
    // two devices that merge from opposite ends agree on it.
    auto merged = reconcile_vault_meta_records(first, second, second_password_side_wins(first, second));
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->password_wrap, b.password_wrap);
    EXPECT_EQ(merged->password_salt, b.password_salt);
    // The optional blocks are always the first record's.
    EXPECT_EQ(merged->membership, first.membership);
    EXPECT_EQ(merged->person_binding, first.person_binding);
  }
  // With false the first record keeps its password side, even though b's wrap is the greater one.
  auto local = merge_vault_meta(a, b, false);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->password_wrap, a.password_wrap);

  // From here each record changes one field outside the password side, and the merge is refused
  // instead of picking a value. The error tells which part differs.
  VaultMeta other_id = b;
  other_id.vault_id.bytes[0] = 9;
  EXPECT_EQ(reconcile_vault_meta_records(a, other_id, true).error(), MetaReconcileRefusal::VaultIdDiffers);
  VaultMeta recovery = b;
  recovery.recovery_wrap[0] = 1;
  EXPECT_EQ(reconcile_vault_meta_records(a, recovery, true).error(), MetaReconcileRefusal::SecondSlotDiffers);
  VaultMeta cost = a;
  cost.kdf.iterations = 4;
  EXPECT_EQ(reconcile_vault_meta_records(a, cost, true).error(), MetaReconcileRefusal::KdfOrThirdSlotDiffers);
  VaultMeta third = a;
  third.items_key_wrap[5] = 1;
  // The flag is false here and the refusal is the same: the choice of password side does not
  // bypass the comparison.
  EXPECT_EQ(reconcile_vault_meta_records(a, third, false).error(), MetaReconcileRefusal::KdfOrThirdSlotDiffers);
}

}  // namespace
}  // namespace zuvo::sync
