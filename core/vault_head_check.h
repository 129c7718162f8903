// The check of a vault head by the key tier of the vault's unlocked slot:
// owner tiers verify the MAC under the tier's key, the group tier verifies
// the signatures against the cycle's head authority. Sync's pull and the
// stored head state call it.
#pragma once

#include <span>

#include "core/session/slots.h"
#include "protocol/signed_head.h"

namespace zuvo {

Result<VaultHead, VaultHeadError> verify_vault_head_by_tier(const KeyTier& tier, ByteView record,
                                                            const HeadAuthority& signer_context,
                                                            std::span<const DeviceSigner> further = {});

}  // namespace zuvo
