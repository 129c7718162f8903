// The "importer" plug-in on the host: its dispatcher on the vault session of
// "vault-unlock", the key derivation and attachment import it borrows from
// their owners, the import hold, and the dictionary merge into the spell
// checker's loaded dictionary.
#include <memory>
#include <string>
#include <vector>

#include "core/plugins/dictionary/store.h"
#include "core/plugins/import/commands.h"
#include "core/plugins/vault_recover/commands.h"
#include "core/plugins/vault_unlock/commands.h"
#include "core/singleton_quiesce.h"
#include "core/task.h"
#include "core/test_kill_switch.h"
#include "desktop/host/command_table.h"
#include "desktop/shell/auto_lock_task.h"
#include "desktop/shell/core_runtime.h"
#include "desktop/services/spell_commands.h"
#include "desktop/services/spell_state.h"

namespace zuvo::desktop {
namespace {

namespace fs = std::filesystem;
using importer::KeyFailure;
using importer::SourceKeys;

// Reduces the unlock errors to the three the importer knows. A wrong credential and an unsupported
// upgraded vault keep their own kind; whatever else goes wrong becomes BadMeta.
Result<SourceKeys, KeyFailure> keys_by_password(const Bytes& meta, SecretBytes password) {
  auto keys = unlock_kdf_task(meta, std::move(password));
  if (!keys) {
    if (keys.error().kind == VaultUnlockErrorKind::InvalidCredentialOrVault) return std::unexpected(KeyFailure::WrongCredential);
    if (keys.error().kind == VaultUnlockErrorKind::VaultUpgradedUnsupported) return std::unexpected(KeyFailure::Unsupported);
    return std::unexpected(KeyFailure::BadMeta);
  }
  // The derivation can succeed without an owner key. That has to be caught before the dereference
  // below, and it counts as bad metadata, not as a wrong password.
  if (!keys->owner_key) return std::unexpected(KeyFailure::BadMeta);
  return SourceKeys{std::move(*keys->owner_key), std::move(keys->items_key), keys->meta_vault_id};
}

// The phrase counterpart of keys_by_password: the recovered root key takes the place that the
// owner key has there. Unsupported is never reported on this path; an error other than a wrong
// phrase becomes BadMeta.
Result<SourceKeys, KeyFailure> keys_by_phrase(const Bytes& meta, SecretBytes phrase) {
  auto keys = vault_recover::recovery_kdf_task(meta, std::move(phrase));
  if (!keys) {
    if (keys.error().kind == vault_recover::VaultRecoveryErrorKind::InvalidCredentialOrVault)
      return std::unexpected(KeyFailure::WrongCredential);
    return std::unexpected(KeyFailure::BadMeta);
  }
  return SourceKeys{std::move(keys->root_key), std::move(keys->items_key), keys->meta_vault_id};
}

// The context is filled from dereferenced handles, so the caller keeps its own shared pointer
// until the command has finished, as importer_dispatcher does.
importer::ImportContext import_context(std::shared_ptr<UnlockHandles> h) {
  importer::ImportContext ctx{*h->state, h->hooks, *h->paths, local_vault_io(), {}, {}};
  ctx.keys.by_password = keys_by_password;
  ctx.keys.by_phrase = keys_by_phrase;
  // The lambda is a coroutine, and its captures live in the lambda object, not in the coroutine
  // frame. The context that stores it must therefore stay alive until an attachment import it
  // started has completed. The attachments context is a local of the coroutine and lasts across
  // the await.
  ctx.import_attachment = [h](attachments::AttachmentImportRequest request)
      -> asio::awaitable<Result<attachments::AttachmentImportResult, attachments::ImportFailure>> {
    attachments::AttachmentsContext actx = attachments_context(*h);
    co_return co_await attachments::attachment_import(actx, std::move(request));
  };
  return ctx;
}

// ---------------------------------------------------------------- dictionary merge

enum class MergeError { SessionClosed, InvalidSourceVaultMeta, Unreadable, Io };
// The kind strings are what the caller of the command receives. Io leaves the switch for the final
// return, so the function has a value on every path.
Json merge_error(MergeError e) {
  switch (e) {
    case MergeError::SessionClosed: return Json{{"kind", "SessionClosed"}};
    case MergeError::InvalidSourceVaultMeta: return Json{{"kind", "InvalidSourceVaultMeta"}};
    case MergeError::Unreadable: return Json{{"kind", "Unreadable"}};
    case MergeError::Io: break;
  }
  return Json{{"kind", "Io"}};
}

// The source's personal words in stored order (its ignore list and clocks
// are not used). Blocking.
Result<std::vector<std::string>, MergeError> read_source_personal_words(const fs::path& root, Key32 root_key) {
  // The generation comes from the source vault's own metadata file and is used twice, to derive
  // the key and to read the dictionary, so both steps work from the same value.
  auto gen = dictionary::dictionary_key_for_vault(root / kVaultMetaFileName);
  if (!gen)
    return std::unexpected(gen.error() == dictionary::DictionaryOpOutcome::InvalidVaultMeta
                               ? MergeError::InvalidSourceVaultMeta
                               : MergeError::Io);
  Key32 key = dictionary::dictionary_key(KeyTier{KeyTier::Kind::Owner, std::move(root_key)}, *gen);
  auto doc = dictionary::read_dictionary_file(root, key.span(), *gen);
  if (!doc)
    return std::unexpected(doc.error() == dictionary::DictionaryOpOutcome::Unreadable ? MergeError::Unreadable
                                                                                        : MergeError::Io);
  return std::move(doc->personal_words);
}

// Works in two halves: the source's words are read first with no lock held, then the merge, the
// file write and the installation run under the permit, the write lock and the slot guard.
// Handles, spell state and text are taken by value, so the coroutine frame owns them across its
// suspensions.
asio::awaitable<CommandResult> merge_dictionary(std::shared_ptr<UnlockHandles> handles,
                                                std::shared_ptr<SpellState> spell, std::string source_text) {
  auto fail = [](MergeError e) { return CommandResult(std::unexpected(merge_error(e))); };
  auto id = parse_vault_id(std::string_view(source_text));
  // A malformed id and an id with no open source get the same answer, SessionClosed.
  if (!id) co_return fail(MergeError::SessionClosed);
  auto source = importer::copy_source(*handles->state, *id);
  if (!source) co_return fail(MergeError::SessionClosed);
  // The key is moved into the job and out again when it runs, which is why the lambda is mutable
  // and good for one run only.
  auto read_job = [root = source->root, key = std::move(source->root_key)]() mutable {
    return read_source_personal_words(root, std::move(key));
  };
  auto words = co_await run_blocking(std::move(read_job));
  // Two layers of failure: the outer one means the blocking job gave no result and becomes Io, the
  // inner one is the reader's own error and is passed on unchanged.
  if (!words) co_return fail(MergeError::Io);
  if (!*words) co_return fail(words->error());
  const uint64_t read = (*words)->size();
  // An empty source ends here, before a permit or lock is taken: nothing is written and the change
  // counter stays as it was.
  if (read == 0) co_return CommandResult(Json{{"added", 0}, {"read", 0}});

  // One hold of the dictionary's write lock from the merge to the
  // installation, and the installation joins what the loaded dictionary
  // gained meanwhile, so no edit made in between is lost. The keys are read
  // under the permit: a removal re-seals the stores and retires the old keys
  // while it holds every permit. The slot's read guard is kept until the
  // file is written, so a deletion cannot sweep the folder under the write.
  auto permit = co_await quiesce_shared();
  auto write_guard = co_await dictionary::dictionary_write_lock().lock();
  auto target = handles->state->slots.active_vault(GuardHold::Keep);
  if (!target) co_return fail(MergeError::Io);
  auto dir = resolve_vault_root(*handles->paths, target->id);
  if (!dir) co_return fail(MergeError::Io);
  if (!spell_state_flag(*spell)) co_return fail(MergeError::Unreadable);
  auto merged = merge_personal_words(*spell, **words, wall_clock_ms(), target->id);
  if (!merged) co_return fail(MergeError::Unreadable);
  // The job owns copies of the folder, the key tier and the merged document; the document is
  // needed again for the installation after the write. Generation and key are worked out inside
  // the job because that reads the metadata file, and the permit is still held while it does.
  auto write_job = [d = *dir, tier = target->tier.copy(), doc = merged->first]() -> bool {
    auto gen = dictionary::dictionary_key_for_vault(d / kVaultMetaFileName);
    if (!gen) return false;
    Key32 key = dictionary::dictionary_key(tier, *gen);
    return dictionary::persist_vault_dictionary(*gen, d, key.span(), doc).has_value();
  };
  // Lies between the merge and the write, with the permit, the write lock and the slot guard all
  // held.
  co_await test_hold_point("dictionary_merge_write");
  auto written = co_await run_blocking(std::move(write_job));
  if (!written || !*written) co_return fail(MergeError::Io);
  // Installed only once the file is written, so a failed write returns before the merged words
  // reach the loaded dictionary.
  if (!install_personal_dictionary(*spell, merged->first, target->id)) co_return fail(MergeError::Io);
  // Released in the reverse order of acquisition, and before the hook is called, so the hook runs
  // with none of the three held.
  target->guard.reset();
  write_guard.release();
  permit.release();
  handles->hooks->bump_change_counter();
  co_return CommandResult(Json{{"added", merged->second}, {"read", read}});
}

// Starting and ending the hold both go through this one command, told apart by the boolean. The
// hold object is the one importer_setup registers.
CommandResult set_hold(CommandCall& call) {
  auto active = arg_bool(call, "active");
  if (!active) return CommandResult(std::unexpected(active.error()));
  auto hold = call.app.state<AutoLockHold>();
  if (!hold) return CommandResult(std::unexpected(missing_state(call, "hold")));
  auto_lock_hold(*hold, *host_clock(call.app), *active);
  return CommandResult(Json(nullptr));
}

// The vault session is looked up before the argument and the spell state after it, so with several
// of them missing the session error is the one returned.
CommandResult merge_source_dictionary(CommandCall& call) {
  auto handles = call.app.state<UnlockHandles>();
  if (!handles) return CommandResult(std::unexpected(missing_state(call, "state")));
  auto source = arg_string(call, "sourceVaultId");
  if (!source) return CommandResult(std::unexpected(source.error()));
  auto spell = call.app.state<SpellState>();
  if (!spell) return CommandResult(std::unexpected(missing_state(call, "spell")));
  return run_to_end(merge_dictionary(handles, spell, std::move(*source)));
}

// The importer's commands that the desktop answers itself; the rest are the
// core's (importer::importer_handles).
constexpr CommandEntry<CallHandler> kDesktopCommands[] = {
    {"import_set_hold", set_hold},
    {"import_source_merge_dictionary", merge_source_dictionary},
};

}  // namespace

// Lists only the commands in the table above; those the core answers are not included.
std::vector<std::string_view> importer_desktop_command_names() { return command_names(kDesktopCommands); }

// The desktop's table is tried first, then the core's commands. A command neither knows yields no
// result, and this is decided before the vault session is looked up, so a foreign command never
// gets a missing-state error from here.
Dispatcher importer_dispatcher() {
  return [](CommandCall& call) -> std::optional<CommandResult> {
    if (auto answered = run_from_table(kDesktopCommands, call)) return answered;
    if (!importer::importer_handles(call.command)) return std::nullopt;
    auto handles = call.app.state<UnlockHandles>();
    if (!handles) return CommandResult(std::unexpected(missing_state(call, "state")));
    nlohmann::json args = call.args;
    importer::ImportContext ctx = import_context(handles);
    auto reply = run_to_end(importer::invoke_importer(ctx, call.command, args));
    if (reply) return CommandResult(Json(*reply));
    return CommandResult(std::unexpected(Json(reply.error())));
  };
}

// Without this registration import_set_hold answers with a missing-state error.
SetupStep importer_setup() {
  return [](App& app) -> Result<void, std::string> {
    app.manage(std::make_shared<AutoLockHold>());
    return {};
  };
}

}  // namespace zuvo::desktop
