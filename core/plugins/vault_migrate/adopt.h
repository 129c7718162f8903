// What the unlock settles of a vault's move into shared form: the journal a
// stopped migration left (decoded and completed here, see journal.h), and
// the stores of the earlier key tier when a newer vault.meta generation is
// adopted.
//
// The unlock reaches these through `MigrationRole` (core/session/roles.h);
// `JournalMigrationRole` is that role's real body, installed by the shell.
// purge_prior_generation_stores removes the earlier tier's stores. The store
// names and the journal's file name are in protocol/b2b_journal_format.h,
// which the unlock reads too.
#pragma once

#include <asio/awaitable.hpp>

#include <string_view>

#include "core/session/roles.h"
#include "core/vault_io.h"

namespace zuvo::vault_migrate {

// The files and folders sealed under an owner-tier key that no longer open
// once the vault is group tier, in the order they are removed. The
// quick-unlock credential goes between the two folder groups.
inline constexpr std::string_view kPriorGenerationFiles[] = {
    "vault.prefs",       "vault.attachments", "vault.themes",      "vault.chats",
    "vault.agent-memory", "vault.personality", "vault.search",      "vault.workspace",
    "vault.indices",     "vault.graph",       "vault.embeddings",  "vault.quickunlock",
    "vault.quickunlock.attempts", "vault.head-state",
};
inline constexpr std::string_view kPriorGenerationTextFolder = "attachments-text";
inline constexpr std::string_view kPriorGenerationFolders[] = {"chats", "memories"};
// Last: the personal dictionary is one of the re-sealed stores too, and an
// owner-tier copy left beside a group-tier vault.meta would never open.
inline constexpr std::string_view kPriorGenerationDictionary = "vault.dictionary";

// Removes the vault's quick-unlock credential files (reason
// "invalidate_credential", logged by the quick-unlock removal). Synchronous
// file work: run it on the blocking-task runner.
void invalidate_credential(const Path& vault_dir);

// Removes every store above from `vault_dir`, each folder with its content,
// and the quick-unlock credential. Every outcome is ignored: a store that is
// left behind is refused by its opener later, never read as another tier's.
asio::awaitable<void> purge_prior_generation_stores(VaultIo& io, Path vault_dir);

// The unlock's migration role over the functions above and journal.h.
class JournalMigrationRole final : public MigrationRole {
 public:
  MigrationStepResult stage_meta_b2b(const Bytes& journal, Bytes* staged_meta) override;
  asio::awaitable<MigrationStepResult> finish_b2b_journal(VaultIo& io, const Bytes& journal,
                                                          const std::filesystem::path& root) override;
  asio::awaitable<void> purge_prior_generation_stores(VaultIo& io, const std::filesystem::path& root) override;
};

}  // namespace zuvo::vault_migrate
