/*
 * Adapts the journal functions to the role interface the unlock calls, and clears stores left from
 * the earlier key tier. The role's methods take raw journal bytes and decode them afresh on each
 * call, so they share no state and neither depends on the other having run. Detailed errors are
 * folded into the coarser result codes of the role. The purge works through files, folders and the
 * credential one after another and reports nothing back.
 */
#include "core/plugins/vault_migrate/adopt.h"

#include <string>

#include "core/plugins/quick_unlock/record.h"
#include "core/plugins/vault_migrate/journal.h"
#include "core/task.h"

namespace zuvo::vault_migrate {

namespace {

// Keeps a storage failure apart from the rest: Io becomes IoFailure, while InvalidRecord, for
// instance, becomes OtherFailure.
MigrationStepResult step_result(MigrationStepError error) {
  return error == MigrationStepError::Io ? MigrationStepResult::IoFailure : MigrationStepResult::OtherFailure;
}

}  // namespace

void invalidate_credential(const Path& vault_dir) {
  quick_unlock::remove_quick_unlock_file(vault_dir, "invalidate_credential");
}

asio::awaitable<void> purge_prior_generation_stores(VaultIo& io, Path vault_dir) {
  for (std::string_view name : kPriorGenerationFiles) co_await io.remove_file(vault_dir / std::string(name));
  co_await io.remove_dir_all(vault_dir / std::string(kPriorGenerationTextFolder));
  // The job carries its own copy of the path, so it does not refer to this coroutine's frame while
  // it runs on the blocking runner.
  auto job = [dir = vault_dir] {
    invalidate_credential(dir);
    return true;
  };
  co_await run_blocking(std::move(job));
  for (std::string_view name : kPriorGenerationFolders) co_await io.remove_dir_all(vault_dir / std::string(name));
  co_await io.remove_file(vault_dir / std::string(kPriorGenerationDictionary));
}

MigrationStepResult JournalMigrationRole::stage_meta_b2b(const Bytes& journal, Bytes* staged_meta) {
  auto decoded = decode_b2b_journal(journal);
  // On failure `*staged_meta` is left as it was, so read it only after Ok.
  if (!decoded) return step_result(decoded.error());
  *staged_meta = std::move(decoded->new_meta);
  return MigrationStepResult::Ok;
}

asio::awaitable<MigrationStepResult> JournalMigrationRole::finish_b2b_journal(VaultIo& io, const Bytes& journal,
                                                                              const std::filesystem::path& root) {
  auto decoded = decode_b2b_journal(journal);
  if (!decoded) co_return step_result(decoded.error());
  auto finished = co_await vault_migrate::finish_b2b_journal(io, root, *decoded);
  if (!finished) co_return step_result(finished.error());
  co_return MigrationStepResult::Ok;
}

asio::awaitable<void> JournalMigrationRole::purge_prior_generation_stores(VaultIo& io,
                                                                         const std::filesystem::path& root) {
  // The qualification is needed: inside this method the bare name finds the member itself, which
  // would call itself without end.
  co_await vault_migrate::purge_prior_generation_stores(io, root);
}

}  // namespace zuvo::vault_migrate
