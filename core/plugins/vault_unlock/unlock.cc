// The unlock commands, the unlock core, the staged vault.meta, the
// migration journal step and the key derivation.
#include "core/plugins/vault_unlock/commands.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "core/co_try.h"
#include "core/session/events.h"
#include "core/session/ids.h"
#include "protocol/aead.h"
#include "protocol/b2b_journal_format.h"
#include "protocol/context_labels.h"
#include "protocol/hex.h"
#include "protocol/kdf.h"
#include "protocol/subkey.h"
#include "protocol/vault_meta_generation.h"

namespace zuvo {
using namespace vault_unlock;  // events
namespace fs = std::filesystem;

namespace {

using Kind = VaultUnlockErrorKind;

// Turns a password or a person phrase into one vault's keys and installs them as its Unlocked
// slot. Both public commands go through run_unlock, which resolves the path, calls unlock_core and
// then closes the switch from the earlier vault. unlock_core holds the authentication permit while
// it finishes pending journals, picks a readable vault.meta, derives the keys in a blocking job
// and installs the slot. Journals must finish before vault.meta is read, because they can replace
// it. For passwords, a record staged beside vault.meta is tried first and replaces the local one
// only after it has opened.
std::string pe_name(ProtocolError e) { return protocol_error_name(e); }

void log_error(std::string message, std::vector<EventField> fields) {
  log_event(EventLevel::Error, std::move(message), std::move(fields));
}

EventField f(std::string name, std::string value) { return EventField{std::move(name), std::move(value)}; }

// Copies at most 32 bytes and does not report short input, so a caller has to check the length
// first; the unwrap functions below compare the opened size with 32 before they call it.
Key32 key_from(ByteView bytes) {
  Key32 k;
  for (size_t i = 0; i < 32 && i < bytes.size(); ++i) k.data()[i] = bytes[i];
  return k;
}

// Never answers empty: Base stands for whatever is not "ZUV6", "ZUV7" or "ZUV8", so "ZUV1", "ZUV5"
// and unrecognised bytes all take it. decode_candidate relies on this when it dereferences the
// result unchecked, and leaves the verdict on such bytes to parse_vault_meta.
std::optional<MetaGeneration> generation_of(ByteView b) {
  if (vault_meta_is(b, VaultMetaGeneration::Zuv6)) return MetaGeneration::Gen6;
  if (vault_meta_is(b, VaultMetaGeneration::Zuv7)) return MetaGeneration::Gen7;
  if (vault_meta_is(b, VaultMetaGeneration::Zuv8)) return MetaGeneration::Gen8;
  return MetaGeneration::Base;
}

// Decodes one vault.meta candidate in the generation its magic names;
// answers the generation and the Argon2id memory cost.
Result<std::pair<MetaGeneration, uint32_t>, ProtocolError> decode_candidate(ByteView bytes) {
  MetaGeneration gen = *generation_of(bytes);
  switch (gen) {
    case MetaGeneration::Gen6: {
      auto r = decode_meta_gen6(bytes);
      if (!r) return std::unexpected(r.error());
      return std::make_pair(gen, r->base.kdf.memory_kib);
    }
    case MetaGeneration::Gen7: {
      auto r = decode_meta_gen7(bytes);
      if (!r) return std::unexpected(r.error());
      return std::make_pair(gen, r->ext.base.kdf.memory_kib);
    }
    case MetaGeneration::Gen8: {
      auto r = decode_meta_gen8(bytes);
      if (!r) return std::unexpected(r.error());
      return std::make_pair(gen, r->base.kdf.memory_kib);
    }
    case MetaGeneration::Base: break;
  }
  auto r = parse_vault_meta(bytes);
  if (!r) return std::unexpected(r.error());
  // The memory cost travels with the generation so that derive_unlock_key_blocking can compare it
  // with the host's ceiling before a derivation starts.
  return std::make_pair(gen, r->kdf.memory_kib);
}

// The layout is prefix, one form byte, then the id: a 10-byte prefix and a 16-byte id give 27
// bytes with the form at index 10. The bytes must equal those used at sealing, or the AEAD open
// fails.
Bytes aad_with_form(std::string_view prefix, uint8_t form, ByteView id) {
  Bytes aad(prefix.begin(), prefix.end());
  aad.push_back(form);
  aad.insert(aad.end(), id.begin(), id.end());
  return aad;
}

// NFKD of UTF-8 text; the intermediate buffers are wiped.
SecretBytes normalize_nfkd(const SecretBytes& text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
  // When ICU cannot supply or run the normalizer, the text is used as it was typed instead of
  // failing the unlock here.
  if (U_FAILURE(status)) return text.copy();
  icu::UnicodeString src = icu::UnicodeString::fromUTF8(icu::StringPiece(text.text().data(), int32_t(text.size())));
  icu::UnicodeString out = nfkd->normalize(src, status);
  // getBuffer(-1) opens the string's own storage for writing, so the wipe covers its whole
  // capacity and not just the current length. The matching releaseBuffer(0) closes it again and
  // leaves the string empty.
  if (!src.isEmpty()) secure_wipe(src.getBuffer(-1), size_t(src.getCapacity()) * sizeof(char16_t));
  src.releaseBuffer(0);
  // Tested only after the source buffer has been wiped, so the failure path leaves no plain copy
  // of the phrase in src either.
  if (U_FAILURE(status)) return text.copy();
  std::string utf8;
  out.toUTF8String(utf8);
  if (!out.isEmpty()) secure_wipe(out.getBuffer(-1), size_t(out.getCapacity()) * sizeof(char16_t));
  out.releaseBuffer(0);
  SecretBytes result(std::string_view(utf8.data(), utf8.size()));
  // SecretBytes has its own copy by now; the plain std::string would otherwise leave the phrase in
  // freed heap memory.
  if (!utf8.empty()) secure_wipe(utf8.data(), utf8.capacity());
  return result;
}

}  // namespace

// ---------------------------------------------------------------- key derivation

Result<Key32, ProtocolError> open_group_key_wrap(KeyView owner_key, const VaultMetaExt& meta) {
  // The group key is sealed under a subkey of the owner key, not under the owner key itself. The
  // epoch and vault id from the record go into the AAD, so they take part in the authentication of
  // the wrap.
  Key32 wrap_key = derive_subkey_v2_named(owner_key, labels::kSubkeyGroupKeyWrap);
  Bytes aad = group_key_wrap_aad(meta.group_key_epoch, meta.base.vault_id.span());
  auto opened = aead_open(wrap_key.span(), meta.group_key_wrap_nonce, meta.group_key_wrap, aad);
  // A wrong length is folded into AeadFailure, so callers have one failure to handle and key_from
  // sees exactly 32 bytes.
  if (!opened || opened->size() != 32) return std::unexpected(ProtocolError::AeadFailure);
  return key_from(opened->view());
}

Result<Key32, VaultUnlockError> root_unwrap(ByteView credential, const VaultMeta& meta) {
  // The record supplies its own KDF cost, so the range is checked before any work is spent on it;
  // a value outside it is a bad record, not a bad password.
  if (auto r = kdf_params_in_range(meta.kdf); !r) {
    log_error("kdf params outside accepted range",
              {f("stage", "kdf_params_range"), f("protocol_error_kind", pe_name(r.error()))});
    return std::unexpected(VaultUnlockError::of(Kind::InvalidVaultMeta));
  }
  auto pk = derive_password_key_v1(credential, meta.vault_id.span(), meta.password_salt, meta.kdf);
  if (!pk) {
    log_error("password wrap-key derivation failed",
              {f("stage", "password_kdf"), f("protocol_error_kind", pe_name(pk.error()))});
    // Only AeadFailure is reported as a possible wrong credential; other derivation errors point
    // at the record's parameters.
    return std::unexpected(VaultUnlockError::of(pk.error() == ProtocolError::AeadFailure ? Kind::InvalidCredentialOrVault
                                                                                         : Kind::InvalidVaultMeta));
  }
  Bytes aad = password_wrap_aad_v1(meta.kdf);
  auto opened = aead_open(pk->span(), meta.password_wrap_nonce, meta.password_wrap, aad);
  // A failed open cannot tell a mistyped password from an altered wrap or altered KDF parameters,
  // which are part of the AAD. That is why the error names both the credential and the vault.
  if (!opened || opened->size() != 32) {
    log_error("AEAD-open failed", {f("stage", "root_unwrap"), f("protocol_error_kind", "AeadFailure")});
    return std::unexpected(VaultUnlockError::of(Kind::InvalidCredentialOrVault));
  }
  return key_from(opened->view());
}

// Runs after root_unwrap has opened the root key, so the password is already proven right. A
// failure here can therefore only concern the record, and it becomes InvalidVaultMeta instead of a
// credential error.
Result<Key32, VaultUnlockError> items_key_unwrap(const Key32& root_key, const VaultMeta& meta) {
  Key32 wrap_key = derive_subkey_v1(root_key.span(), SubkeyLabel::ItemsKeyWrap);
  Bytes aad = aad_with_form(labels::kAadPrefixV1, 1, meta.items_key_id.span());
  auto opened = aead_open(wrap_key.span(), meta.items_key_wrap_nonce, meta.items_key_wrap, aad);
  if (!opened || opened->size() != 32) {
    log_error("AEAD-open failed", {f("stage", "items_key_unwrap"), f("protocol_error_kind", "AeadFailure")});
    return std::unexpected(VaultUnlockError::of(Kind::InvalidVaultMeta));
  }
  return key_from(opened->view());
}

// The key passed in depends on the generation: unlock_kdf_task passes the root key of a "ZUV5"
// record through items_key_unwrap_v2, while unlock_kdf_task_ext passes the group key. Form byte 2
// and the V2 prefix keep this AAD apart from the one in items_key_unwrap.
Result<Key32, ProtocolError> open_meta_v2_wrap(const Key32& key, const VaultMeta& meta) {
  Key32 wrap_key = derive_subkey_v2(key.span(), SubkeyLabel::ItemsKeyWrap);
  Bytes aad = aad_with_form(labels::kAadPrefixV2, 2, meta.items_key_id.span());
  auto opened = aead_open(wrap_key.span(), meta.items_key_wrap_nonce, meta.items_key_wrap, aad);
  if (!opened || opened->size() != 32) return std::unexpected(ProtocolError::AeadFailure);
  return key_from(opened->view());
}

Result<Key32, VaultUnlockError> items_key_unwrap_v2(const Key32& root_key, const VaultMeta& meta) {
  auto r = open_meta_v2_wrap(root_key, meta);
  if (!r) return std::unexpected(VaultUnlockError::of(Kind::InvalidVaultMeta));
  return std::move(*r);
}

// Handles the two generations without a group key, "ZUV5" as v2 and "ZUV1" as the older form; the
// returned group_key is left unset. It runs the password derivation on the calling thread, so it
// belongs in a blocking job.
Result<UnlockedKeys, VaultUnlockError> unlock_kdf_task(const Bytes& meta_bytes, SecretBytes credential) {
  bool v2 = vault_meta_is(meta_bytes, VaultMetaGeneration::Zuv5);
  // Any other magic is refused before parsing, so a record from a newer program gives
  // VaultUpgradedUnsupported instead of looking damaged.
  if (!v2 && !vault_meta_is(meta_bytes, VaultMetaGeneration::Zuv1)) {
    log_error("vault.meta magic is a newer unsupported major version",
              {f("stage", "parse_meta"), f("error_kind", "VaultUpgradedUnsupported")});
    return std::unexpected(VaultUnlockError::of(Kind::VaultUpgradedUnsupported));
  }
  auto meta = v2 ? parse_vault_meta_v2(meta_bytes) : parse_vault_meta_v1(meta_bytes);
  if (!meta) {
    log_error("vault.meta parse rejected", {f("stage", "parse_meta"), f("error_kind", "InvalidVaultMeta"),
                                            f("protocol_error_kind", pe_name(meta.error()))});
    return std::unexpected(VaultUnlockError::of(Kind::InvalidVaultMeta));
  }
  // Taken over the exact file bytes and not the parsed fields, so any change to the record gives
  // another digest.
  Digest32 digest = sha256_digest(meta_bytes);
  Key32 root;
  Key32 items;
  if (v2) {
    auto r = check_password_v2(credential.view(), *meta);
    // check_password_v2 separates a wrong password from its other failures, and only
    // WrongCredential may tell the user to type again.
    if (!r)
      return std::unexpected(VaultUnlockError::of(r.error() == PasswordCheckFailure::WrongCredential
                                                      ? Kind::InvalidCredentialOrVault
                                                      : Kind::InvalidVaultMeta));
    root = std::move(*r);
    auto ik = items_key_unwrap_v2(root, *meta);
    if (!ik) return std::unexpected(ik.error());
    items = std::move(*ik);
  } else {
    auto r = root_unwrap(credential.view(), *meta);
    if (!r) return std::unexpected(r.error());
    root = std::move(*r);
    auto ik = items_key_unwrap(root, *meta);
    if (!ik) return std::unexpected(ik.error());
    items = std::move(*ik);
  }
  UnlockedKeys keys;
  keys.owner_key = std::move(root);
  keys.items_key = std::move(items);
  // Despite its name, meta_vault_id carries the record's items_key_id, the same id that is bound
  // into the items-key wrap, and not base.vault_id. The extended task below fills it the same way.
  keys.meta_vault_id = meta->items_key_id;
  keys.meta_digest = digest;
  return keys;
}

// "ZUV6", "ZUV7" and "ZUV8": the owner's password opens the root key, the
// root key the group key, the group key the items key.
Result<UnlockedKeys, VaultUnlockError> unlock_kdf_task_ext(const Bytes& meta_bytes, SecretBytes credential) {
  // Each step needs the key from the step before, so the order is fixed. Once the password check
  // has passed, a later failure means a damaged record and is reported as InvalidVaultMeta.
  auto ext = parse_vault_meta_ext(meta_bytes);
  if (!ext) return std::unexpected(VaultUnlockError::of(Kind::InvalidVaultMeta));
  auto root = check_password_v2(credential.view(), ext->base);
  if (!root)
    return std::unexpected(VaultUnlockError::of(root.error() == PasswordCheckFailure::WrongCredential
                                                    ? Kind::InvalidCredentialOrVault
                                                    : Kind::InvalidVaultMeta));
  auto group = open_group_key_wrap(root->span(), *ext);
  if (!group) return std::unexpected(VaultUnlockError::of(Kind::InvalidVaultMeta));
  auto items = open_meta_v2_wrap(*group, ext->base);
  if (!items) return std::unexpected(VaultUnlockError::of(Kind::InvalidVaultMeta));
  UnlockedKeys keys;
  keys.owner_key = std::move(*root);
  // Keeping the group key is what later puts the slot in the Group tier; slot_key_tier falls back
  // to Owner only when it is absent.
  keys.group_key = std::move(*group);
  keys.items_key = std::move(*items);
  keys.meta_vault_id = ext->base.items_key_id;
  keys.meta_digest = sha256_digest(meta_bytes);
  return keys;
}

asio::awaitable<Result<UnlockedKeys, VaultUnlockError>> derive_unlock_key_blocking(
    MetaGeneration generation, Bytes meta_bytes, SecretBytes credential, const VaultPathProvider& paths,
    uint32_t memory_kib) {
  // Base selects unlock_kdf_task and every other generation the extended task. It also limits the
  // logging here: failures for extended records are returned to the caller without an event.
  bool base = generation == MetaGeneration::Base;
  // An empty ceiling means no limit. With a ceiling of 131072 KiB, a record that asks for 262144
  // is refused before the job starts, and the error carries both numbers; a cost equal to the
  // ceiling passes.
  if (auto ceiling = paths.kdf_memory_ceiling_kib(); ceiling && memory_kib > *ceiling) {
    if (base)
      log_event(EventLevel::Error, "vault KDF memory cost exceeds what this host can service",
                {f("stage", "kdf_capability"), f("error_kind", "KdfMemoryExceedsHostCapability"),
                 {"required_kib", uint64_t{memory_kib}}, {"ceiling_kib", uint64_t{*ceiling}}});
    co_return std::unexpected(VaultUnlockError::kdf_memory(memory_kib, *ceiling));
  }
  // The job is a named local: GCC 12 destroys an init-captured lambda
  // temporary inside a co_await expression twice.
  auto job = [bytes = std::move(meta_bytes), cred = std::move(credential), base]() mutable {
    return base ? unlock_kdf_task(bytes, std::move(cred)) : unlock_kdf_task_ext(bytes, std::move(cred));
  };
  auto joined = co_await run_blocking(std::move(job));
  // Two results are nested: the outer one says whether the job ran to its end, the inner one
  // whether the credential opened the record.
  if (!joined) {
    if (base) log_error("blocking task join failed", {f("stage", "spawn_blocking_join"), f("error_kind", "JoinFailure")});
    co_return std::unexpected(VaultUnlockError::of(Kind::JoinFailure));
  }
  co_return std::move(*joined);
}

// ---------------------------------------------------------------- staged vault.meta

namespace {

// The raw bytes stay beside the keys because adopt_staged_meta must write exactly the record that
// was opened, not whatever the staged file holds by then.
struct StagedAttempt {
  UnlockedKeys keys;
  Bytes staged;
};

asio::awaitable<std::optional<StagedAttempt>> try_staged_meta(UnlockContext& ctx, const fs::path& root,
                                                              const SecretBytes& password) {
  fs::path staged_path = root / "vault.meta.incoming";
  auto read = co_await ctx.io.read(staged_path);
  // No staged file is the usual case. Any other read failure is treated the same and leaves the
  // file in place, so the unlock goes on with the local record.
  if (!read) co_return std::nullopt;
  Bytes staged = std::move(*read);
  // Bytes that are no vault.meta at all go without a word.
  if (!parse_vault_meta(staged)) {
    co_await ctx.io.remove_file(staged_path);
    co_return std::nullopt;
  }
  // This lambda is itself a coroutine and captures by reference. It has to stay a named local that
  // is awaited before the function returns, or staged_path and ctx would be read through dead
  // references.
  auto not_opened = [&]() -> asio::awaitable<void> {
    log_event(EventLevel::Info,
              "a staged newer-generation vault.meta did not open under this credential; discarding it and using the "
              "local one",
              {f("stage", "staged_meta"), f("event", "not_opened")});
    co_await ctx.io.remove_file(staged_path);
  };
  // A record whose own generation's decoder refuses it did not open either.
  auto decoded = decode_candidate(staged);
  if (!decoded) {
    co_await not_opened();
    co_return std::nullopt;
  }
  // A staged "ZUV6" goes to the extended form too: the shared-vault
  // migration on another device writes exactly that generation.
  auto keys = co_await derive_unlock_key_blocking(decoded->first, staged, password.copy(), ctx.paths,
                                                  decoded->second);
  // The attempt used a copy of the password, because unlock_core still needs the original to
  // derive from the local record when this one yields nothing.
  if (!keys) {
    co_await not_opened();
    co_return std::nullopt;
  }
  co_return StagedAttempt{std::move(*keys), std::move(staged)};
}

bool is_extended_magic(ByteView b) { return vault_meta_is_extended(b); }

asio::awaitable<void> adopt_staged_meta(UnlockContext& ctx, const fs::path& root, const Bytes& staged) {
  fs::path local = root / "vault.meta";
  auto read = co_await ctx.io.read(local);
  // Only a shared generation's stores open under a later record staged over
  // it: a "ZUV1" vault's stores are sealed under its own subkeys, which a
  // staged "ZUV5" does not derive either. A record of the local generation
  // (a password changed elsewhere) derives the same keys.
  const bool same_generation = read && read_vault_meta_generation(*read) &&
                               read_vault_meta_generation(*read) == read_vault_meta_generation(staged);
  // Local "ZUV1" with staged "ZUV5" purges the stores; "ZUV5" over "ZUV5" keeps them, and so does
  // "ZUV8" over "ZUV6", since the local record is already extended. An unreadable local record
  // purges nothing.
  if (read && !is_extended_magic(*read) && !same_generation)
    co_await ctx.services->migration->purge_prior_generation_stores(ctx.io, root);
  auto written = co_await ctx.io.write(local, staged, WriteOptions::replace());
  // After a failed write the staged file stays and the sync baseline is not moved, so the next
  // password unlock tries the staged record again.
  if (!written) co_return;
  co_await ctx.services->sync->set_meta_baseline(root, sha256_hex(staged));
  // Removed last. If the program stops before this, the next unlock finds the same record in both
  // places, sees one generation and purges nothing.
  co_await ctx.io.remove_file(root / "vault.meta.incoming");
}

// The shared-vault migration journal: finish it, or sweep stale staging files.
asio::awaitable<MigrationStepResult> migration_journal_step(UnlockContext& ctx, const fs::path& root) {
  // The journal's presence is the commit mark: with it the migration is carried forward, without
  // it the staging files are discarded. A failed existence check must stop here, since guessing
  // "absent" would delete staging files that a journal still needs.
  fs::path journal = root / std::string(kB2bJournalFileName);
  auto present = co_await ctx.io.exists(journal);
  if (!present) co_return MigrationStepResult::IoFailure;
  if (*present) {
    auto bytes = co_await ctx.io.read(journal);
    if (!bytes) co_return MigrationStepResult::IoFailure;
    Bytes staged_meta;
    // The new vault.meta is obtained from the journal before any store is moved, so a journal that
    // cannot supply it ends the step with the stores untouched.
    if (auto r = ctx.services->migration->stage_meta_b2b(*bytes, &staged_meta); r != MigrationStepResult::Ok) co_return r;
    auto finished = co_await ctx.services->migration->finish_b2b_journal(ctx.io, *bytes, root);
    if (finished != MigrationStepResult::Ok) co_return finished;
    // Written only after the stores are finished, and the journal is removed only after this
    // write. A stop or failure in between leaves the journal, and the next unlock runs the step
    // again.
    if (!co_await ctx.io.write(root / "vault.meta", staged_meta, WriteOptions::replace()))
      co_return MigrationStepResult::IoFailure;
    // The stopped command may not have armed the re-base yet; the journal
    // is the only trace of the move once it goes.
    co_await ctx.services->sync->arm_rebase_after_move(root);
    if (!co_await ctx.io.remove_file(journal)) co_return MigrationStepResult::IoFailure;
    co_return MigrationStepResult::Ok;
  }
  // No journal: the migration stopped before its commit point and never
  // touched a store; its staging files are leftovers.
  for (std::string_view store : kMigratedStores)
    co_await ctx.io.remove_file(root / (std::string(store) + std::string(kB2bStagingSuffix)));
  co_return MigrationStepResult::Ok;
}

}  // namespace

// ---------------------------------------------------------------- unlock core


asio::awaitable<Result<void, VaultUnlockError>> unlock_core(
    UnlockContext& ctx, UnlockSecret secret, const fs::path& meta_path, std::optional<VaultId> parsed_id) {
  uint64_t start = ctx.paths.monotonic_ms();
  fs::path root = meta_path.parent_path();
  // run_unlock works out the id by the same rule; the two must agree, or it would compare the
  // earlier vault with a different id than the one installed.
  VaultId id = parsed_id ? *parsed_id : vault_id_for_root(root);

  // The kind is checked here and again under the permit: a recovery or an
  // import-source open that slipped in between must not be overwritten.
  auto slot_rejection = [&](SlotKind k) -> std::optional<VaultUnlockError> {
    // Only this vault's own slot is judged. Another vault being Unlocked is no reason to refuse,
    // because the install below replaces it.
    switch (k) {
      case SlotKind::Recovering:
        log_error("unlock attempt rejected: slot is Recovering (password-reset commit pending)",
                  {f("stage", "slot_check"), f("error_kind", "VaultRecoveryInProgress")});
        return VaultUnlockError::of(Kind::VaultRecoveryInProgress);
      case SlotKind::Unlocked:
        log_error("unlock attempt rejected: slot already populated with Unlocked",
                  {f("stage", "slot_check"), f("error_kind", "VaultAlreadyUnlocked")});
        return VaultUnlockError::of(Kind::VaultAlreadyUnlocked);
      case SlotKind::ImportSource:
        log_error("unlock attempt rejected: slot is an open vault-import source",
                  {f("stage", "slot_check"), f("error_kind", "VaultOpenAsImportSource")});
        return VaultUnlockError::of(Kind::VaultOpenAsImportSource);
      case SlotKind::Empty: break;
    }
    return std::nullopt;
  };
  // Checking before the permit gives the caller the specific reason, such as VaultAlreadyUnlocked,
  // even while another authentication is running.
  if (auto e = slot_rejection(ctx.state.slots.kind(id))) co_return std::unexpected(*e);

  // Tried once and never waited for: a second unlock fails at once instead of queuing. The permit
  // is a local of this coroutine, so each return below gives it back.
  auto permit = ctx.state.auth_permits.try_take();
  if (!permit) {
    log_error("unlock attempt rejected: another auth op in flight",
              {f("stage", "permit_acquire"), f("error_kind", "UnlockInProgress")});
    co_return std::unexpected(VaultUnlockError::of(Kind::UnlockInProgress));
  }
  if (auto e = slot_rejection(ctx.state.slots.kind(id))) co_return std::unexpected(*e);

  // Must come before the candidates are read, because finishing a journal can replace vault.meta;
  // a record read earlier could yield keys that no longer match the stores.
  switch (co_await migration_journal_step(ctx, root)) {
    case MigrationStepResult::Ok: break;
    case MigrationStepResult::IoFailure: co_return std::unexpected(VaultUnlockError::io(IoFailureKind::Other));
    case MigrationStepResult::OtherFailure: co_return std::unexpected(VaultUnlockError::of(Kind::InvalidVaultMeta));
  }
  if (auto finished = co_await finish_unlock_journals(ctx, root); !finished)
    co_return std::unexpected(VaultUnlockError::io(finished.error()));

  auto candidates = co_await ctx.io.candidates(meta_path);
  if (!candidates) {
    log_error("vault.meta read failed", {f("stage", "read_meta"), f("error_kind", "IoError"),
                                         f("io_failure_kind", std::string(io_failure_kind_name(candidates.error())))});
    co_return std::unexpected(VaultUnlockError::io(candidates.error()));
  }
  if (candidates->empty()) {
    log_error("vault.meta does not exist (first-run UX routes to creation flow)",
              {f("stage", "read_meta"), f("error_kind", "VaultNotFound")});
    co_return std::unexpected(VaultUnlockError::of(Kind::VaultNotFound));
  }
  std::optional<std::pair<MetaGeneration, uint32_t>> loaded;
  Bytes meta_bytes;
  std::optional<ProtocolError> first_error;
  // The first candidate that decodes wins. If the first is damaged and the second decodes, the
  // second is used and a third is not looked at. The bytes are moved out only just before the loop
  // ends.
  for (auto& c : *candidates) {
    auto d = decode_candidate(c);
    if (d) {
      loaded = *d;
      meta_bytes = std::move(c);
      break;
    }
    if (!first_error) first_error = d.error();
  }
  if (!loaded) {
    // first_error is certain to be set here: the list was not empty, and each candidate that
    // failed to decode passed the line that records it. The first candidate's error is the one
    // reported.
    log_error("vault.meta parse rejected", {f("stage", "parse_meta"), f("error_kind", "InvalidVaultMeta"),
                                            f("protocol_error_kind", pe_name(*first_error))});
    co_return std::unexpected(VaultUnlockError::of(Kind::InvalidVaultMeta));
  }

  std::optional<StagedAttempt> staged;
  // Tried only after a local record has decoded, and only for passwords. When it opens, the local
  // derivation is skipped; when a derivation on it fails, the unlock goes on to derive from the
  // local record.
  if (secret.kind == UnlockSecret::Kind::Password) staged = co_await try_staged_meta(ctx, root, secret.text);

  UnlockedKeys keys;
  std::optional<PersonPhraseUnlock> person;
  if (staged) {
    keys = std::move(staged->keys);
  } else if (secret.kind == UnlockSecret::Kind::Password) {
    auto derived = co_await derive_unlock_key_blocking(loaded->first, meta_bytes, std::move(secret.text), ctx.paths,
                                                 loaded->second);
    auto r = CO_TRY(std::move(derived));
    keys = std::move(r);
  } else {
    // The phrase path accepts "ZUV7" records only. Other generations get the ordinary credential
    // error before any costly work starts.
    if (loaded->first != MetaGeneration::Gen7)
      co_return std::unexpected(VaultUnlockError::of(Kind::InvalidCredentialOrVault));
    // The phrase job's memory need is fixed at 262144 KiB (256 MiB) and not read from the record,
    // so the host's ceiling is compared with that constant. A ceiling of exactly 262144 passes.
    if (auto ceiling = ctx.paths.kdf_memory_ceiling_kib(); ceiling && *ceiling < 262144)
      co_return std::unexpected(VaultUnlockError::kdf_memory(262144, *ceiling));
    if (!ctx.person_phrase_job) co_return std::unexpected(VaultUnlockError::of(Kind::InvalidCredentialOrVault));
    // The closure owns the job function, the phrase and a copy of the record, so the blocking
    // thread does not reach into this coroutine's frame. The phrase is moved on when it runs, so
    // it can run only once.
    auto phrase_job = [job = ctx.person_phrase_job, phrase = std::move(secret.text), bytes = meta_bytes]() mutable {
      return job(std::move(phrase), bytes);
    };
    auto joined = co_await run_blocking(std::move(phrase_job));
    if (!joined) co_return std::unexpected(VaultUnlockError::of(Kind::JoinFailure));
    if (!*joined) co_return std::unexpected(joined->error());
    person.emplace(std::move(**joined));
    // Takes only the keys; person itself stays alive because its keypair and person id are
    // installed after the slot.
    keys = std::move(person->keys);
  }

  // Happens after the staged record has opened and before the slot is installed. The keys carry
  // the digest of the staged bytes, so vault.meta should hold those bytes by the time others can
  // see the slot.
  if (staged) co_await adopt_staged_meta(ctx, root, staged->staged);

  uint64_t end = ctx.paths.monotonic_ms();
  UnlockedSlot slot;
  slot.items_key = std::move(keys.items_key);
  slot.meta_digest = keys.meta_digest;
  slot.meta_vault_id = keys.meta_vault_id;
  slot.owner_key = std::move(keys.owner_key);
  slot.group_key = std::move(keys.group_key);
  slot.unlocked_at_ms = end;
  (void)co_await begin_vault_switch(ctx.state, *ctx.hooks, id);
  // The table allows one Unlocked vault, so this single write both installs the new slot and hands
  // back the one it displaced.
  Slot displaced = co_await ctx.state.install_unlocked_slot(id, std::move(slot));
  if (slot_kind_of(displaced) == SlotKind::Unlocked)
    log_event(EventLevel::Info, "lock-then-unlock locked the prior active vault before unlocking the new one",
              {f("event", "vault_locked"), f("from_slot_kind", "unlocked"), f("reason", "vault_switch")});
  // Drops the displaced slot's keys now, which wipes them; otherwise they would stay in memory
  // until the coroutine ends.
  displaced = Slot{};

  if (person && person->keypair) {
    // A person session that already has a keypair is kept, and the one from the phrase is then
    // dropped. The generation is read right before the install, which takes it as the expected
    // value.
    if (!ctx.state.person.snapshot()) {
      uint64_t gen = ctx.state.person.generation();
      ctx.state.person.install(gen, std::nullopt, std::move(*person->keypair), person->person_id,
                                       std::nullopt);
    }
    person.reset();
  }
  ctx.state.activity.mark_credential_unlock_seen();
  // Rounded down to whole tens of milliseconds, so 1234 is logged as 1230 and 7 as 0. The
  // comparison keeps the unsigned subtraction from wrapping if end were below start.
  uint64_t duration = end >= start ? (end - start) / 10 * 10 : 0;
  log_event(EventLevel::Info, "vault unlocked successfully", {f("event", "vault_unlocked"), {"duration_ms", duration}});
  co_return Result<void, VaultUnlockError>{};
}

asio::awaitable<Result<void, VaultUnlockError>> run_unlock(UnlockContext& ctx, UnlockSecret secret,
                                                           std::optional<std::string> vault_id_text) {
  std::optional<VaultId> parsed;
  if (vault_id_text) parsed = parse_vault_id(std::string_view(*vault_id_text));
  auto meta_path = CO_TRY(unlock_meta_path(ctx.paths, parsed));
  // Read before unlock_core, because its install replaces the active vault and the earlier id
  // could not be found afterwards.
  const auto prior = ctx.state.slots.active_id();
  const VaultId id = parsed ? *parsed : vault_id_for_root(meta_path.parent_path());
  CO_TRY_VOID(co_await unlock_core(ctx, std::move(secret), meta_path, parsed));
  // A switch from another vault ends with end_vault_switch for the earlier id. With no earlier
  // vault, or the same one, only open import sources are closed. Neither runs when unlock_core
  // failed, since CO_TRY_VOID has already returned.
  if (prior && *prior != id)
    co_await end_vault_switch(ctx.state, *ctx.hooks, *prior);
  else
    co_await ctx.state.close_all_import_sources();
  co_await post_unlock(ctx);
  co_return Result<void, VaultUnlockError>{};
}

asio::awaitable<Result<void, VaultUnlockError>> unlock(UnlockContext& ctx, std::optional<std::string> vault_id,
                                                       SecretBytes password) {
  UnlockSecret secret{UnlockSecret::Kind::Password, std::move(password)};
  co_return co_await run_unlock(ctx, std::move(secret), std::move(vault_id));
}

asio::awaitable<Result<void, VaultUnlockError>> unlock_with_person_phrase(UnlockContext& ctx,
                                                                          std::optional<std::string> vault_id,
                                                                          SecretBytes phrase) {
  // NFKD gives one byte form to texts that look alike: "é" typed as U+00E9 or as "e" with U+0301
  // becomes the same bytes. Without it, the same phrase from another keyboard could derive another
  // key. The password command passes its bytes on unchanged.
  UnlockSecret secret{UnlockSecret::Kind::PersonPhrase, normalize_nfkd(phrase)};
  // The normalized copy is all that is needed from here, so the original is cleared before the
  // long-running unlock instead of after it.
  phrase.clear();
  co_return co_await run_unlock(ctx, std::move(secret), std::move(vault_id));
}

}  // namespace zuvo

