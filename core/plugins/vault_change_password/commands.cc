// The "vault-change-password" plug-in.
#include "core/plugins/vault_change_password/commands.h"

#include "core/command_table.h"
#include "core/sync_cycle_lock.h"
#include "core/task.h"
#include "protocol/aead.h"
#include "protocol/hex.h"
#include "protocol/kdf.h"
#include "protocol/person_rekey.h"
#include "protocol/subkey.h"
#include "protocol/vault_meta_generation.h"

namespace zuvo::vault_change_password {
using lifecycle::J;
using Kind = VaultChangePasswordErrorKind;

namespace {

void log(LogLevel level, std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  log_event(level, kLogTarget, fields);
}
std::unexpected<VaultChangePasswordError> fail(Kind k) { return std::unexpected(VaultChangePasswordError::of(k)); }

// Logs the precise ProtocolError but hands the caller plain InvalidVaultMeta, so the stage and
// cause are found in the log alone. The kind has weight: change_password answers InvalidVaultMeta
// by relocking the focused slot and locking all vaults, so a failure that should leave the vaults
// open must not go through here.
std::unexpected<VaultChangePasswordError> invalid(const char* message, const char* stage, ProtocolError pe) {
  log(LogLevel::Error, {{"message", message},
                        {"stage", stage},
                        {"error_kind", "InvalidVaultMeta"},
                        {"protocol_error_kind", protocol_error_name(pe)}});
  return fail(Kind::InvalidVaultMeta);
}

}  // namespace

// Indexes the table by the enum's value, so the strings must keep the order of
// VaultChangePasswordErrorKind: InvalidCredentialOrVault is 0, IoError is 9 and JoinFailure, the
// last, is 10. A kind added without its string at the same position would shift the names after it
// or read past the table.
const char* name(Kind kind) {
  static constexpr const char* kNames[] = {"InvalidCredentialOrVault", "InvalidVaultMeta",       "ServerAckPending",
                                           "VaultMetaChangedExternally", "VaultLockedDuringChange",
                                           "ChangePasswordInProgress", "VaultNotUnlocked",      "SamePasswordRejected",
                                           "WeakNewPassword",          "IoError",               "JoinFailure"};
  return kNames[static_cast<size_t>(kind)];
}

// The record carries "detail" for IoError alone; for the other kinds the io field says nothing and
// is left out.
J to_json(const VaultChangePasswordError& e) {
  J j{{"kind", name(e.kind)}};
  if (e.kind == Kind::IoError) j["detail"] = lifecycle::io_error_detail(e.io);
  return j;
}

// Runs as a blocking job, since it reads a file and derives Argon2id keys. Each step guards the
// next: the file must be the one the slot recorded, must parse, must open under the current
// password, and must hold an items key that the slot's root key can open. After that the password
// section is rebuilt. The input is taken by value so that both passwords can be cleared here once
// they have served.
Result<Bytes, VaultChangePasswordError> change_password_task(ChangePasswordInput in) {
  auto read = fs_sync::read_file(in.meta_path);
  if (!read) {
    IoFailureKind k = classify_io_error(read.error());
    log(LogLevel::Error, {{"message", "vault.meta read failed during change_password"},
                          {"stage", "read_meta"},
                          {"error_kind", "IoError"},
                          {"io_failure_kind", io_failure_kind_name(k)}});
    return std::unexpected(VaultChangePasswordError::io_error(k));
  }
  const Bytes& bytes = *read;
  Digest32 digest = sha256_digest(bytes);
  // The digest is compared before anything is parsed, so a file that changed since the slot
  // recorded it is reported as VaultMetaChangedExternally and not as a wrong password or a parse
  // error.
  if (!ct_equal(ByteView(digest), ByteView(in.expected_snapshot))) {
    log(LogLevel::Warn, {{"message", "disk vault.meta SHA-256 differs from slot-held snapshot — external mutation detected"},
                         {"stage", "disk_cas_check"},
                         {"error_kind", "VaultMetaChangedExternally"}});
    return fail(Kind::VaultMetaChangedExternally);
  }
  bool v2 = vault_meta_is_v2_family(bytes);
  auto meta = parse_vault_meta(bytes);
  if (!meta) return invalid("vault.meta parse failed during change_password", "parse_meta", meta.error());
  // The cost parameters come from the file, so they are bounded before use: Argon2id takes its
  // memory and time from them, and an absurd value would tie up the worker.
  if (!kdf_params_in_range(meta->kdf))
    return invalid("kdf params outside accepted range", "kdf_params_range", ProtocolError::InvalidVaultMeta);
  auto current = v2 ? derive_password_key_v2(in.current_password.view(), meta->vault_id.span(), meta->password_salt,
                                             meta->kdf)
                    : derive_password_key_v1(in.current_password.view(), meta->vault_id.span(), meta->password_salt,
                                             meta->kdf);
  // Cleared before the result is looked at, so that the failure path drops the password too.
  in.current_password.clear();
  if (!current) return invalid("current-password Argon2id derivation failed", "current_password_verify", current.error());
  {
    // The KDF parameters are bound in as associated data. A wrong password and an altered password
    // section both show up as the same failed open, hence one kind for both. change_password does
    // not lock on that kind, so a mistyped password leaves the slot unlocked.
    Bytes aad = v2 ? password_wrap_aad_v2(meta->kdf) : password_wrap_aad_v1(meta->kdf);
    auto opened = aead_open(current->span(), meta->password_wrap_nonce, meta->password_wrap, aad);
    if (!opened) {
      log(LogLevel::Error, {{"message", "current-password AEAD-open failed (wrong pw OR tampered password section)"},
                            {"stage", "current_password_verify"},
                            {"error_kind", "InvalidCredentialOrVault"}});
      return fail(Kind::InvalidCredentialOrVault);
    }
    // An open that succeeds with another length means a malformed file, not a wrong password.
    if (opened->size() != 32)
      return invalid("current-password AEAD-open returned non-AEAD ProtocolError", "current_password_verify",
                     ProtocolError::InvalidVaultMeta);
  }
  // Checks the slot's root key against this file before it is wrapped under the new password; a
  // key that cannot open the items key would give a vault.meta whose new password leads nowhere.
  // In an extended file the path has two steps, root key to group key to items key. Otherwise a
  // subkey of the root key opens the items key directly.
  if (vault_meta_is_extended(bytes)) {
    auto ext = parse_vault_meta_ext(bytes);
    if (!ext) return fail(Kind::InvalidVaultMeta);
    auto group = open_group_key_wrap(in.root_key.span(), *ext);
    if (!group) return invalid("group key unwrap failed POST current-password verify", "items_key_wrap_verify", group.error());
    auto items = open_meta_v2_wrap(*group, ext->base);
    if (!items)
      return invalid("items_key group-tier unwrap failed POST current-password verify", "items_key_wrap_verify",
                     items.error());
  } else {
    Key32 wrap_key = derive_subkey(v2, in.root_key.span(), SubkeyLabel::ItemsKeyWrap);
    Bytes aad = items_key_wrap_aad(v2 ? BlobForm::V2 : BlobForm::V1, meta->items_key_id);
    auto items = aead_open(wrap_key.span(), meta->items_key_wrap_nonce, meta->items_key_wrap, aad);
    if (!items || items->size() != 32)
      return invalid("items_key wrap AEAD-open failed POST current-password verify", "items_key_wrap_verify",
                     ProtocolError::AeadFailure);
  }
  // A fresh salt gives a new password key even for a password used before, and a nonce must not
  // repeat under one key. A failure of the random source ends the change here, since the
  // zero-filled arrays would otherwise go into the file unnoticed.
  Salt16Bytes salt{};
  if (!secure_random(salt)) {
    log(LogLevel::Error, {{"message", "OS CSPRNG failed for fresh password salt"},
                          {"stage", "csprng_salt_nonce"},
                          {"error_kind", "IoError"}});
    return std::unexpected(VaultChangePasswordError::io_error(IoFailureKind::Other));
  }
  Nonce24 nonce{};
  if (!secure_random(nonce)) {
    log(LogLevel::Error, {{"message", "OS CSPRNG failed for fresh password nonce"},
                          {"stage", "csprng_salt_nonce"},
                          {"error_kind", "IoError"}});
    return std::unexpected(VaultChangePasswordError::io_error(IoFailureKind::Other));
  }
  Result<Bytes, ProtocolError> out = std::unexpected(ProtocolError::InvalidVaultMeta);
  // Both views borrow from the input, so the new password can be cleared only after the rewrap has
  // returned.
  const KeyView root = in.root_key.span();
  const ByteView pw = in.new_password.view();
  // Three generations are decoded in full and rebuilt by their own function. The variant letters
  // do not follow the generation numbers: Zuv6 goes to a, Zuv7 to c and Zuv8 to b. A file of
  // another generation falls through to rewrap_password, which works from the fields parsed above
  // and the family flag.
  if (vault_meta_is(bytes, VaultMetaGeneration::Zuv6)) {
    auto d = decode_meta_gen6(bytes);
    if (!d) return fail(Kind::InvalidVaultMeta);
    out = rewrap_password_variant_a(*d, root, pw, salt, nonce);
  } else if (vault_meta_is(bytes, VaultMetaGeneration::Zuv7)) {
    auto d = decode_meta_gen7(bytes);
    if (!d) return fail(Kind::InvalidVaultMeta);
    out = rewrap_password_variant_c(*d, root, pw, salt, nonce);
  } else if (vault_meta_is(bytes, VaultMetaGeneration::Zuv8)) {
    auto d = decode_meta_gen8(bytes);
    if (!d) return fail(Kind::InvalidVaultMeta);
    out = rewrap_password_variant_b(*d, root, pw, salt, nonce);
  } else {
    out = rewrap_password(v2, *meta, root, pw, salt, nonce);
  }
  in.new_password.clear();
  if (!out) return invalid("vault.meta rewrite failed during change_password", "vault_meta_rewrite", out.error());
  return std::move(*out);
}

namespace {

// Forgets the label and icon held for the focused slot, then relocks it; with no focused slot it
// does nothing. The Slot handed back is destroyed at the end of the block.
asio::awaitable<void> relock_focused(LifecycleContext& ctx) {
  if (auto id = ctx.state.slots.focused_id()) {
    ctx.state.labels.forget_label(*id);
    ctx.state.labels.forget_icon(*id);
    Slot dropped = co_await ctx.state.force_relock_slot(*id);
  }
  co_return;
}

// What the write job found once it held the slot table. NoUnlocked and Drifted mean that nothing
// was written. The io field of WriteResult has meaning for WriteFailed alone.
enum class WriteOutcome { Written, NoUnlocked, Drifted, WriteFailed };
struct WriteResult {
  WriteOutcome outcome = WriteOutcome::NoUnlocked;
  IoFailureKind io = IoFailureKind::Other;
};

}  // namespace

// Works in two blocking jobs with the slot table free in between: change_password_task proves the
// credentials and builds the new bytes, then the write job checks the slot again and writes them.
// The auth permit is held across both, so a second attempt in the meantime is refused at once with
// ChangePasswordInProgress. The cheap refusals come before the permit, the cycle lock and the
// derivation.
asio::awaitable<Result<void, VaultChangePasswordError>> change_password(LifecycleContext& ctx,
                                                                        SecretBytes current_password,
                                                                        SecretBytes new_password) {
  auto active = ctx.state.slots.active_id();
  auto meta_path = vault_meta_path_for(ctx.provider, active);
  if (!meta_path) co_return std::unexpected(VaultChangePasswordError::io_error(IoFailureKind::Other));
  co_await ctx.hooks->quiesce_backups(ctx.state);
  uint64_t start = ctx.provider.monotonic_ms();
  // Tested before the length floor, so a short new password equal to the current one is answered
  // as SamePasswordRejected, not WeakNewPassword.
  if (current_password == new_password) {
    log(LogLevel::Error, {{"message", "change_password rejected: new password identical to current"},
                          {"stage", "same_password_check"},
                          {"error_kind", "SamePasswordRejected"}});
    co_return fail(Kind::SamePasswordRejected);
  }
  if (!lifecycle::meets_password_floor(new_password.view())) {
    log(LogLevel::Error, {{"message", "change_password rejected: new password below MIN_PASSWORD_LEN"},
                          {"stage", "weak_new_password"},
                          {"error_kind", "WeakNewPassword"}});
    co_return fail(Kind::WeakNewPassword);
  }
  auto keys = ctx.state.slots.active_vault();
  // The owner key becomes the task's root_key, so a slot without it has nothing to wrap.
  if (!keys || !keys->owner_key) {
    log(LogLevel::Error, {{"message", "change_password rejected: slot is not Unlocked"},
                          {"stage", "slot_check"},
                          {"error_kind", "VaultNotUnlocked"}});
    co_return fail(Kind::VaultNotUnlocked);
  }
  auto permit = ctx.state.auth_permits.try_take();
  if (!permit) {
    log(LogLevel::Error, {{"message", "change_password rejected: another auth op in flight"},
                          {"stage", "permit_acquire"},
                          {"error_kind", "ChangePasswordInProgress"}});
    co_return fail(Kind::ChangePasswordInProgress);
  }
  // From the read of vault.meta to its write no cycle runs: a cycle's
  // adoption could otherwise put the server's record over the new one, or
  // this write could undo a record the cycle had just taken.
  SemaphoreGuard cycle = co_await sync_cycle_mutex().lock();
  Digest32 expected = keys->meta_digest;

  ChangePasswordInput input{*meta_path, std::move(current_password), std::move(new_password), expected,
                            keys->owner_key->copy()};
  // The lambda is mutable because it moves its captured input on into the task, which also means
  // that it can run only once.
  auto job = [in = std::move(input)]() mutable { return change_password_task(std::move(in)); };
  auto joined = co_await run_blocking(std::move(job));
  // There are two layers of failure: joined is an error when the job itself did not complete, and
  // the inner result carries what the task answered.
  if (!joined) {
    log(LogLevel::Error, {{"message", "blocking derivation task join failed during change_password"},
                          {"stage", "spawn_blocking_join"},
                          {"error_kind", "JoinFailure"}});
    co_return fail(Kind::JoinFailure);
  }
  if (!*joined) {
    Kind k = joined->error().kind;
    // These two kinds say that the file no longer matches what the slot recorded or does not hold
    // together, so the open session is ended. Other kinds, such as a wrong current password or a
    // read error, return below with the slot as it was. The cycle lock and the permit are both
    // given back before lock_all_vaults runs.
    if (k == Kind::InvalidVaultMeta || k == Kind::VaultMetaChangedExternally) {
      cycle.release();
      co_await relock_focused(ctx);
      if (k == Kind::InvalidVaultMeta)
        log(LogLevel::Warn, {{"message", "vault.meta integrity failure during change_password; slot dropped to Empty"},
                             {"stage", "force_relock_on_invalid_vault_meta"},
                             {"error_kind", "InvalidVaultMeta"}});
      else
        log(LogLevel::Warn, {{"message", "disk CAS mismatch during change_password; slot dropped to Empty"},
                             {"stage", "force_relock_on_cas_mismatch"},
                             {"error_kind", "VaultMetaChangedExternally"}});
      permit.reset();
      co_await lifecycle::lock_all_vaults(
          ctx.state, *ctx.hooks, k == Kind::InvalidVaultMeta ? LockCause::VaultMetaInvalid : LockCause::VaultMetaChanged);
      co_return fail(k);
    }
    co_return std::unexpected(joined->error());
  }

  // Re-check and write under one hold of the slot table's write lock, on a
  // worker thread: no lock is held across a suspension point.
  auto write_job = [state = &ctx.state, path = *meta_path, bytes = std::move(**joined), expected]() {
    return state->slots.with_write([&](std::map<VaultId, Slot>& slots) {
      auto active_it = slots.end();
      for (auto it = slots.begin(); it != slots.end(); ++it)
        if (std::holds_alternative<UnlockedSlot>(it->second)) {
          active_it = it;
          break;
        }
      if (active_it == slots.end()) return WriteResult{WriteOutcome::NoUnlocked};
      auto& slot = std::get<UnlockedSlot>(active_it->second);
      // The task compared this digest with the disk; now it is compared with the slot, which may
      // have changed while the derivation ran. On a mismatch the slot is erased and the file is
      // left alone.
      if (!ct_equal(ByteView(slot.meta_digest), ByteView(expected))) {
        slots.erase(active_it);
        return WriteResult{WriteOutcome::Drifted};
      }
      // On failure the slot keeps its old digest, so a later attempt still expects the old file.
      if (auto w = write_file_atomic(path, bytes, true); !w) {
        IoFailureKind k = classify_io_error(w.error());
        log(LogLevel::Error, {{"message", "atomic write of new vault.meta failed during change_password"},
                              {"stage", "atomic_write"},
                              {"error_kind", "IoError"},
                              {"io_failure_kind", io_failure_kind_name(k)}});
        return WriteResult{WriteOutcome::WriteFailed, k};
      }
      // The slot must follow the file under the same lock. With the old digest left in place, the
      // next change would find the disk differing from its snapshot and lock the vaults.
      slot.meta_digest = sha256_digest(bytes);
      return WriteResult{WriteOutcome::Written};
    });
  };
  auto written = co_await run_blocking(std::move(write_job));
  if (!written) {
    log(LogLevel::Error, {{"message", "blocking write task join failed during change_password"},
                          {"stage", "spawn_blocking_join"},
                          {"error_kind", "JoinFailure"}});
    co_return fail(Kind::JoinFailure);
  }
  // Still under the cycle lock: the first cycle to read the new record
  // knows the one it replaced.
  if (written->outcome == WriteOutcome::Written && meta_path->has_parent_path() && ctx.services)
    co_await ctx.services->rekey->keep_replaced_vault_meta(meta_path->parent_path(), hex_lower(ByteView(expected)));
  cycle.release();
  // Each outcome but Written returns from inside the switch, so past it the new vault.meta is on
  // disk.
  switch (written->outcome) {
    case WriteOutcome::NoUnlocked:
      log(LogLevel::Warn, {{"message", "vault_lock fired mid-Argon2id during change_password; bailed without disk write"},
                           {"stage", "post_argon2id_slot_peek"},
                           {"error_kind", "VaultLockedDuringChange"}});
      co_return fail(Kind::VaultLockedDuringChange);
    // The write job has already erased the drifted slot; what remains is to lock the rest and
    // report.
    case WriteOutcome::Drifted:
      log(LogLevel::Warn, {{"message", "slot hash drift detected post-Argon2id (defensive bail)"},
                           {"stage", "post_argon2id_slot_peek"},
                           {"error_kind", "VaultMetaChangedExternally"}});
      permit.reset();
      co_await lifecycle::lock_all_vaults(ctx.state, *ctx.hooks, LockCause::VaultMetaChanged);
      co_return fail(Kind::VaultMetaChangedExternally);
    case WriteOutcome::WriteFailed:
      co_return std::unexpected(VaultChangePasswordError::io_error(written->io));
    case WriteOutcome::Written: break;
  }
  // The duration is counted from after the backups were quiesced, so that wait is not in it, but
  // the wait for the cycle lock is.
  log(LogLevel::Info, {{"message", "vault password rotated successfully (root_key unchanged; only its wrap rotated)"},
                       {"event", "vault_password_changed"},
                       {"duration_ms", lifecycle::to_text(lifecycle::duration_ms(start, ctx.provider.monotonic_ms()))}});
  if (meta_path->has_parent_path()) ctx.hooks->invalidate_quick_unlock(meta_path->parent_path());
  permit.reset();
  // The server's copy follows now or, failing that, at the next cycle.
  if (meta_path->has_parent_path() && ctx.services)
    co_await ctx.services->rekey->republish_vault_meta(meta_path->parent_path());
  // Success means that the local file was written; the outcome of the republish does not change
  // the answer.
  co_return Result<void, VaultChangePasswordError>{};
}

namespace {

// Both secrets are taken before either is checked; when both are missing, the error names
// currentPassword.
asio::awaitable<CommandReply> change_password_command(LifecycleContext& ctx, nlohmann::json& args) {
  auto current = lifecycle::take_secret(args, "currentPassword");
  auto next = lifecycle::take_secret(args, "newPassword");
  if (!current) co_return std::unexpected(lifecycle::invalid_arg("currentPassword"));
  if (!next) co_return std::unexpected(lifecycle::invalid_arg("newPassword"));
  auto r = co_await change_password(ctx, std::move(*current), std::move(*next));
  if (!r) co_return std::unexpected(to_json(r.error()));
  co_return J(nullptr);
}

// The plug-in's commands, each with its handler.
constexpr lifecycle::CommandSet<LifecycleContext>::Entry kCommands[] = {
    {"change_password", change_password_command},
};

}  // namespace

// The set is a compile-time constant with static storage, so the reference stays valid for the
// life of the process.
const lifecycle::CommandSet<LifecycleContext>& vault_change_password_commands() {
  static constexpr lifecycle::CommandSet<LifecycleContext> kSet{kCommands};
  return kSet;
}

}  // namespace zuvo::vault_change_password
