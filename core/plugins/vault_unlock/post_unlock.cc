// The post-unlock pipeline, the journal replays and the vault.meta upgrades.
#include "core/note_txn.h"
#include "core/plugins/notes/rekey_locks.h"
#include "core/plugins/vault_unlock/commands.h"
#include "core/session/events.h"
#include "core/session/ids.h"
#include "core/sync_cycle_lock.h"
#include "protocol/b2b_journal_format.h"
#include "protocol/hex.h"
#include "protocol/retired_keys_format.h"
#include "protocol/vault_meta_generation.h"

namespace zuvo {
using namespace vault_unlock;  // events
namespace fs = std::filesystem;

namespace {

EventField f(std::string name, std::string value) { return EventField{std::move(name), std::move(value)}; }
std::string kind_text(IoFailureKind k) { return std::string(io_failure_kind_name(k)); }
void warn(std::vector<EventField> fields) { log_event(EventLevel::Warn, "", std::move(fields)); }

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Safe rewrite: only when the bytes differ and the file is unchanged.
asio::awaitable<void> safe_rewrite(UnlockContext& ctx, const VaultId& id, const fs::path& meta_path, const Bytes& s,
                                   const Bytes& n) {
  if (n == s) co_return;
  auto again = co_await ctx.io.read(meta_path);
  if (!again || *again != s) co_return;
  if (!co_await ctx.io.write(meta_path, n, WriteOptions::replace())) co_return;
  co_await ctx.state.slots.swap_meta_snapshot(id, sha256_digest(s), sha256_digest(n));
}

asio::awaitable<void> membership_upgrade(UnlockContext& ctx, const VaultId& id, const fs::path& root,
                                         const Key32& owner) {
  fs::path meta_path = root / "vault.meta";
  auto s = co_await ctx.io.read(meta_path);
  if (!s) co_return;
  auto meta = parse_vault_meta(*s);
  if (!meta) co_return;
  bool v2_family = vault_meta_is_v2_family(*s);
  if (!v2_family || !std::holds_alternative<std::monostate>(meta->membership)) co_return;
  auto account = co_await ctx.services->person->write_account_record(ctx.io, id);
  if (!account) co_return;
  Bytes n = upgrade_vault_meta_membership(owner.span(), *account, meta->vault_id.span(), *s);
  co_await safe_rewrite(ctx, id, meta_path, *s, n);
}

asio::awaitable<void> person_binding_upgrade(UnlockContext& ctx, const VaultId& id, const fs::path& root,
                                             const fs::path& account_dir, const Key32& owner) {
  auto person_hex = co_await ctx.services->person->person_auth_person_id(ctx.io, account_dir);
  if (!person_hex) co_return;
  auto person = parse_lower_hex_16(*person_hex);
  if (!person) co_return;
  fs::path meta_path = root / "vault.meta";
  auto s = co_await ctx.io.read(meta_path);
  if (!s) co_return;
  std::array<uint8_t, 16> meta_vault_id{};
  if (auto meta = parse_vault_meta(*s)) meta_vault_id = meta->vault_id.bytes;
  Bytes n = upgrade_vault_meta_person_binding(owner.span(), *person, meta_vault_id, *s);
  co_await safe_rewrite(ctx, id, meta_path, *s, n);
}

}  // namespace

asio::awaitable<RekeyReplayOutcome> replay_rekey_journal(UnlockContext& ctx, fs::path root) {
  fs::path journal = root / ".rekey-journal";
  auto ex = co_await ctx.io.exists(journal);
  if (!ex) co_return RekeyReplayOutcome{RekeyReplayOutcome::Kind::Failed, {}};
  bool present = *ex;
  bool error = false;
  for (const char* dir : {"notes", "attachments", "snapshots", "conflicts", "quarantine"}) {
    fs::path folder = root / dir;
    auto entries = co_await ctx.io.list_dir(folder);
    if (!entries) {
      // A file where the folder would be holds nothing staged.
      if (entries.error() != IoFailureKind::NotFound)
        if (auto dir = co_await ctx.io.is_dir(folder); !dir || *dir) error = true;
      continue;
    }
    for (const auto& e : *entries) {
      if (e.is_dir || e.name.size() < 9 || !ends_with(e.name, ".rekeytmp")) continue;
      fs::path t = folder / e.name;
      if (!present) {
        co_await ctx.io.remove_file(t);
        continue;
      }
      auto bytes = co_await ctx.io.read(t);
      if (!bytes) {
        error = true;
        continue;
      }
      if (!co_await ctx.io.write(folder / e.name.substr(0, e.name.size() - 9), *bytes, WriteOptions::replace())) {
        error = true;
        continue;
      }
      co_await ctx.io.remove_file(t);
    }
  }
  // The vault-root stores a re-key stages beside themselves: the eight
  // singletons, the member names, the device bindings, a member's unlock
  // record and the retired items keys. Without them the journaled vault.meta would name keys those
  // stores are not sealed under.
  std::vector<std::string_view> root_stores(kMigratedStores.begin(), kMigratedStores.end());
  root_stores.push_back("vault.member-names");
  root_stores.push_back("vault.device-bindings");
  root_stores.push_back("vault.member-unlock");
  root_stores.push_back(kRetiredItemsKeysFileName);
  for (std::string_view name : root_stores) {
    const fs::path target = root / std::string(name);
    fs::path t = target;
    t += ".rekeytmp";
    auto staged = co_await ctx.io.exists(t);
    if (!staged) {
      error = true;
      continue;
    }
    if (!*staged) continue;
    if (!present) {
      co_await ctx.io.remove_file(t);
      continue;
    }
    auto bytes = co_await ctx.io.read(t);
    if (!bytes || !co_await ctx.io.write(target, *bytes, WriteOptions::replace())) {
      error = true;
      continue;
    }
    co_await ctx.io.remove_file(t);
  }
  Bytes meta;
  if (present && !error) {
    auto bytes = co_await ctx.io.read(journal);
    if (!bytes) {
      error = true;
    } else {
      // A commit whose content epoch alone did not go down keeps its journal,
      // and vault.meta may have moved on from the journal's record since (a
      // password changed, an invite's roster). A record at the journal's
      // epoch holds the keys the files were promoted to, one at a later
      // epoch came from a later re-key: either is kept. Only an older record
      // is the one the journal replaces.
      const auto journaled = parse_vault_meta_ext(*bytes);
      std::optional<uint64_t> kept_epoch;
      if (journaled)
        if (auto current = co_await ctx.io.read(root / "vault.meta"); current && *current != *bytes)
          if (auto ext = parse_vault_meta_ext(*current);
              ext && ext->base.vault_id == journaled->base.vault_id && ext->group_key_epoch >= journaled->group_key_epoch) {
            kept_epoch = ext->group_key_epoch;
            meta = std::move(*current);
          }
      if (kept_epoch) {
        log_event(EventLevel::Info, "",
                  {f("message", "the re-key journal's vault.meta was written over since its commit; keeping the later one"),
                   f("event", "rekey_journal_meta_superseded"),
                   f("journal_epoch", std::to_string(journaled->group_key_epoch)),
                   f("meta_epoch", std::to_string(*kept_epoch))});
      } else if (!co_await ctx.io.write(root / "vault.meta", *bytes, WriteOptions::replace())) {
        error = true;
      } else {
        meta = std::move(*bytes);
      }
      // A record a later re-key wrote has its own content epoch.
      if (!error && journaled && (!kept_epoch || *kept_epoch == journaled->group_key_epoch))
        co_await ctx.services->sync->write_content_epoch(root, journaled->group_key_epoch);
    }
  }
  if (!error && present) co_await ctx.io.remove_file(journal);
  if (error) co_return RekeyReplayOutcome{RekeyReplayOutcome::Kind::Failed, {}};
  if (!present) co_return RekeyReplayOutcome{RekeyReplayOutcome::Kind::NoJournal, {}};
  co_return RekeyReplayOutcome{RekeyReplayOutcome::Kind::Replayed, std::move(meta)};
}

asio::awaitable<Result<void, IoFailureKind>> finish_unlock_journals(UnlockContext& ctx, const fs::path& root) {
  // Nothing else writes this vault yet (its slot is not installed), but a
  // cycle or note writer of the vault open before may still be running.
  notes::RekeyLocks locks = co_await notes::RekeyLocks::take_all();
  // A vault whose "notes" is no folder holds no note batch; its note
  // commands answer the error themselves.
  const fs::path notes_folder = root / "notes";
  if (auto folder = co_await ctx.io.is_dir(notes_folder); folder && *folder) {
    if (auto r = co_await recover_rename_journal(ctx.io, notes_folder); !r) {
      warn({f("message", "a pending note batch could not be finished; the vault stays locked until it is"),
            f("event", "rename_recovery_failed"), f("io_failure_kind", kind_text(r.error()))});
      co_return std::unexpected(r.error());
    }
  }
  auto outcome = co_await replay_rekey_journal(ctx, root);
  if (outcome.kind == RekeyReplayOutcome::Kind::Failed) {
    warn({f("message", "a pending re-key could not be finished; the vault stays locked until it is"),
          f("event", "rekey_recovery_failed")});
    co_return std::unexpected(IoFailureKind::Other);
  }
  co_return Result<void, IoFailureKind>{};
}

asio::awaitable<void> post_unlock(UnlockContext& ctx) {
  // 1. Unlock time.
  if (auto id = ctx.state.slots.active_id())
    if (auto base = ctx.paths.base_dir()) record_last_unlock(*base, *id, ctx.paths.now_unix_ms());

  // 2-3. The note batch and re-key journals were finished before the slot
  // was installed (finish_unlock_journals), so no cycle or command saw
  // their files half written.

  // 4.
  co_await ctx.hooks->start_stray_blob_sweep(ctx.state);

  // 5. Runtime apply of the preferences.
  {
    auto active = ctx.state.slots.active_id();
    auto root = resolve_vault_root_io(ctx.paths, active);
    if (!root) {
      warn({f("event", "prefs_post_unlock_skipped"), f("reason", "vault_dir_resolution_failed")});
      ctx.hooks->apply_capture_protection(true, "runtime_apply");
    } else {
      PrefsReadError err = PrefsReadError::Io;
      auto prefs = ctx.services->prefs->read_prefs(*root, ctx.state, &err);
      if (!prefs) {
        const char* kind = err == PrefsReadError::SlotNotUnlocked ? "slot_not_unlocked"
                           : err == PrefsReadError::InvalidVaultMeta ? "invalid_vault_meta"
                                                                       : "io_error";
        warn({f("event", "prefs_post_unlock_skipped"), f("reason", "prefs_read_failed"), f("error_kind", kind)});
        prefs = UnlockPrefs{};
      }
      ctx.hooks->apply_capture_protection(prefs->screen_capture_protection, "runtime_apply");
      ctx.state.activity.store_auto_lock_seconds(Hooks::auto_lock_timeout_secs(prefs->auto_lock_seconds));
      if (auto id = ctx.state.slots.active_id()) {
        ctx.services->label->write_back_vault_label(*root, *id, prefs->label);
        ctx.state.labels.cache_label(*id, prefs->label);
        ctx.state.labels.cache_icon(*id, prefs->icon);
      }
      ctx.services->pairing->load_pairing_registry(prefs->paired_extensions);
    }
  }

  // 6.
  co_await ctx.hooks->start_reference_rebuild(ctx.state);
  co_await ctx.hooks->start_search_hydration(ctx.state);
  co_await ctx.hooks->start_dictionary_hydration(ctx.state);

  // 7-9 write vault.meta and deliver the rotation outbox: the sync loop
  // starts a cycle as soon as the vault is open, and that cycle may adopt a
  // rotation (a new vault.meta) or drain the same outbox, so they hold it off.
  SemaphoreGuard cycle = co_await sync_cycle_mutex().lock();

  // 7. vault.meta upgrades, only with the permit free. Each takes the vault
  // and its owner key from one read of the state.
  if (auto permit = ctx.state.auth_permits.try_take()) {
    auto base = ctx.paths.base_dir();
    auto account = ctx.paths.account_dir();
    if (auto a = ctx.state.slots.active_vault(); a && base && account && a->owner_key)
      co_await membership_upgrade(ctx, a->id, vault_root_for_id(*base, a->id), *a->owner_key);
    if (auto a = ctx.state.slots.active_vault(); a && base && account && a->owner_key)
      co_await person_binding_upgrade(ctx, a->id, vault_root_for_id(*base, a->id), *account, *a->owner_key);
  }

  // 8. Person identity from the device carrier.
  do {
    auto active = ctx.state.slots.active_vault();
    if (!active || ctx.state.person.status() || ctx.state.person.user_locked()) break;
    auto base = ctx.paths.base_dir();
    if (!base) break;
    if (!active->owner_key) break;
    const VaultId* id = &active->id;
    const Key32* owner = &*active->owner_key;
    fs::path root = vault_root_for_id(*base, *id);
    auto head = co_await ctx.io.read_prefix(root / "vault.meta", 4);
    // Only a "ZUV6" record is given a carrier; a person-wrapped generation
    // proves its person through the phrase, so a carrier left from before
    // its migration is not read.
    if (!head || !vault_meta_is(*head, VaultMetaGeneration::Zuv6)) break;
    auto carrier = ctx.services->person->open_person_vault_carrier(*id, *owner);
    if (!carrier) break;
    uint64_t gen = ctx.state.person.generation();
    auto pending = ctx.services->person->person_key_transition_pending();
    ctx.state.person.install(gen, std::move(pending), std::move(carrier->keypair), carrier->person_id,
                                     std::nullopt);
  } while (false);

  // 9.
  if (auto err = co_await ctx.services->membership->drain_rotation_outbox(ctx.paths, ctx.io, ctx.state))
    warn({f("message", "a pending rotation-package delivery did not drain at unlock"),
          f("stage", "rotation_outbox_drain"), f("error", *err)});
  cycle.release();

  // 10.
  auto id = ctx.state.slots.active_id();
  auto base = ctx.paths.base_dir();
  if (!id || !base) co_return;
  fs::path root = vault_root_for_id(*base, *id);
  co_await ctx.services->person->load_person_identity(ctx.io, root);
  co_await ctx.services->membership->claim_device_binding(ctx.paths, ctx.io, ctx.state, root);

  // 11. Orphan binding row check (shared vaults).
  auto active = ctx.state.slots.active_vault();
  if (!active || active->id != *id || active->tier.kind != KeyTier::Kind::Group) co_return;
  const KeyTier* tier = &active->tier;
  auto meta = co_await ctx.io.read(root / "vault.meta");
  if (!meta || !parse_vault_meta_ext(*meta)) co_return;
  auto actor = co_await ctx.services->person->device_actor_person_id(ctx.io, root);
  if (!actor) co_return;
  if (ctx.services->sync->device_key_status("orphan_check") != DeviceKeyStatus::Absent) co_return;
  auto rows = co_await ctx.services->membership->load_device_bindings(ctx.io, root, tier->key);
  if (!rows) co_return;
  auto it = rows->find(lower_hex(ByteView(actor->data(), 16)));
  if (it == rows->end() || it->second.tombstone || !it->second.has_ed25519 || !it->second.has_ml_dsa) co_return;
  warn({f("message",
          "a binding row NAMING this device publishes a signing key that the key store does not hold. Suspected "
          "rather than verified: rows are group-sealed, so any member can write one naming any device id under "
          "their own fingerprint, and the roster this line would need to tell them apart is not in hand at unlock. "
          "The vault's own resolution, which does verify, decides whether sync can author (device-binding orphans)"),
        f("stage", "vault_unlock"), f("event", "device_binding_orphan_suspected"),
        f("cause", "key_missing_while_bound"), {"identity_unlock_would_fix", true}});
}

}  // namespace zuvo

