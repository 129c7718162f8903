// The vault head check chosen by the key tier.
#include "core/vault_head_check.h"

namespace zuvo {

Result<VaultHead, VaultHeadError> verify_vault_head_by_tier(const KeyTier& tier, ByteView record,
                                                            const HeadAuthority& signer_context,
                                                            std::span<const DeviceSigner> further) {
  // Any kind other than Group takes the MAC path, a kind added later included. That path ignores
  // signer_context.
  HeadVerifier verifier = tier.kind == KeyTier::Kind::Group ? HeadVerifier(&signer_context)
                                                             : HeadVerifier(HeadMacKey{tier.key.span()});
  auto verified = verify_head_with(verifier, record, further);
  if (!verified) return std::unexpected(verified.error());
  // Callers get the head alone; the rest of the verified result ends here, and a failure keeps its
  // own error.
  return std::move(verified->head);
}

}  // namespace zuvo
