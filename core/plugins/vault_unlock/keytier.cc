// Key tiers of an unlocked slot and the subkeys derived from them.
#include <array>

#include "core/plugins/vault_unlock/state.h"
#include "protocol/subkey.h"

namespace zuvo {

KeyTier slot_key_tier(const UnlockedSlot& slot) {
  if (slot.group_key) return KeyTier{KeyTier::Kind::Group, slot.group_key->copy()};
  if (slot.owner_key) return KeyTier{KeyTier::Kind::Owner, slot.owner_key->copy()};
  invariant_failure("a group-less unlocked slot is owner-held");
}

void slot_set_group_key(UnlockedSlot& slot, Key32 key) { slot.group_key = std::move(key); }

std::optional<size_t> group_label_index(size_t owner_index) {
  // Owner-family index -> group-family index; -1 marks owner-only roles.
  static constexpr std::array<int, 29> kMap = {0,  1,  2,  3,  -1, 5,  6,  7,  -1, -1, 8,  9,  10, 11, 12,
                                               13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 15, 16, 21};
  if (owner_index >= kMap.size() || kMap[owner_index] < 0) return std::nullopt;
  return static_cast<size_t>(kMap[owner_index]);
}

Key32 singleton_subkey(const KeyTier& tier, bool use_v2, size_t owner_label) {
  if (owner_label >= kSubkeyLabelCount) invariant_failure("owner-only role requested from the group singleton tier");
  if (tier.kind == KeyTier::Kind::Owner)
    return derive_subkey(use_v2, tier.key.span(), static_cast<SubkeyLabel>(owner_label));
  auto group_index = group_label_index(owner_label);
  if (!group_index) invariant_failure("owner-only role requested from the group singleton tier");
  Key32 group_key = tier.key.copy();
  Key32 out = derive_subkey_v2_for(group_key.span(), *group_index);
  return out;  // the copy of the group key wipes itself here
}

}  // namespace zuvo
