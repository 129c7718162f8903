// The command that turns the active vault, held by its owner, into a shared
// vault: the gate around vault_migrate::run_b2b_migration (owner slot,
// unlocked person identity, the single vault operation permit) and its
// follow-up (slot snapshot and group key, the re-base flag in
// "sync-state.json", the person vault carrier, the quick-unlock credential).
//
// A start on a vault that is already shared answers its epoch and 0 stores.
// The re-base flag is what lets the next cycle publish its head over the
// server's owner-tier one, so the command does not answer success without
// it: a flag that cannot be written after a few attempts fails the command
// with Internal (the vault itself stays migrated), and a repeated start
// arms it again as long as no re-based head has been accepted here. It is
// armed once the new vault.meta is written and before the migration's
// journal goes, so a program stopped in between leaves the journal, and the
// unlock that finishes it arms the flag too.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/hooks.h"
#include "core/plugins/sync/enrolment/command_error.h"
#include "core/plugins/sync/person/person_account.h"
#include "core/plugins/sync/planes/rekey_rebase.h"
#include "protocol/result.h"

namespace zuvo::sync {

inline constexpr std::string_view kCommandsTarget = "zuvo_core::plugins::sync::commands";

struct B2bMigrationResult {
  uint64_t group_key_epoch = 0;
  uint64_t singletons_migrated = 0;
};
// {"group_key_epoch", "singletons_migrated"} in that order.
nlohmann::ordered_json b2b_migration_result_json(const B2bMigrationResult& r);

// `hooks` may be null (no quick-unlock credential to drop then).
asio::awaitable<Result<B2bMigrationResult, SyncCommandError>> start_b2b_migration(PersonContext& ctx, Hooks* hooks,
                                                                                   std::string owner_display_name);

}  // namespace zuvo::sync
