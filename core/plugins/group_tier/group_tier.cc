// The group tier of one store.
#include "core/plugins/group_tier/group_tier.h"

#include "protocol/subkey.h"

namespace zuvo::group_tier {

// Only the group key and the label enter the derivation; the vault id and epoch are carried beside
// the subkey unchanged.
GroupTier group_tier_from_meta(std::span<const uint8_t, 32> group_key, const AccountHash& vault_id, uint64_t epoch,
                               size_t label) {
  Key32 working(group_key);
  return GroupTier{derive_subkey_v2_for(working.span(), label), vault_id, epoch};
}

// The group key is held by reference across the suspended read, so the caller must keep it alive
// until the result arrives.
asio::awaitable<Result<std::pair<GroupTier, VaultMetaExt>, GroupTierError>> read_group_tier(VaultIo& io, Path root,
                                                                                           const Key32& group_key,
                                                                                           size_t label) {
  auto bytes = co_await io.read(root / "vault.meta");
  if (!bytes) co_return std::unexpected(GroupTierError(bytes.error()));
  auto meta = parse_vault_meta_ext(*bytes);
  if (!meta) co_return std::unexpected(GroupTierError(MetaUnparsable{}));
  // The tier copies its fields out of the metadata first, because the next line moves that
  // metadata away.
  GroupTier tier = group_tier_from_meta(group_key.span(), meta->base.vault_id, meta->group_key_epoch, label);
  co_return std::make_pair(std::move(tier), std::move(*meta));
}

}  // namespace zuvo::group_tier
