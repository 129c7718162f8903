// The group tier of a shared vault: one store's subkey of the current group
// key, with the vault id and the group-key epoch of its "vault.meta"
// (read_group_tier). The member-names and device-binding stores, their
// commands and their sync planes build one for every access.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <span>
#include <utility>
#include <variant>

#include "core/vault_io.h"
#include "protocol/secure.h"
#include "protocol/vault_ids.h"
#include "protocol/vault_meta_v0_2.h"

namespace zuvo::group_tier {

struct GroupTier {
  Key32 subkey;
  AccountHash vault_id;
  uint64_t epoch = 0;
};

// The storage read's failure kind unchanged, or MetaUnparsable: the file
// reads but is not an extended generation ("ZUV6" to "ZUV8").
struct MetaUnparsable {
  bool operator==(const MetaUnparsable&) const = default;
};
using GroupTierError = std::variant<IoFailureKind, MetaUnparsable>;

// `label` is a group-family subkey label (group_subkey::kMemberNames,
// group_subkey::kDeviceBindings).
GroupTier group_tier_from_meta(std::span<const uint8_t, 32> group_key, const AccountHash& vault_id, uint64_t epoch,
                               size_t label);

asio::awaitable<Result<std::pair<GroupTier, VaultMetaExt>, GroupTierError>> read_group_tier(VaultIo& io, Path root,
                                                                                           const Key32& group_key,
                                                                                           size_t label);

}  // namespace zuvo::group_tier
