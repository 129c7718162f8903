/*
 * Hands the role's drain to the sync feature's free function and turns the outcome into an
 * optional: empty on success, otherwise the error's name.
 */
#include "core/plugins/sync/membership/membership_role.h"

#include "core/plugins/sync/membership/rotation_outbox.h"

namespace zuvo::sync {

asio::awaitable<std::optional<std::string>> SyncMembershipRole::drain_rotation_outbox(const VaultPathProvider& paths,
                                                                                      VaultIo& io,
                                                                                      VaultRuntimeState& state) {
  // Unqualified, the name would find this member itself.
  auto drained = co_await sync::drain_rotation_outbox(paths, io, state);
  if (!drained) co_return std::string(sync_command_error_name(drained.error()));
  co_return std::nullopt;
}

}  // namespace zuvo::sync
