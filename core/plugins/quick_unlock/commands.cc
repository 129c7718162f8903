// The "quick-unlock" plug-in: PIN set-up, PIN unlock, status and biometrics.
#include "core/plugins/quick_unlock/commands.h"

#include <sys/stat.h>

#include "core/co_try.h"
#include "core/command_table.h"
#include "core/pin_format.h"
#include "core/session/ids.h"
#include "core/task.h"
#include "protocol/hex.h"
#include "protocol/kdf.h"
#include "protocol/subkey.h"
#include "protocol/vault_meta_generation.h"

namespace zuvo::quick_unlock {
using lifecycle::J;
using Kind = QuickUnlockErrorKind;

namespace {

void log(LogLevel level, std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  log_event(level, kLogTarget, fields);
}
// The error carries only its kind: remaining stays 0 and io stays Other, so WrongCredential, Io
// and WipeFailed are built elsewhere with their detail.
std::unexpected<QuickUnlockError> fail(Kind k) { return std::unexpected(QuickUnlockError::of(k)); }

// Whatever the reason the active vault's root cannot be resolved, the caller sees
// InvalidVaultMeta.
Result<Path, QuickUnlockError> active_vault_root(LifecycleContext& ctx) {
  auto root = resolve_vault_root_io(ctx.provider, ctx.state.slots.active_id());
  if (!root) return fail(Kind::InvalidVaultMeta);
  return *root;
}

// Text that does not parse as a vault id is treated like absent text and falls back to the active
// vault. Only a parsed id without a root is an error, so a caller cannot tell from the answer that
// its malformed id was ignored.
Result<Path, QuickUnlockError> quick_unlock_target_root(LifecycleContext& ctx, const std::optional<std::string>& text) {
  if (text)
    if (auto id = parse_vault_id(std::string_view(*text))) {
      auto root = vault_root_for(ctx.provider, *id);
      if (!root) return fail(Kind::InvalidVaultMeta);
      return *root;
    }
  return active_vault_root(ctx);
}

// The raw bytes travel with their parsed form because the unlock still needs them for the
// extended-format test, the generation probe and the digest. Keeping both together ensures that
// all of these describe the same read.
struct MetaRead {
  Bytes bytes;
  VaultMeta meta;
};
// A failed read answers Io with its cause, a failed parse InvalidVaultMeta. The bytes are moved
// out only after parsing has succeeded.
Result<MetaRead, QuickUnlockError> read_and_parse_vault_meta(const Path& root) {
  auto bytes = fs_sync::read_file(root / "vault.meta");
  if (!bytes) return std::unexpected(QuickUnlockError::io_error(classify_io_error(bytes.error())));
  auto meta = parse_vault_meta(*bytes);
  if (!meta) return fail(Kind::InvalidVaultMeta);
  return MetaRead{std::move(*bytes), std::move(*meta)};
}

std::optional<Kind> pin_format_error(ByteView pin) {
  switch (check_pin_format(pin)) {
    case PinFormat::TooShort: return Kind::PinTooShort;
    case PinFormat::NotDigits: return Kind::PinNotDigits;
    case PinFormat::Ok: break;
  }
  return std::nullopt;
}

// The local string has to outlive the call, since the log fields are string views into it.
void warn(const char* event, const char* stage, const QuickUnlockError& e) {
  std::string kind = debug_form(e);
  log(LogLevel::Warn, {{"event", event}, {"stage", stage}, {"kind", kind}});
}

// File steps (reads, the fsynced counter, removals) run on the blocking
// pool, never on the command loop; a job that did not run is Backend.
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> on_pool(F job) {
  // Two layers of failure are folded into one here: the outer result says whether the job ran at
  // all, the inner one is the job's own answer and passes through unchanged.
  auto joined = co_await run_blocking(std::move(job));
  if (!joined) co_return fail(Kind::Backend);
  co_return std::move(*joined);
}

// On the pool; true once the count is stored. A record that opens but whose
// vault.meta wraps do not puts the count back.
asio::awaitable<bool> store_attempts(Path root, uint32_t count) {
  // The cause of a failed write is reduced to false, because the unlock only uses this to restore
  // or reset the count and goes on either way.
  auto job = [root = std::move(root), count] { return bool(write_quick_unlock_attempts(root, count)); };
  auto joined = co_await run_blocking(std::move(job));
  co_return joined && *joined;
}

// The stored credential as the PIN check needs it.
struct StoredCredential {
  Bytes record;
  RecordHeader header;
  // The count before the current try; redeem_pin adds one to it, and the unlock writes it back
  // unchanged when the PIN was right but the vault's wraps did not open.
  uint32_t attempts = 0;
};
Result<StoredCredential, QuickUnlockError> load_stored_credential(const Path& root) {
  struct stat st {};
  // This test comes before the record and the counter are looked at, so a staged file suspends PIN
  // unlock without using an attempt or removing the credential.
  if (::stat((root / "vault.meta.incoming").c_str(), &st) == 0) {
    log(LogLevel::Info, {{"message",
                          "quick-unlock suspended: a newer-generation vault.meta is staged and only a full-credential "
                          "unlock can adopt it"},
                         {"stage", "staged_meta"},
                         {"event", "quick_unlock_suspended"}});
    return fail(Kind::RequiresFullPassword);
  }
  auto record = fs_sync::read_file(quick_unlock_file_path(root));
  if (!record) {
    // A missing record is the ordinary "never set up" case; other read failures keep their I/O
    // kind and leave the files in place, so a passing disk error does not cost the user the
    // credential.
    if (record.error().kind == IoErrorKind::NotFound) return fail(Kind::NotConfigured);
    return std::unexpected(QuickUnlockError::io_error(classify_io_error(record.error())));
  }
  auto header = peek_quick_unlock_header(*record);
  if (!header) {
    // A record with a bad header can never be opened, so it is removed together with its counter
    // and later calls find nothing configured.
    remove_quick_unlock_file(root, "corrupt_blob");
    return fail(Kind::NotConfigured);
  }
  uint32_t attempts = read_quick_unlock_attempts(root);
  // An unreadable or malformed counter also reads as kMaxAttempts, so it ends here with the
  // credential removed. The test also completes a removal that was cut short after redeem_pin had
  // stored the last count.
  if (attempts >= kMaxAttempts) {
    remove_quick_unlock_file(root, "attempts_over_cap");
    return fail(Kind::AttemptsExhausted);
  }
  return StoredCredential{std::move(*record), *header, attempts};
}

// The attempt is counted before the record is tried: an attempt whose count
// cannot be stored is refused, so an unwritable counter never gives
// unlimited guesses. Answers the vault.meta read again with the root key.
struct RedeemedPin {
  MetaRead meta;
  Key32 root_key;
};
Result<RedeemedPin, QuickUnlockError> redeem_pin(const Path& root, const StoredCredential& stored,
                                                 const Key32& pin_key) {
  // The file is read again before anything is counted, so a failure here costs no attempt. The
  // caller unwraps the vault keys from this read, not from the earlier one that supplied the KDF
  // settings.
  auto second = TRY(read_and_parse_vault_meta(root));
  // With kMaxAttempts - 3 attempts stored, this try is stored as kMaxAttempts - 2 and a wrong PIN
  // answers remaining = 2. With kMaxAttempts - 1 stored, a right PIN still opens the record, while
  // a wrong one removes it.
  uint32_t counted = stored.attempts + 1;
  if (auto w = write_quick_unlock_attempts(root, counted); !w) return std::unexpected(QuickUnlockError::io_error(w.error()));
  // The vault id is part of the authenticated data, so a record copied from a vault with another
  // id fails here just like a wrong PIN and counts as an attempt.
  auto root_key = open_quick_unlock_blob(pin_key.span(), second.meta.vault_id, stored.record);
  if (!root_key) {
    if (counted >= kMaxAttempts) {
      remove_quick_unlock_file(root, "attempts_exhausted");
      return fail(Kind::AttemptsExhausted);
    }
    uint32_t remaining = kMaxAttempts - counted;
    log(LogLevel::Info, {{"event", "quick_unlock_rejected"}, {"stage", "redeem"}, {"remaining", lifecycle::to_text(remaining)}});
    return std::unexpected(QuickUnlockError{Kind::WrongCredential, remaining});
  }
  return RedeemedPin{std::move(second), std::move(*root_key)};
}

}  // namespace

// The table is indexed by the enum value, so its order must follow QuickUnlockErrorKind exactly:
// WrongCredential has value 7 and is the eighth name. A new kind needs its name at the same
// position, or later kinds are misreported and the last one reads past the end.
const char* name(Kind kind) {
  static constexpr const char* kNames[] = {"VaultBusyAuth",    "NotUnlocked",     "NotConfigured",
                                           "RequiresFullPassword", "Cancelled",   "HardwareUnavailable",
                                           "BiometricAuthFailed", "WrongCredential", "AttemptsExhausted",
                                           "PinTooShort",      "PinNotDigits",    "InvalidVaultMeta",
                                           "Io",               "WipeFailed",      "Backend"};
  return kNames[static_cast<size_t>(kind)];
}

// Only three kinds carry a "detail", and its shape differs: an object for WrongCredential, as in
// {"kind":"WrongCredential","detail":{"remaining":2}}, a plain name for Io, and whatever
// io_error_detail builds for WipeFailed.
J to_json(const QuickUnlockError& e) {
  J j{{"kind", name(e.kind)}};
  if (e.kind == Kind::WrongCredential) j["detail"] = J{{"remaining", e.remaining}};
  if (e.kind == Kind::Io) j["detail"] = std::string(io_failure_kind_name(e.io));
  if (e.kind == Kind::WipeFailed) j["detail"] = lifecycle::io_error_detail(e.io);
  return j;
}

std::string debug_form(const QuickUnlockError& e) {
  std::string s = name(e.kind);
  if (e.kind == Kind::WrongCredential) s += " { remaining: " + std::to_string(e.remaining) + " }";
  if (e.kind == Kind::WipeFailed) s += " { io_error_kind: " + std::string(io_failure_kind_name(e.io)) + " }";
  if (e.kind == Kind::Io) s += "(" + std::string(io_failure_kind_name(e.io)) + ")";
  return s;
}

// "method" is present even when nothing is configured, as null, so readers can rely on all three
// keys.
J to_json(const QuickUnlockStatus& s) {
  J j = J::object();
  j["configured"] = s.configured;
  if (s.method) j["method"] = *s.method == QuickUnlockMethod::Pin ? "pin" : "biometric";
  else j["method"] = nullptr;
  j["available"] = s.available;
  return j;
}

// Unrecognised is an answer, not an error: the unlock then tries no unwrap, ends up without an
// items key and reports InvalidVaultMeta.
MetaMagic probe_meta_magic(ByteView b) {
  const auto generation = read_vault_meta_generation(b);
  if (!generation) return MetaMagic::Unrecognised;
  return is_v2_family(*generation) ? MetaMagic::V02Family : MetaMagic::V01;
}

asio::awaitable<Result<QuickUnlockStatus, QuickUnlockError>> quick_unlock_status(LifecycleContext& ctx,
                                                                                 std::optional<std::string> vault_id) {
  auto root = CO_TRY(quick_unlock_target_root(ctx, vault_id));
  auto job = [r = root] { return quick_unlock_status_of(r); };
  auto joined = co_await run_blocking(std::move(job));
  // If the pool job did not run, the vault is reported as not configured instead of failing the
  // query.
  RecordStatus rec = joined ? *joined : RecordStatus{};
  QuickUnlockStatus s{rec.configured, rec.method, false};
  if (rec.configured)
    s.available = rec.method == QuickUnlockMethod::Biometric || ctx.state.activity.credential_unlock_seen();
  co_return s;
}

// Derives a key from the PIN and seals the active vault's owner key under it, so the vault must
// already be unlocked. The PIN format is checked first, before any file is read or the permit is
// taken.
asio::awaitable<Result<void, QuickUnlockError>> quick_unlock_setup_pin(LifecycleContext& ctx, SecretBytes pin) {
  co_await ctx.hooks->quiesce_backups(ctx.state);
  if (auto bad = pin_format_error(pin.view())) co_return fail(*bad);
  auto root = CO_TRY(active_vault_root(ctx));
  auto read_meta = [root] { return read_and_parse_vault_meta(root); };
  auto meta_read = co_await on_pool(std::move(read_meta));
  auto read = CO_TRY(std::move(meta_read));
  // Taking the permit does not wait: if another holder has it, the call fails at once. Set-up,
  // unlock and disable all take it, which keeps them from interleaving their changes to the record
  // and the counter.
  auto permit = ctx.state.auth_permits.try_take();
  if (!permit) {
    log(LogLevel::Debug, {{"message", "quick_unlock setup rejected: another auth-pipeline op in flight"},
                          {"stage", "auth_permits"},
                          {"error_kind", "VaultBusyAuth"}});
    auto e = QuickUnlockError::of(Kind::VaultBusyAuth);
    warn("quick_unlock_setup_failed", "setup", e);
    co_return std::unexpected(e);
  }
  // The steps sit in an inner coroutine so that each early co_return still reaches the permit
  // release and the single warning below.
  auto body = [&]() -> asio::awaitable<Result<void, QuickUnlockError>> {
    auto active = ctx.state.slots.active_vault();
    // A vault can be active without its owner key being held; there is then nothing to seal.
    if (!active || !active->owner_key) co_return fail(Kind::NotUnlocked);
    const Key32& root_key = *active->owner_key;
    AccountHash hash = read.meta.vault_id;
    // The job owns the PIN and clears it as soon as the key is derived, whether or not the
    // derivation succeeded. The lambda is mutable for that reason.
    auto job = [p = std::move(pin), hash, kdf = read.meta.kdf]() mutable {
      auto r = quick_unlock_pin_setup(p.view(), hash.span(), kdf);
      p.clear();
      return r;
    };
    auto joined = co_await run_blocking(std::move(job));
    if (!joined || !*joined) co_return fail(Kind::Backend);
    // Method 2 marks a PIN record. The salt is stored in it because the unlock has to derive the
    // same key from the PIN later.
    auto record = seal_quick_unlock_blob_fresh((*joined)->key.span(), hash, 2, (*joined)->salt, root_key.span());
    if (!record) co_return fail(Kind::Backend);
    auto write_job = [r = root, bytes = std::move(*record)]() -> Result<void, IoFailureKind> {
      if (auto w = write_file_atomic(quick_unlock_file_path(r), bytes, true); !w)
        return std::unexpected(classify_io_error(w.error()));
      // A count of 0 gives the new PIN its full number of attempts, whatever was used up on an
      // earlier one.
      return write_quick_unlock_attempts(r, 0);
    };
    auto written = co_await run_blocking(std::move(write_job));
    // Here a job that did not run is reported as Io with kind Other, unlike the jobs that go
    // through on_pool, which answer Backend.
    if (!written) co_return std::unexpected(QuickUnlockError::io_error(IoFailureKind::Other));
    if (!*written) co_return std::unexpected(QuickUnlockError::io_error(written->error()));
    co_return Result<void, QuickUnlockError>{};
  };
  auto result = co_await body();
  permit.reset();
  if (!result) warn("quick_unlock_setup_failed", "setup", result.error());
  co_return result;
}

// Derives a key from the PIN, opens the stored record with it to get the root key, unwraps the
// vault's items key with that, and installs the result as the active slot. The attempt is counted
// in redeem_pin, so refusals before that step cost the user nothing.
asio::awaitable<Result<void, QuickUnlockError>> quick_unlock_with_pin(LifecycleContext& ctx, SecretBytes pin,
                                                                      std::optional<std::string> vault_id) {
  Path root = CO_TRY(quick_unlock_target_root(ctx, vault_id));
  // This first read only supplies the KDF settings and vault id for deriving the PIN key;
  // redeem_pin reads the file again for the unwrapping.
  auto read_meta = [root] { return read_and_parse_vault_meta(root); };
  auto first_read = co_await on_pool(std::move(read_meta));
  auto first = CO_TRY(std::move(first_read));
  VaultId id = vault_id_for_root(root);
  auto permit = ctx.state.auth_permits.try_take();
  if (!permit) {
    log(LogLevel::Debug, {{"message", "quick_unlock rejected: another auth-pipeline op in flight"},
                          {"stage", "auth_permits"},
                          {"error_kind", "VaultBusyAuth"}});
    co_return fail(Kind::VaultBusyAuth);
  }
  // A PIN cannot be the first unlock: some credential unlock must have been seen before, otherwise
  // the full password is required.
  if (!ctx.state.activity.credential_unlock_seen()) co_return fail(Kind::RequiresFullPassword);
  {
    UnlockContext journals = ctx.unlock_context();
    // Journals are finished before the credential is loaded and vault.meta is read again. A
    // failure here ends the unlock with the counter untouched.
    if (auto finished = co_await finish_unlock_journals(journals, root); !finished)
      co_return std::unexpected(QuickUnlockError::io_error(finished.error()));
  }
  auto load = [root] { return load_stored_credential(root); };
  auto stored_read = co_await on_pool(std::move(load));
  auto stored = CO_TRY(std::move(stored_read));
  // The salt comes from the record and the KDF settings from vault.meta; both must equal those
  // used at set-up, or a right PIN yields a different key.
  auto job = [p = std::move(pin), hash = first.meta.vault_id, kdf = first.meta.kdf, salt = stored.header.salt]() mutable {
    auto r = quick_unlock_pin_check(p.view(), hash.span(), kdf, salt);
    p.clear();
    return r;
  };
  auto joined = co_await run_blocking(std::move(job));
  if (!joined || !*joined) co_return fail(Kind::Backend);
  Key32 pin_key = std::move(**joined);
  // The credential and the key are captured by reference, which works because this coroutine waits
  // for the job. Running it detached would leave both dangling.
  auto redeem = [root, &stored, &pin_key] { return redeem_pin(root, stored, pin_key); };
  auto redeemed_read = co_await on_pool(std::move(redeem));
  auto redeemed = CO_TRY(std::move(redeemed_read));
  const MetaRead& second = redeemed.meta;
  std::optional<Key32> root_key = std::move(redeemed.root_key);
  UnlockedSlot slot;
  const Bytes& bytes = second.bytes;
  // An extended vault.meta has one more layer: the root key opens the group key, and the group key
  // opens the items key. If either step fails, items stays empty and the common exit below handles
  // it.
  if (vault_meta_is_extended(bytes)) {
    auto ext = parse_vault_meta_ext(bytes);
    std::optional<Key32> group;
    if (ext)
      if (auto g = open_group_key_wrap(root_key->span(), *ext)) group = std::move(*g);
    std::optional<Key32> items;
    if (group)
      if (auto i = open_meta_v2_wrap(*group, ext->base)) items = std::move(*i);
    if (!items) {
      // The record opened, so the PIN was right and the try must not count: with 2 stored before,
      // redeem_pin wrote 3 and this writes 2 again. The result is ignored, as the unlock fails in
      // any case.
      co_await store_attempts(root, stored.attempts);
      co_return fail(Kind::InvalidVaultMeta);
    }
    slot.items_key = std::move(*items);
    slot.group_key = std::move(group);
  } else {
    MetaMagic magic = probe_meta_magic(bytes);
    std::optional<Key32> items;
    // In the two plain formats the root key opens the items key directly, but each generation has
    // its own unwrap function.
    if (magic == MetaMagic::V02Family) {
      if (auto i = open_meta_v2_wrap(*root_key, second.meta)) items = std::move(*i);
    } else if (magic == MetaMagic::V01) {
      if (auto i = items_key_unwrap(*root_key, second.meta)) items = std::move(*i);
    }
    if (!items) {
      co_await store_attempts(root, stored.attempts);
      co_return fail(Kind::InvalidVaultMeta);
    }
    slot.items_key = std::move(*items);
  }
  // The digest covers the same bytes the keys were unwrapped from, so the slot describes exactly
  // the vault.meta it was opened with.
  slot.meta_digest = sha256_digest(bytes);
  slot.meta_vault_id = second.meta.items_key_id;
  // The root key is moved out only now, after both branches above have finished using it.
  slot.owner_key = std::move(*root_key);
  slot.unlocked_at_ms = ctx.provider.monotonic_ms();
  // No failing exit follows this line. All checks and unwraps must stay above it, so that a
  // refused unlock leaves the previously active vault in place.
  const auto prior = co_await begin_vault_switch(ctx.state, *ctx.hooks, id);
  Slot displaced = co_await ctx.state.install_unlocked_slot(id, std::move(slot));
  if (slot_kind_of(displaced) == SlotKind::Unlocked)
    log(LogLevel::Info, {{"message", "quick-unlock replaced the prior active vault"},
                         {"event", "vault_locked"},
                         {"from_slot_kind", "unlocked"},
                         {"reason", "vault_switch"}});
  // Drops the replaced slot now; otherwise it would live on in the coroutine frame through the
  // awaits below. The log entry above has to come first because it inspects the slot's kind.
  displaced = Slot{};
  // With a previous vault the switch begun above is ended for that vault; without one, only the
  // open import sources are closed.
  if (prior)
    co_await end_vault_switch(ctx.state, *ctx.hooks, *prior);
  else
    co_await ctx.state.close_all_import_sources();
  // The count is reset only after the slot is installed. If that fails the unlock still stands,
  // but the raised count remains: after 1 earlier miss, 2 stay stored and the next try counts as
  // the third.
  if (!co_await store_attempts(root, 0))
    log(LogLevel::Debug, {{"message", "quick-unlock succeeded; attempt-reset not persisted"},
                          {"stage", "persist_attempt_reset"}});
  // Released before the follow-up work, so other authentication operations are not refused while
  // post_unlock runs.
  permit.reset();
  UnlockContext uctx = ctx.unlock_context();
  co_await post_unlock(uctx);
  co_return Result<void, QuickUnlockError>{};
}

// Does blocking file work, so quick_unlock_disable runs it on the pool. The permit is taken in
// here, which keeps it held for exactly the check and the removal.
Result<void, QuickUnlockError> disable_quick_unlock(const Path& root, VaultRuntimeState& state) {
  Result<void, QuickUnlockError> result;
  auto permit = state.auth_permits.try_take();
  if (!permit) {
    log(LogLevel::Debug, {{"message", "quick_unlock disable rejected: another auth-pipeline op in flight"},
                          {"stage", "auth_permits"},
                          {"error_kind", "VaultBusyAuth"}});
    result = fail(Kind::VaultBusyAuth);
  } else {
    struct stat st {};
    // The record is looked for first because the removal below treats missing files as success;
    // without this test, disabling twice would succeed both times instead of answering
    // NotConfigured.
    if (::stat(quick_unlock_file_path(root).c_str(), &st) != 0) {
      result = fail(Kind::NotConfigured);
    } else if (auto r = quick_unlock_file_op(root); !r) {
      result = std::unexpected(QuickUnlockError{Kind::WipeFailed, 0, r.error()});
    }
    permit.reset();
  }
  if (!result) warn("quick_unlock_disable_failed", "disable", result.error());
  return result;
}

asio::awaitable<Result<void, QuickUnlockError>> quick_unlock_disable(LifecycleContext& ctx) {
  co_await ctx.hooks->quiesce_backups(ctx.state);
  auto root = CO_TRY(active_vault_root(ctx));
  // The root is copied into the job, but the runtime state is shared by reference, since the
  // permit must come from the one live instance.
  auto job = [root, &state = ctx.state] { return disable_quick_unlock(root, state); };
  co_return co_await on_pool(std::move(job));
}

namespace {

// Success becomes a JSON null, an error its JSON object, so commands without a result value share
// one reply form.
CommandReply reply(const Result<void, QuickUnlockError>& r) {
  if (!r) return std::unexpected(to_json(r.error()));
  return J(nullptr);
}

asio::awaitable<CommandReply> status_command(LifecycleContext& ctx, nlohmann::json& args) {
  std::optional<std::string> vault_id;
  if (!lifecycle::optional_text(args, "vaultId", &vault_id)) co_return std::unexpected(lifecycle::invalid_arg("vaultId"));
  auto r = co_await quick_unlock_status(ctx, vault_id);
  if (!r) co_return std::unexpected(to_json(r.error()));
  co_return to_json(*r);
}

asio::awaitable<CommandReply> setup_pin_command(LifecycleContext& ctx, nlohmann::json& args) {
  auto pin = lifecycle::take_secret(args, "pin");
  if (!pin) co_return std::unexpected(lifecycle::invalid_arg("pin"));
  co_return reply(co_await quick_unlock_setup_pin(ctx, std::move(*pin)));
}

asio::awaitable<CommandReply> with_pin_command(LifecycleContext& ctx, nlohmann::json& args) {
  std::optional<std::string> vault_id;
  if (!lifecycle::optional_text(args, "vaultId", &vault_id)) co_return std::unexpected(lifecycle::invalid_arg("vaultId"));
  auto pin = lifecycle::take_secret(args, "pin");
  if (!pin) co_return std::unexpected(lifecycle::invalid_arg("pin"));
  co_return reply(co_await quick_unlock_with_pin(ctx, std::move(*pin), vault_id));
}

// No biometric hardware is reachable from here: setup and unlock both say so.
asio::awaitable<CommandReply> biometric_command(LifecycleContext&, nlohmann::json&) {
  co_return reply(fail(Kind::HardwareUnavailable));
}

asio::awaitable<CommandReply> disable_command(LifecycleContext& ctx, nlohmann::json&) {
  co_return reply(co_await quick_unlock_disable(ctx));
}

// The plug-in's commands, each with its handler.
constexpr lifecycle::CommandSet<LifecycleContext>::Entry kCommands[] = {
    {"quick_unlock_status", status_command},
    {"quick_unlock_setup_pin", setup_pin_command},
    {"quick_unlock_with_pin", with_pin_command},
    {"quick_unlock_setup_biometric", biometric_command},
    {"quick_unlock_with_biometric", biometric_command},
    {"quick_unlock_disable", disable_command},
};

}  // namespace

// The set is a function-local static, so the returned reference stays valid for the whole run of
// the program.
const lifecycle::CommandSet<LifecycleContext>& quick_unlock_commands() {
  static constexpr lifecycle::CommandSet<LifecycleContext> kSet{kCommands};
  return kSet;
}

}  // namespace zuvo::quick_unlock
