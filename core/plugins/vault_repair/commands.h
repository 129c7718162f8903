// The "vault-repair" plug-in: `vault_repair` empties the default vault
// folder when no vault is open and it holds no "vault.meta" (removing a vault
// is vault deletion's). It keeps what may be the vault's only metadata: a
// "vault.meta" temporary of an interrupted write, "vault.meta.incoming" and
// ".b2b-migration-journal". `vault_residue_scan` counts what lies below that
// folder but those, so it offers a repair only for what the repair removes.
#pragma once

#include <vector>
#include <string_view>
#include <asio/awaitable.hpp>

#include "core/lifecycle.h"
#include "core/plugins/vault_unlock/lifecycle_context.h"

namespace zuvo::vault_repair {

using lifecycle::CommandReply;
using lifecycle::LifecycleContext;

inline constexpr std::string_view kLogTarget = "zuvo_desktop_lib::plugins::vault_repair::commands";

enum class VaultRepairErrorKind : uint8_t { VaultBusyAuth, VaultPresent, NothingToRepair, PartialDelete, Io };
struct VaultRepairError {
  VaultRepairErrorKind kind = VaultRepairErrorKind::Io;
  uint64_t remaining_count = 0;             // PartialDelete
  IoFailureKind io = IoFailureKind::Other;  // Io
  bool operator==(const VaultRepairError&) const = default;
};
lifecycle::J to_json(const VaultRepairError& e);

uint64_t count_residue_entries(const Path& folder);
asio::awaitable<Result<uint64_t, VaultRepairError>> vault_residue_scan(LifecycleContext& ctx);
asio::awaitable<Result<uint64_t, VaultRepairError>> vault_repair(LifecycleContext& ctx);

bool vault_repair_handles(std::string_view command);
// The names of its commands, in its table's order (for the catalogue).
std::vector<std::string_view> vault_repair_command_names();
asio::awaitable<CommandReply> invoke_vault_repair(LifecycleContext& ctx, std::string_view command);

}  // namespace zuvo::vault_repair
