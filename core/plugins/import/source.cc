// Opening and closing import sources.
#include "core/plugins/import/source.h"

#include "core/session/events.h"
#include "core/task.h"
#include "protocol/vault_meta_generation.h"

namespace zuvo::importer {
namespace {

using vault_unlock::EventLevel;
using vault_unlock::log_event;
using Kind = OpenErrorKind;

// Opens a second vault for reading beside the unlocked one, lends out copies of its keys and
// closes it again. import_source_open turns raw arguments into a vault id, one credential and a
// folder; open_import_source then checks the slots, takes the authentication permit, reads and
// parses vault.meta, derives the keys in a blocking job and stores them in an ImportSourceSlot.
// The shared state is the slot map of VaultRuntimeState, checked before the slow work and again
// under its write lock because it can change across the awaits. copy_source finds keys only
// between a successful open and close_import_source.
void refuse_log(const char* message, const char* stage, Kind kind) {
  log_event(EventLevel::Error, message, {{"stage", std::string(stage)}, {"error_kind", std::string(open_error_name(kind))}});
}

std::unexpected<OpenError> fail(Kind k) { return std::unexpected(OpenError::of(k)); }

OpenError io_failure(IoFailureKind k) {
  OpenError e{Kind::IoError};
  e.io = k;
  return e;
}

// BadMeta leaves the switch for the last return, so a value outside the enum also ends as
// InvalidVaultMeta.
Kind key_failure_kind(KeyFailure f) {
  switch (f) {
    case KeyFailure::WrongCredential: return Kind::InvalidCredentialOrVault;
    case KeyFailure::Unsupported: return Kind::VaultUpgradedUnsupported;
    case KeyFailure::BadMeta: break;
  }
  return Kind::InvalidVaultMeta;
}

}  // namespace

const char* open_error_name(OpenErrorKind kind) {
  switch (kind) {
    case Kind::VaultNotFound: return "VaultNotFound";
    case Kind::InvalidCredentialOrVault: return "InvalidCredentialOrVault";
    case Kind::InvalidVaultMeta: return "InvalidVaultMeta";
    case Kind::IoError: return "IoError";
    case Kind::KdfMemoryExceedsHostCapability: return "KdfMemoryExceedsHostCapability";
    case Kind::VaultUpgradedUnsupported: return "VaultUpgradedUnsupported";
    case Kind::UnlockInProgress: return "UnlockInProgress";
    case Kind::VaultOpenAsImportSource: return "VaultOpenAsImportSource";
    case Kind::NoActiveVaultToImportInto: return "NoActiveVaultToImportInto";
    case Kind::VaultAlreadyUnlocked: return "VaultAlreadyUnlocked";
    case Kind::VaultRecoveryInProgress: return "VaultRecoveryInProgress";
    case Kind::JoinFailure: return "JoinFailure";
  }
  return "InvalidVaultMeta";
}

// Two kinds carry a "detail" object, the I/O failure kind or the two memory figures; the other
// kinds give "kind" alone.
nlohmann::ordered_json to_json(const OpenError& e) {
  nlohmann::ordered_json j{{"kind", open_error_name(e.kind)}};
  if (e.kind == Kind::IoError) j["detail"] = {{"io_error_kind", std::string(io_failure_kind_name(e.io))}};
  if (e.kind == Kind::KdfMemoryExceedsHostCapability)
    j["detail"] = {{"required_mib", e.required_mib}, {"available_mib", e.available_mib}};
  return j;
}

std::optional<ImportCredential> select_import_credential(std::optional<SecretBytes> password,
                                                         std::optional<SecretBytes> phrase) {
  // Equal flags cover both refusals, none given and both given. Past this line exactly one is set,
  // which is why the last return can dereference `phrase` unchecked.
  if (password.has_value() == phrase.has_value()) return std::nullopt;  // both wipe here
  if (password) return ImportCredential{ImportCredential::Kind::Password, std::move(*password)};
  return ImportCredential{ImportCredential::Kind::RecoveryPhrase, std::move(*phrase)};
}

std::optional<SourceView> copy_source(const VaultRuntimeState& state, const VaultId& id) {
  // The guard must live until the keys are copied. The copies belong to the caller, so they
  // outlast a later close and the caller has to drop them itself.
  auto guard = state.slots.read(id);
  const auto* slot = std::get_if<ImportSourceSlot>(&state.slots.lookup(guard));
  if (!slot) return std::nullopt;
  return SourceView{Path(slot->source_dir), slot->root_key.copy(), slot->items_key.copy(), slot->meta_vault_id};
}

// `ctx` is used after each suspension, so it must outlive the coroutine; the id, folder and
// credential are parameters by value and live in its frame. The slot map is written only in the
// last step, so a failure at any step leaves it as it was.
asio::awaitable<Result<void, OpenError>> open_import_source(ImportContext& ctx, VaultId source_id, Path root,
                                                            ImportCredential credential) {
  // 1-2. The target and the source's own slot.
  auto active = ctx.state.slots.active_id();
  if (!active) {
    refuse_log("import source rejected: nothing is unlocked to import into", "slot_check",
               Kind::NoActiveVaultToImportInto);
    co_return fail(Kind::NoActiveVaultToImportInto);
  }
  if (*active == source_id) {
    refuse_log("import source rejected: that vault is the one currently unlocked", "slot_check",
               Kind::VaultAlreadyUnlocked);
    co_return fail(Kind::VaultAlreadyUnlocked);
  }
  // A first look, to refuse before any file is read or key derived. It holds no lock afterwards,
  // so it does not replace the check made at the write.
  switch (ctx.state.slots.kind(source_id)) {
    case SlotKind::Recovering: co_return fail(Kind::VaultRecoveryInProgress);
    case SlotKind::Unlocked: co_return fail(Kind::VaultAlreadyUnlocked);
    case SlotKind::ImportSource:
      refuse_log("import source rejected: that vault is already open as an import source", "slot_check",
                 Kind::VaultOpenAsImportSource);
      co_return fail(Kind::VaultOpenAsImportSource);
    case SlotKind::Empty: break;
  }
  // 3. The one authentication permit, only tried; held to the end.
  auto permit = ctx.state.auth_permits.try_take();
  // There is no waiting: an open that comes while another authentication runs fails at once with
  // UnlockInProgress, and the caller may try again.
  if (!permit) {
    refuse_log("import source rejected: another auth op in flight", "permit_acquire", Kind::UnlockInProgress);
    co_return fail(Kind::UnlockInProgress);
  }
  // 4-5. The source's vault.meta.
  auto bytes = co_await ctx.io.read(root / "vault.meta");
  if (!bytes) {
    log_event(EventLevel::Error, "source vault.meta read failed",
              {{"stage", std::string("read_meta")}, {"error_kind", std::string("IoError")},
               {"io_failure_kind", std::string(io_failure_kind_name(bytes.error()))}});
    co_return std::unexpected(io_failure(bytes.error()));
  }
  // Both uses of the raw bytes come before the key job below, which moves them away.
  const bool v2_family = vault_meta_is_v2_family(*bytes);
  auto meta = parse_vault_meta(*bytes);
  if (!meta) {
    log_event(EventLevel::Error, "source vault.meta parse rejected",
              {{"stage", std::string("parse_meta")}, {"error_kind", std::string("InvalidVaultMeta")},
               {"protocol_error_kind", std::string(protocol_error_name(meta.error()))}});
    co_return fail(Kind::InvalidVaultMeta);
  }
  // 6. The slot's age runs from here.
  const uint64_t opened_at = ctx.paths.monotonic_ms();
  // 7. The keys, off the command's thread.
  const bool by_password = credential.kind == ImportCredential::Kind::Password;
  // The memory ceiling is compared for a password only; a recovery phrase goes straight to its
  // job. With no ceiling from the path provider, the password job runs whatever memory the vault
  // asks for.
  if (by_password) {
    if (auto ceiling = ctx.paths.kdf_memory_ceiling_kib(); ceiling && meta->kdf.memory_kib > *ceiling) {
      log_event(EventLevel::Error, "vault KDF memory cost exceeds what this host can service",
                {{"stage", std::string("kdf_capability")},
                 {"error_kind", std::string("KdfMemoryExceedsHostCapability")},
                 {"required_kib", uint64_t{meta->kdf.memory_kib}},
                 {"ceiling_kib", uint64_t{*ceiling}}});
      OpenError e{Kind::KdfMemoryExceedsHostCapability};
      // KiB to MiB, rounded down, so the two figures can match although the open was refused:
      // 1048577 KiB needed against a ceiling of 1048576 gives 1024 and 1024.
      e.required_mib = meta->kdf.memory_kib / 1024;
      e.available_mib = *ceiling / 1024;
      co_return std::unexpected(e);
    }
  }
  KeyJob derive = by_password ? ctx.keys.by_password : ctx.keys.by_phrase;
  // Calling an empty std::function would throw inside the job, so an unset one is refused first.
  if (!derive) co_return fail(Kind::InvalidVaultMeta);
  // The job owns its function, the meta bytes and the credential, and so refers to nothing in this
  // coroutine's frame from another thread. It moves the credential on when called, so it can run
  // only once; it is `mutable` for that move.
  auto job = [derive, meta_bytes = std::move(*bytes), text = std::move(credential.text)]() mutable {
    return derive(meta_bytes, std::move(text));
  };
  auto joined = co_await run_blocking(std::move(job));
  // Two results are nested here: the outer one tells whether the job ran to its end, the inner one
  // whether the derivation gave keys.
  if (!joined) {
    if (by_password)
      log_event(EventLevel::Error, "blocking task join failed",
                {{"stage", std::string("spawn_blocking_join")}, {"error_kind", std::string("JoinFailure")}});
    co_return fail(Kind::JoinFailure);
  }
  if (!*joined) co_return fail(key_failure_kind(joined->error()));
  SourceKeys keys = std::move(**joined);
  // From here the slot owns the keys and `keys` is moved from. The slot stays local until the
  // update puts it in the map.
  ImportSourceSlot slot{root.string(), uint8_t{v2_family}, std::move(keys.root_key), std::move(keys.items_key),
                        keys.meta_vault_id, opened_at};
  // 8. Checked again under the write lock; a refused slot wipes on return.
  auto refusal = co_await ctx.state.slots.update([&](SlotMap& map) -> std::optional<Kind> {
    // The target may have been locked during the file read or the key derivation, which makes the
    // answer of step 1 stale.
    if (!smallest_slot_of_kind(map, SlotKind::Unlocked)) return Kind::NoActiveVaultToImportInto;
    // Step 2 looked only at this source's own slot. With A unlocked and B open as a source,
    // opening C passes step 2, since C's slot is empty, and is refused here; this keeps the
    // session to one source at a time.
    for (const auto& [id, s] : map)
      if (id != source_id && std::holds_alternative<ImportSourceSlot>(s)) return Kind::VaultOpenAsImportSource;
    map[source_id] = std::move(slot);
    return std::nullopt;
  });
  // Comparing an empty optional with a kind is false, so a successful write passes both of these
  // checks.
  if (refusal == Kind::NoActiveVaultToImportInto) {
    refuse_log("import source refused at the write: the target vault was locked while this source was being opened",
               "slot_write", *refusal);
    co_return fail(*refusal);
  }
  if (refusal) {
    refuse_log("import source refused at the write: another vault is already open as a source", "slot_write",
               *refusal);
    co_return fail(*refusal);
  }
  log_event(EventLevel::Info, "a source vault was opened for reading; the target vault is unchanged",
            {{"event", std::string("import_source_opened")}});
  co_return Result<void, OpenError>{};
}

asio::awaitable<void> close_import_source(VaultRuntimeState& state, VaultId source_id) {
  // The slot is moved out under the write lock and destroyed after it, so the wiping does not run
  // while the map is held.
  Slot removed = co_await state.slots.update([&](SlotMap& map) -> Slot {
    auto it = map.find(source_id);
    // An id with no slot, or with a slot of another kind, leaves the map untouched, so this call
    // cannot close the unlocked vault.
    if (it == map.end() || !std::holds_alternative<ImportSourceSlot>(it->second)) return {};
    return std::move(map.extract(it).mapped());
  });
  // Closing a source that is not open, or closing it twice, ends quietly without a log entry.
  if (!std::holds_alternative<ImportSourceSlot>(removed)) co_return;
  removed = {};  // keys wipe here
  log_event(EventLevel::Info, "the source vault's key material was dropped and zeroized",
            {{"event", std::string("import_source_closed")}});
}

asio::awaitable<Result<void, OpenError>> import_source_open(ImportContext& ctx, std::optional<std::string> id_text,
                                                            std::optional<SecretBytes> password,
                                                            std::optional<SecretBytes> phrase) {
  // A missing id and a malformed one both end as VaultNotFound.
  std::optional<VaultId> id = id_text ? parse_vault_id(std::string_view(*id_text)) : std::nullopt;
  if (!id) co_return fail(Kind::VaultNotFound);
  // The credential is settled before the folder is looked up, so a call with both texts or neither
  // fails without touching the slots or the disk.
  auto credential = select_import_credential(std::move(password), std::move(phrase));
  if (!credential) co_return fail(Kind::InvalidCredentialOrVault);
  auto root = vault_root_for(ctx.paths, *id);
  if (!root) {
    refuse_log("could not resolve the source vault's root directory", "resolve_root", Kind::VaultNotFound);
    co_return fail(Kind::VaultNotFound);
  }
  co_return co_await open_import_source(ctx, *id, *root, std::move(*credential));
}

}  // namespace zuvo::importer
