// The "vault-delete" plug-in: `vault_delete` removes one vault from this
// device (its folder, sealed label and label key, device-local secret and
// person-vault carrier), then locks every vault. It asks for no credential:
// a vault whose credentials are lost can still be removed.
#pragma once

#include <vector>
#include <string_view>
#include <asio/awaitable.hpp>

#include "core/lifecycle.h"
#include "core/plugins/vault_unlock/lifecycle_context.h"

namespace zuvo::vault_delete {

using lifecycle::CommandReply;
using lifecycle::LifecycleContext;

inline constexpr std::string_view kLogTarget = "zuvo_core::plugins::vault_delete::commands";

enum class VaultDeleteErrorKind : uint8_t { VaultBusyAuth, VaultNotUnlocked, VaultNotFound, PartialDelete, Io };
struct VaultDeleteError {
  VaultDeleteErrorKind kind = VaultDeleteErrorKind::Io;
  uint64_t remaining_count = 0;
  IoFailureKind io = IoFailureKind::Other;
  static VaultDeleteError of(VaultDeleteErrorKind k) { return {k}; }
  bool operator==(const VaultDeleteError&) const = default;
};
lifecycle::J to_json(const VaultDeleteError& e);

// Removes the folder with everything in it (links are not followed);
// answers the number of failed attempts (0: all gone).
uint64_t vault_sweep_unlink(const Path& dir);

asio::awaitable<Result<void, VaultDeleteError>> vault_delete(LifecycleContext& ctx, std::string vault_id);

// Its commands: the check, the names in the table's order (for the
// catalogue) and the dispatch.
const lifecycle::CommandSet<LifecycleContext>& vault_delete_commands();

}  // namespace zuvo::vault_delete
