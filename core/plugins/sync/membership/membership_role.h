// The membership role of the unlock paths as the sync feature fills it: the
// device-binding claim, and the drain of a rotation the owner still owes the
// server.
#pragma once

#include "core/plugins/device_binding/claim.h"

namespace zuvo::sync {

class SyncMembershipRole : public device_binding::BindingClaimRole {
 public:
  asio::awaitable<std::optional<std::string>> drain_rotation_outbox(const VaultPathProvider& paths, VaultIo& io,
                                                                    VaultRuntimeState& state) override;
};

}  // namespace zuvo::sync
