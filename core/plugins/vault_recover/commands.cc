// The "vault-recover" plug-in: recovery with the phrase and its completion.
#include "core/plugins/vault_recover/commands.h"

#include <filesystem>

#include "core/command_table.h"
#include "core/session/ids.h"
#include "core/sync_cycle_lock.h"
#include "core/task.h"
#include "core/vault_registry.h"
#include "protocol/account_number.h"
#include "protocol/aead.h"
#include "protocol/hex.h"
#include "protocol/kdf.h"
#include "protocol/person_rekey.h"
#include "protocol/subkey.h"
#include "protocol/vault_meta_generation.h"

namespace zuvo::vault_recover {
namespace fs = std::filesystem;
using lifecycle::J;
using Kind = VaultRecoveryErrorKind;

namespace {

// Fields go out exactly as given, so callers must keep phrases, passwords and keys out of them.
void log(LogLevel level, std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  log_event(level, kLogTarget, fields);
}

// Converts to a Result of whatever value type the caller returns. I/O failures go through
// VaultRecoveryError::io_error instead, because they also carry the failure kind.
std::unexpected<VaultRecoveryError> fail(Kind k) { return std::unexpected(VaultRecoveryError::of(k)); }

// Reads 32 bytes without looking at the view's length, so callers must have checked the size
// first, as both unwrap functions do.
Key32 key_of(ByteView b) { return Key32(std::span<const uint8_t, 32>(b.data(), 32)); }

}  // namespace

// The enum's numeric value is the index into the table, so the strings must stay in the order of
// VaultRecoveryErrorKind and a new kind needs its string at the same position. The index is not
// range-checked.
const char* name(Kind kind) {
  static constexpr const char* kNames[] = {"VaultNotFound",
                                           "InvalidCredentialOrVault",
                                           "InvalidVaultMeta",
                                           "IoError",
                                           "RecoveryInProgress",
                                           "VaultOpenAsImportSource",
                                           "VaultAlreadyUnlocked",
                                           "RecoveryAlreadyInProgress",
                                           "VaultRecoveryRequiresActiveSession",
                                           "JoinFailure",
                                           "RecoveryAbortedByLock",
                                           "WeakNewPassword"};
  return kNames[static_cast<size_t>(kind)];
}

// A weak password becomes {"kind": "WeakNewPassword"}; just an IoError gains a "detail" entry,
// built from the stored failure kind.
J to_json(const VaultRecoveryError& e) {
  J j{{"kind", name(e.kind)}};
  if (e.kind == Kind::IoError) j["detail"] = lifecycle::io_error_detail(e.io);
  return j;
}

// Gets the root key from the typed phrase: normalize it, derive a wrap key with the record's salt
// and parameters, then open the recovery wrap. `v2` must describe the same record as `meta`,
// because it selects both the derivation and the form bound into the associated data.
Result<Key32, VaultRecoveryError> recovery_root_unwrap(bool v2, ByteView typed, const VaultMeta& meta) {
  SecretBytes phrase = lifecycle::normalize_phrase(typed);
  log(LogLevel::Debug, {{"message", "phrase normalized for KDF"}, {"stage", "phrase_normalize"}});
  // The cost parameters come from the file, so they are checked before the derivation spends time
  // and memory on them.
  if (!kdf_params_in_range(meta.kdf)) {
    log(LogLevel::Error, {{"message", "kdf params outside accepted range"},
                          {"stage", "kdf_params_range"},
                          {"protocol_error_kind", "InvalidVaultMeta"}});
    return fail(Kind::InvalidVaultMeta);
  }
  auto key = v2 ? derive_recovery_key_v2(phrase.view(), meta.vault_id.span(), meta.recovery_salt, meta.kdf)
                : derive_recovery_key_v1(phrase.view(), meta.vault_id.span(), meta.recovery_salt, meta.kdf);
  if (!key) {
    log(LogLevel::Error, {{"message", "recovery wrap-key derivation failed"},
                          {"stage", "phrase_kdf"},
                          {"protocol_error_kind", protocol_error_name(key.error())}});
    return fail(Kind::InvalidVaultMeta);
  }
  // The form and the parameters are authenticated along with the wrap, so they must be rebuilt
  // here exactly as they were when it was sealed.
  Bytes aad = recovery_wrap_aad(v2 ? BlobForm::V2 : BlobForm::V1, meta.kdf);
  auto opened = aead_open(key->span(), meta.recovery_wrap_nonce, meta.recovery_wrap, aad);
  // A mistyped phrase and a damaged wrap fail in the same way, hence one error kind that covers
  // both.
  if (!opened) {
    log(LogLevel::Error, {{"message", "AEAD-open failed"},
                          {"stage", "root_unwrap_recovery"},
                          {"protocol_error_kind", "AeadFailure"}});
    return fail(Kind::InvalidCredentialOrVault);
  }
  // The phrase was right, since the wrap opened, so a wrong length counts as a malformed record.
  // The check also guards the fixed 32-byte read in key_of.
  if (opened->size() != 32) return fail(Kind::InvalidVaultMeta);
  return key_of(opened->view());
}

// For records that are not extended: the root key yields a wrapping subkey, which opens the items
// key. A failure is InvalidVaultMeta and not a credential error, because the phrase has already
// proved itself by opening the root key.
Result<Key32, VaultRecoveryError> recovery_items_key_unwrap(bool v2, const Key32& key, const VaultMeta& meta) {
  Key32 wrap_key = derive_subkey(v2, key.span(), SubkeyLabel::ItemsKeyWrap);
  Bytes aad = items_key_wrap_aad(v2 ? BlobForm::V2 : BlobForm::V1, meta.items_key_id);
  auto opened = aead_open(wrap_key.span(), meta.items_key_wrap_nonce, meta.items_key_wrap, aad);
  // The order matters: the size may be looked at just when the open succeeded.
  if (!opened || opened->size() != 32) {
    log(LogLevel::Error, {{"message", "AEAD-open failed"},
                          {"stage", "items_key_unwrap_recovery"},
                          {"protocol_error_kind", "AeadFailure"}});
    return fail(Kind::InvalidVaultMeta);
  }
  return key_of(opened->view());
}

// The blocking part of recovery, run away from the coroutine. It goes from record bytes to root
// key to items key and touches neither slots nor disk, so a failure at any step leaves nothing to
// undo.
Result<RecoveredKeys, VaultRecoveryError> recovery_kdf_task(const Bytes& bytes, SecretBytes phrase) {
  bool v2 = vault_meta_is_v2_family(bytes);
  auto meta = parse_vault_meta(bytes);
  if (!meta) {
    log(LogLevel::Error, {{"message", "vault.meta parse rejected"},
                          {"stage", "parse_meta"},
                          {"error_kind", "InvalidVaultMeta"},
                          {"protocol_error_kind", protocol_error_name(meta.error())}});
    return fail(Kind::InvalidVaultMeta);
  }
  Key32 root = TRY(recovery_root_unwrap(v2, phrase.view(), *meta));
  // The root key is enough for the rest, so the phrase is dropped here rather than held through
  // the items key unwrap.
  phrase.clear();
  Key32 items;
  if (vault_meta_is_extended(bytes)) {
    auto ext = parse_vault_meta_ext(bytes);
    if (!ext) return fail(Kind::InvalidVaultMeta);
    // The extended record wraps its items key under the group key, itself
    // wrapped under the root key: either failing is the same failed unwrap.
    auto not_opened = [](ProtocolError pe) {
      log(LogLevel::Error, {{"message", "AEAD-open failed"},
                            {"stage", "items_key_unwrap_recovery"},
                            {"protocol_error_kind", protocol_error_name(pe)}});
      return fail(Kind::InvalidVaultMeta);
    };
    // Two steps in a fixed order: the root key opens the group key, and the group key opens the
    // items key held in the base part of the extended record.
    auto group = open_group_key_wrap(root.span(), *ext);
    if (!group) return not_opened(group.error());
    auto opened = open_meta_v2_wrap(*group, ext->base);
    if (!opened) return not_opened(opened.error());
    items = std::move(*opened);
  } else {
    items = TRY(recovery_items_key_unwrap(v2, root, *meta));
  }
  return RecoveredKeys{std::move(root), std::move(items), meta->vault_id, meta->items_key_id};
}

// Builds the new vault.meta bytes with the root key wrapped under the new password. The root key
// comes from the Recovering slot, so the old password is not needed. Nothing is written here; the
// caller stores the result once it knows the session still stands.
Result<Bytes, VaultRecoveryError> complete_recovery_task(const Bytes& bytes, SecretBytes new_password,
                                                         Key32 root_key) {
  Salt16Bytes salt{};
  // Salt and nonce start as zeros, so a failed draw has to end the task: going on would wrap the
  // key with predictable values.
  if (!secure_random(salt)) {
    log(LogLevel::Error, {{"message", "OS CSPRNG failed for fresh password salt"},
                          {"stage", "csprng_salt_nonce"},
                          {"error_kind", "IoError"}});
    return std::unexpected(VaultRecoveryError::io_error(IoFailureKind::Other));
  }
  Nonce24 nonce{};
  if (!secure_random(nonce)) {
    log(LogLevel::Error, {{"message", "OS CSPRNG failed for fresh password nonce"},
                          {"stage", "csprng_salt_nonce"},
                          {"error_kind", "IoError"}});
    return std::unexpected(VaultRecoveryError::io_error(IoFailureKind::Other));
  }
  bool v2 = vault_meta_is_v2_family(bytes);
  auto meta = parse_vault_meta(bytes);
  if (!meta) {
    log(LogLevel::Error, {{"message", "vault.meta parse failed during complete_recovery"},
                          {"stage", "parse_meta"},
                          {"error_kind", "InvalidVaultMeta"},
                          {"protocol_error_kind", protocol_error_name(meta.error())}});
    return fail(Kind::InvalidVaultMeta);
  }
  // Starts as an error because a Result needs some state; each branch below either overwrites it
  // or returns.
  Result<Bytes, ProtocolError> out = std::unexpected(ProtocolError::InvalidVaultMeta);
  // Each generation has its own decoder and rewrap function, so the record is rewritten in the
  // generation it already has. Just the last branch uses `meta` and `v2`; for the others the parse
  // above serves as an early validity check.
  if (vault_meta_is(bytes, VaultMetaGeneration::Zuv8)) {
    auto d = decode_meta_gen8(bytes);
    if (!d) return fail(Kind::InvalidVaultMeta);
    out = rewrap_password_variant_b(*d, root_key.span(), new_password.view(), salt, nonce);
  } else if (vault_meta_is(bytes, VaultMetaGeneration::Zuv7)) {
    auto d = decode_meta_gen7(bytes);
    if (!d) return fail(Kind::InvalidVaultMeta);
    out = rewrap_password_variant_c(*d, root_key.span(), new_password.view(), salt, nonce);
  } else if (vault_meta_is(bytes, VaultMetaGeneration::Zuv6)) {
    auto d = parse_vault_meta_ext(bytes);
    if (!d) return fail(Kind::InvalidVaultMeta);
    out = rewrap_password_variant_a(*d, root_key.span(), new_password.view(), salt, nonce);
  } else {
    out = rewrap_password(v2, *meta, root_key.span(), new_password.view(), salt, nonce);
  }
  // Cleared before the result is examined, so a failed rewrite drops the password too.
  new_password.clear();
  if (!out) {
    log(LogLevel::Error, {{"message", "vault.meta rewrite failed during complete_recovery"},
                          {"stage", "vault_meta_rewrite"},
                          {"error_kind", "InvalidVaultMeta"},
                          {"protocol_error_kind", protocol_error_name(out.error())}});
    return fail(Kind::InvalidVaultMeta);
  }
  return std::move(*out);
}

// Opens a vault with its recovery phrase and leaves it in a Recovering slot that holds the keys
// but is not yet unlocked; complete_recovery finishes the job. The slot is checked before the
// permit, under the permit and again at install, because other work can change it at each
// suspension.
asio::awaitable<Result<void, VaultRecoveryError>> recover_with_phrase(LifecycleContext& ctx,
                                                                      std::optional<std::string> vault_id_text,
                                                                      SecretBytes phrase) {
  std::optional<VaultId> parsed = vault_id_text ? parse_vault_id(std::string_view(*vault_id_text)) : std::nullopt;
  auto base = ctx.provider.base_dir();
  if (!base) co_return std::unexpected(VaultRecoveryError::io_error(IoFailureKind::Other));
  fs::path meta_path = vault_root_in(*base, parsed) / "vault.meta";
  uint64_t start = ctx.provider.monotonic_ms();
  // Slots are keyed by vault id, so when none was parsed the id is worked out from the vault's
  // directory.
  VaultId id = parsed ? *parsed : vault_id_for_root(meta_path.parent_path());

  // Maps an occupied slot to its error and an Empty one to nullopt, meaning go ahead. The same
  // mapping serves the two checks before the work and the explanation of a refused install after
  // it.
  auto slot_refusal = [&](SlotKind k) -> std::optional<VaultRecoveryError> {
    switch (k) {
      case SlotKind::Unlocked:
        log(LogLevel::Error, {{"message", "recovery attempt rejected: slot is Unlocked"},
                              {"stage", "slot_check"},
                              {"error_kind", "VaultAlreadyUnlocked"}});
        return VaultRecoveryError::of(Kind::VaultAlreadyUnlocked);
      case SlotKind::Recovering:
        log(LogLevel::Error,
            {{"message", "recovery attempt rejected: slot is already Recovering (password commit pending)"},
             {"stage", "slot_check"},
             {"error_kind", "RecoveryAlreadyInProgress"}});
        return VaultRecoveryError::of(Kind::RecoveryAlreadyInProgress);
      case SlotKind::ImportSource:
        log(LogLevel::Error, {{"message", "recovery attempt rejected: slot is an open vault-import source"},
                              {"stage", "slot_check"},
                              {"error_kind", "VaultOpenAsImportSource"}});
        return VaultRecoveryError::of(Kind::VaultOpenAsImportSource);
      case SlotKind::Empty: break;
    }
    return std::nullopt;
  };
  if (auto e = slot_refusal(ctx.state.slots.kind(id))) co_return std::unexpected(*e);
  // Does not wait: a second attempt is turned away with RecoveryInProgress. The permit is a local,
  // so it is held until this coroutine ends, on error paths as well.
  auto permit = ctx.state.auth_permits.try_take();
  if (!permit) {
    log(LogLevel::Error, {{"message", "recovery attempt rejected: another auth op in flight"},
                          {"stage", "permit_acquire"},
                          {"error_kind", "RecoveryInProgress"}});
    co_return fail(Kind::RecoveryInProgress);
  }
  // Checked again under the permit: the install below must never replace
  // an Unlocked or ImportSource slot that slipped in meanwhile.
  if (auto e = slot_refusal(ctx.state.slots.kind(id))) co_return std::unexpected(*e);
  {
    // Done before vault.meta is read, so the bytes read below are those left after the journals
    // have been finished.
    UnlockContext journals = ctx.unlock_context();
    if (auto finished = co_await finish_unlock_journals(journals, meta_path.parent_path()); !finished)
      co_return std::unexpected(VaultRecoveryError::io_error(finished.error()));
  }

  auto read = co_await ctx.io.read(meta_path);
  if (!read) {
    if (read.error() == IoFailureKind::NotFound) {
      log(LogLevel::Error, {{"message", "vault.meta does not exist (recovery flow unreachable without a vault)"},
                            {"stage", "read_meta"},
                            {"error_kind", "VaultNotFound"}});
      co_return fail(Kind::VaultNotFound);
    }
    log(LogLevel::Error, {{"message", "vault.meta read failed"},
                          {"stage", "read_meta"},
                          {"error_kind", "IoError"},
                          {"io_failure_kind", io_failure_kind_name(read.error())}});
    co_return std::unexpected(VaultRecoveryError::io_error(read.error()));
  }
  // The job owns the bytes and the phrase, so it shares nothing with this coroutine while it runs
  // elsewhere. It is mutable because the phrase is moved on out of the capture.
  auto job = [bytes = std::move(*read), p = std::move(phrase)]() mutable {
    return recovery_kdf_task(bytes, std::move(p));
  };
  // The result has two layers: the outer one fails when the task itself did not finish, the inner
  // one holds the outcome of recovery_kdf_task.
  auto joined = co_await run_blocking(std::move(job));
  if (!joined) {
    log(LogLevel::Error, {{"message", "blocking task join failed"},
                          {"stage", "spawn_blocking_join"},
                          {"error_kind", "JoinFailure"}});
    co_return fail(Kind::JoinFailure);
  }
  if (!*joined) co_return std::unexpected(joined->error());
  RecoveredKeys keys = std::move(**joined);
  auto install = [&](std::map<VaultId, Slot>& slots) {
    // The derivation takes time, so the slot is looked at once more inside the update that fills
    // it. A missing entry and a monostate entry both count as empty; anything else is left
    // untouched, and the keys have not been moved yet.
    if (auto it = slots.find(id); it != slots.end() && !std::holds_alternative<std::monostate>(it->second))
      return false;
    RecoveringSlot slot;
    slot.root_key = std::move(keys.root_key);
    slot.items_key = std::move(keys.items_key);
    // This id comes from the record itself, while the map key `id` comes from the caller or the
    // directory; both are kept.
    slot.meta_vault_id = keys.meta_vault_id;
    slot.started_at_ms = ctx.provider.monotonic_ms();
    slots[id] = std::move(slot);
    return true;
  };
  bool installed = co_await ctx.state.slots.update(install);
  if (!installed) {
    // The slot is read again to name what blocked the install. It may have become Empty in
    // between, in which case no refusal comes back and the generic error below is used.
    if (auto e = slot_refusal(ctx.state.slots.kind(id))) co_return std::unexpected(*e);
    co_return fail(Kind::RecoveryAlreadyInProgress);
  }
  auto identity = ctx.state.person.lock();  // wiped when dropped
  uint64_t d = lifecycle::duration_ms(start, ctx.provider.monotonic_ms());
  log(LogLevel::Info, {{"message", "vault recovered successfully (Slot::Recovering populated, awaiting password commit)"},
                       {"event", "vault_recovered_with_phrase"},
                       {"duration_ms", lifecycle::to_text(d)}});
  co_return Result<void, VaultRecoveryError>{};
}

// Turns a Recovering slot into an Unlocked one with a new password. The sequence is what protects
// the vault: copy the root key, hold off sync cycles, read and rewrap vault.meta, take the slot,
// write the file, and just then install the unlocked slot. Moving the write ahead of taking the
// slot would let it go through after a lock had ended the session.
asio::awaitable<Result<void, VaultRecoveryError>> complete_recovery(LifecycleContext& ctx,
                                                                    std::optional<std::string> vault_id_text,
                                                                    SecretBytes new_password) {
  std::optional<VaultId> target = vault_id_text ? parse_vault_id(std::string_view(*vault_id_text)) : std::nullopt;
  // Without a parsed id the first Recovering slot found is used. If there is none, the target
  // stays empty and the slot check below refuses the call.
  if (!target) {
    for (const auto& [id, kind] : ctx.state.slots.kinds())
      if (kind == SlotKind::Recovering) {
        target = id;
        break;
      }
  }
  auto base = ctx.provider.base_dir();
  if (!base) co_return std::unexpected(VaultRecoveryError::io_error(IoFailureKind::Other));
  fs::path meta_path = vault_root_in(*base, target) / "vault.meta";
  uint64_t start = ctx.provider.monotonic_ms();
  // Tested before the permit, the cycle lock and any slot change, so a rejected password leaves
  // the recovery session in place for another try.
  if (!lifecycle::meets_password_floor(new_password.view())) {
    log(LogLevel::Error, {{"message", "complete_recovery rejected: new password below MIN_PASSWORD_LEN"},
                          {"stage", "weak_new_password"},
                          {"error_kind", "WeakNewPassword"}});
    co_return fail(Kind::WeakNewPassword);
  }
  VaultId id = target ? *target : vault_id_for_root(meta_path.parent_path());
  if (ctx.state.slots.kind(id) != SlotKind::Recovering) {
    log(LogLevel::Error, {{"message", "complete_recovery rejected: slot is not Recovering"},
                          {"stage", "slot_check"},
                          {"error_kind", "VaultRecoveryRequiresActiveSession"}});
    co_return fail(Kind::VaultRecoveryRequiresActiveSession);
  }
  auto permit = ctx.state.auth_permits.try_take();
  if (!permit) {
    log(LogLevel::Error, {{"message", "complete_recovery rejected: another auth op in flight"},
                          {"stage", "permit_acquire"},
                          {"error_kind", "RecoveryInProgress"}});
    co_return fail(Kind::RecoveryInProgress);
  }
  // Copies the root key and leaves the slot where it is. A lock that fires during the derivation
  // can then still remove the slot, which take_recovering notices later. The slot type is tested
  // again here because the check above was made before this suspension.
  auto peek_root = [&](std::map<VaultId, Slot>& slots) -> std::optional<Key32> {
    auto it = slots.find(id);
    if (it == slots.end()) return std::nullopt;
    auto* r = std::get_if<RecoveringSlot>(&it->second);
    if (!r) return std::nullopt;
    return r->root_key.copy();
  };
  std::optional<Key32> root = co_await ctx.state.slots.update(peek_root);
  if (!root) {
    log(LogLevel::Error, {{"message", "complete_recovery race: slot was Recovering at peek but not now"},
                          {"stage", "snapshot_recovering"},
                          {"error_kind", "VaultRecoveryRequiresActiveSession"}});
    co_return fail(Kind::VaultRecoveryRequiresActiveSession);
  }
  // From the read of vault.meta to its write no cycle runs: one that began
  // before the vault was locked would otherwise write the record it adopts
  // over the new one, and the new password would no longer open the vault.
  SemaphoreGuard cycle = sync_cycle_mutex().try_lock();
  // The attempt without waiting comes first just so that a wait can be logged; the lock is then
  // awaited, and from here on it is held in either case.
  if (!cycle) {
    log(LogLevel::Info, {{"message", "complete_recovery waits for the sync cycle under way"},
                         {"stage", "cycle_lock"},
                         {"event", "recovery_waits_for_cycle"}});
    cycle = co_await sync_cycle_mutex().lock();
  }
  auto read = co_await ctx.io.read(meta_path);
  if (!read) {
    if (read.error() == IoFailureKind::NotFound) {
      log(LogLevel::Error,
          {{"message", "vault.meta vanished mid-recovery"}, {"stage", "read_meta"}, {"error_kind", "VaultNotFound"}});
      co_return fail(Kind::VaultNotFound);
    }
    log(LogLevel::Error, {{"message", "vault.meta read failed during complete_recovery"},
                          {"stage", "read_meta"},
                          {"error_kind", "IoError"},
                          {"io_failure_kind", io_failure_kind_name(read.error())}});
    co_return std::unexpected(VaultRecoveryError::io_error(read.error()));
  }
  // Taken now because the next statement moves the bytes into the job. It identifies the replaced
  // record for keep_replaced_vault_meta after the write.
  const Digest32 replaced = sha256_digest(*read);
  // The password is moved and the key copied, so the job works on its own data while the slot
  // keeps the original key.
  auto job = [bytes = std::move(*read), pw = std::move(new_password), key = root->copy()]() mutable {
    return complete_recovery_task(bytes, std::move(pw), std::move(key));
  };
  auto joined = co_await run_blocking(std::move(job));
  if (!joined) {
    log(LogLevel::Error, {{"message", "blocking derivation task join failed during complete_recovery"},
                          {"stage", "spawn_blocking_join"},
                          {"error_kind", "JoinFailure"}});
    co_return fail(Kind::JoinFailure);
  }
  if (!*joined) co_return std::unexpected(joined->error());
  Bytes new_bytes = std::move(**joined);

  // Finds, moves out and erases the slot within one update, so no other slot change can come
  // between the test and the removal.
  auto take_recovering = [&](std::map<VaultId, Slot>& slots) -> std::optional<RecoveringSlot> {
    auto it = slots.find(id);
    if (it == slots.end() || !std::holds_alternative<RecoveringSlot>(it->second)) return std::nullopt;
    RecoveringSlot s = std::move(std::get<RecoveringSlot>(it->second));
    slots.erase(it);
    auto kp = ctx.state.person.lock();
    return s;
  };
  // The point where a lock during the derivation wins: the slot is gone, the call ends and
  // vault.meta stays as it was. Once the slot is taken, a later failure leaves no Recovering slot,
  // so trying again starts with the phrase.
  std::optional<RecoveringSlot> taken = co_await ctx.state.slots.update(take_recovering);
  if (!taken) {
    log(LogLevel::Warn,
        {{"message", "vault_lock fired mid-Argon2id during complete_recovery; bailing without disk write"},
         {"stage", "post_argon2id_slot_peek"},
         {"error_kind", "RecoveryAbortedByLock"}});
    co_return fail(Kind::RecoveryAbortedByLock);
  }
  if (auto w = co_await ctx.io.write(meta_path, new_bytes, WriteOptions::replace()); !w) {
    log(LogLevel::Error, {{"message", "atomic write of new vault.meta failed during complete_recovery"},
                          {"stage", "tempfile_rename"},
                          {"error_kind", "IoError"},
                          {"io_failure_kind", io_failure_kind_name(w.error())}});
    co_return std::unexpected(VaultRecoveryError::io_error(w.error()));
  }
  // Still under the cycle lock, and the slot not open yet: the first cycle
  // to read the new record knows the one it replaced.
  if (meta_path.has_parent_path() && ctx.services)
    co_await ctx.services->rekey->keep_replaced_vault_meta(meta_path.parent_path(), hex_lower(ByteView(replaced)));
  cycle.release();
  // Computed from the bytes just written, so the slot's digest matches the vault.meta now on disk.
  Digest32 digest = sha256_digest(new_bytes);
  uint64_t end = ctx.provider.monotonic_ms();
  std::optional<Key32> group;
  // Just extended records carry a group key; for others `group` stays empty. It must be opened
  // before the slot is filled below, because that moves the root key out of `taken`.
  if (vault_meta_is_extended(new_bytes)) {
    auto ext = parse_vault_meta_ext(new_bytes);
    if (!ext) co_return fail(Kind::InvalidVaultMeta);
    auto g = open_group_key_wrap(taken->root_key.span(), *ext);
    if (!g) co_return fail(Kind::InvalidVaultMeta);
    group = std::move(*g);
  }
  UnlockedSlot slot;
  // The items key is carried over from the recovery session, so it needs no second unwrap: the
  // password change left it as it was.
  slot.items_key = std::move(taken->items_key);
  slot.meta_digest = digest;
  slot.meta_vault_id = taken->meta_vault_id;
  slot.owner_key = std::move(taken->root_key);
  slot.group_key = std::move(group);
  slot.unlocked_at_ms = end;
  ctx.state.activity.elapsed_since_mark(end);
  // Brackets the install: begin_vault_switch runs before the new slot goes in, and
  // end_vault_switch runs after it just when a prior vault was reported.
  const auto prior = co_await begin_vault_switch(ctx.state, *ctx.hooks, id);
  Slot displaced = co_await ctx.state.install_unlocked_slot(id, std::move(slot));
  if (slot_kind_of(displaced) == SlotKind::Unlocked)
    log(LogLevel::Info, {{"message", "recovery completion locked the prior active vault"},
                         {"event", "vault_locked"},
                         {"from_slot_kind", "unlocked"},
                         {"reason", "vault_switch"}});
  // Drops the displaced slot and the keys in it before the switch is ended, instead of keeping
  // them until the coroutine returns.
  displaced = Slot{};
  if (prior) co_await end_vault_switch(ctx.state, *ctx.hooks, *prior);
  auto kp = ctx.state.person.lock();
  log(LogLevel::Info, {{"message", "post-recovery password commit succeeded; slot is Unlocked"},
                       {"event", "vault_recovery_completed"},
                       {"duration_ms", lifecycle::to_text(lifecycle::duration_ms(start, end))}});
  // Quick unlock belongs to the vault's directory and is invalidated just after the password
  // change has taken effect; an earlier failure leaves it as it was.
  if (meta_path.has_parent_path()) ctx.hooks->invalidate_quick_unlock(meta_path.parent_path());
  // Released by hand because post_unlock and the republishing below can suspend, and a local
  // permit would otherwise block other auth operations until they finish.
  permit.reset();
  UnlockContext uctx = ctx.unlock_context();
  co_await post_unlock(uctx);
  // Comes last, when the new record is on disk and the slot is installed. ctx.services may be
  // null, so it is tested here as it was after the write.
  if (meta_path.has_parent_path() && ctx.services)
    co_await ctx.services->rekey->republish_vault_meta(meta_path.parent_path());
  co_return Result<void, VaultRecoveryError>{};
}

// Finds the vault whose vault.meta carries the hash of the given account number and returns its
// formatted id, stopping at the first match. Text that is not an account number gives nullopt, the
// same as no match. Just a prefix of each file is read, and no key is needed.
std::optional<std::string> resolve_vault_by_account_scan(const Path& base, std::string_view text) {
  auto number = parse_account_number(text);
  if (!number) return std::nullopt;
  for (const auto& entry : list_vault_dirs(base)) {
    if (!entry.has_meta) continue;
    auto prefix = fs_sync::read_prefix(entry.path / "vault.meta", 22);
    // An unreadable or short file is passed over so that one damaged vault does not end the scan.
    // The length test also covers the comparison below, which reads up to the last of the 22
    // bytes.
    if (!prefix || prefix->size() < 22) continue;
    // The hash starts at offset 6 and is 16 bytes long, so it fills bytes 6 to 21; that is why 22
    // bytes are read.
    if (std::equal(number->hash.bytes.begin(), number->hash.bytes.end(), prefix->begin() + 6))
      return fmt_vault_id(entry.id);
  }
  return std::nullopt;
}

// Runs the directory scan on a blocking thread. A missing base directory is an error, while a scan
// that could not be joined is reported as no match.
asio::awaitable<Result<std::optional<std::string>, VaultRecoveryError>> resolve_vault_by_account_number(
    LifecycleContext& ctx, std::string account_number) {
  auto base = ctx.provider.base_dir();
  if (!base) co_return std::unexpected(VaultRecoveryError::io_error(IoFailureKind::Other));
  auto job = [b = *base, text = std::move(account_number)] { return resolve_vault_by_account_scan(b, text); };
  auto joined = co_await run_blocking(std::move(job));
  if (!joined) co_return std::optional<std::string>{};
  co_return std::move(*joined);
}

namespace {

// Named arrays, because a string literal cannot be a template argument; each serves as the JSON
// key and as the name in the invalid-argument reply.
constexpr char kPhrase[] = "phrase";
constexpr char kNewPassword[] = "newPassword";

// A step on one vault that takes a secret: the vault id, then the secret
// under `Key`, then the step.
template <const char* Key, auto Step>
asio::awaitable<CommandReply> secret_command(LifecycleContext& ctx, nlohmann::json& args) {
  std::optional<std::string> vault_id;
  // An absent vaultId is accepted and passed on as empty, leaving the step to choose the vault.
  if (!lifecycle::optional_text(args, "vaultId", &vault_id)) co_return std::unexpected(lifecycle::invalid_arg("vaultId"));
  auto secret = lifecycle::take_secret(args, Key);
  if (!secret) co_return std::unexpected(lifecycle::invalid_arg(Key));
  auto r = co_await Step(ctx, vault_id, std::move(*secret));
  if (!r) co_return std::unexpected(to_json(r.error()));
  co_return J(nullptr);
}

asio::awaitable<CommandReply> resolve_command(LifecycleContext& ctx, nlohmann::json& args) {
  std::optional<std::string> number;
  // Here the text is required, so a well-formed request without a number is refused too.
  if (!lifecycle::optional_text(args, "accountNumber", &number) || !number)
    co_return std::unexpected(lifecycle::invalid_arg("accountNumber"));
  auto r = co_await resolve_vault_by_account_number(ctx, *number);
  if (!r) co_return std::unexpected(to_json(r.error()));
  // A null reply means that no vault matched; it is not an error.
  co_return *r ? J(**r) : J(nullptr);
}

// The plug-in's commands, each with its handler.
constexpr lifecycle::CommandSet<LifecycleContext>::Entry kCommands[] = {
    {"recover_with_phrase", secret_command<kPhrase, recover_with_phrase>},
    {"complete_recovery", secret_command<kNewPassword, complete_recovery>},
    {"resolve_vault_by_account_number", resolve_command},
};

}  // namespace

// The set is static, so the returned reference stays valid for the whole run of the program.
const lifecycle::CommandSet<LifecycleContext>& vault_recover_commands() {
  static constexpr lifecycle::CommandSet<LifecycleContext> kSet{kCommands};
  return kSet;
}

}  // namespace zuvo::vault_recover
