/*
 * Turns a single-owner vault into a shared one in a sequence of steps that can be interrupted. The
 * new keys, roster and vault.meta are first built in memory, then the stores are re-sealed in
 * memory and written under staging names. Writing the journal commits the move; after it the
 * stores go into place, then vault.meta, and the journal is removed last. Up to the commit the old
 * files are still the ones in use, and from there on the journal holds what is needed to finish.
 * That order is what crash recovery rests on, so steps must not be swapped.
 */
#include "core/plugins/vault_migrate/migration.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "core/co_try.h"
#include "core/log.h"
#include "core/plugins/vault_migrate/reseal.h"
#include "core/session/rw_lock.h"
#include "core/singleton_quiesce.h"
#include "core/test_kill_switch.h"
#include "protocol/aead.h"
#include "protocol/group_package.h"
#include "protocol/group_records.h"
#include "protocol/hex.h"
#include "protocol/subkey.h"
#include "protocol/vault_meta.h"
#include "protocol/vault_meta_generation.h"
#include "protocol/vault_meta_v0_2.h"

namespace zuvo::vault_migrate {

namespace {

constexpr std::string_view kLogTarget = "zuvo_core::plugins::vault_migrate::b2b";
constexpr std::string_view kMetaFileName = "vault.meta";

using E = MigrationStepError;
template <typename T>
using Step = Result<T, MigrationStepError>;

// Wipes every key copy the caller handed over, however the migration ends.
class WipeKeyCopies {
 public:
  // Holds a reference, so the ActiveVault must outlive this object.
  explicit WipeKeyCopies(ActiveVault& vault) : vault_(vault) {}
  WipeKeyCopies(const WipeKeyCopies&) = delete;
  WipeKeyCopies& operator=(const WipeKeyCopies&) = delete;
  // The owner and group keys are optional and are wiped only when present. The group key minted by
  // the migration is not among these; it leaves through the outcome.
  ~WipeKeyCopies() {
    secure_wipe(vault_.items_key.data(), vault_.items_key.size());
    secure_wipe(vault_.tier.key.data(), vault_.tier.key.size());
    if (vault_.owner_key) secure_wipe(vault_.owner_key->data(), vault_.owner_key->size());
    if (vault_.group_key) secure_wipe(vault_.group_key->data(), vault_.group_key->size());
  }

 private:
  ActiveVault& vault_;
};

template <size_t N>
Step<void> draw(std::span<uint8_t, N> out) {
  // Reports a failed random source as Randomness, so no key or nonce is used without having been
  // filled.
  if (!secure_random(out)) return std::unexpected(E::Randomness);
  return {};
}

// A 32-byte key sealed under `wrap_key`: 32 bytes of ciphertext and the
// 32-byte commitment. Any other length is a broken invariant of the cipher.
Step<Sealed32> wrap_key(const Key32& wrap_key, const Nonce24& nonce, const Key32& key, ByteView aad) {
  auto sealed = aead_seal(wrap_key.span(), nonce, key.view(), aad);
  if (!sealed) return std::unexpected(E::Crypto);
  if (sealed->size() != Sealed32{}.size()) invariant_failure("a wrapped 32-byte key is 64 bytes");
  Sealed32 out{};
  std::copy(sealed->begin(), sealed->end(), out.begin());
  return out;
}

RosterContinuity continuity_of(const RosterMemberEntry& entry) {
  // No previous fingerprint gives Current. With a previous one, a transition record gives Changed,
  // and its absence gives OwnerConfirmed.
  if (!entry.previous_fingerprint_hex) return RosterContinuity::Current;
  return entry.transition_hex ? RosterContinuity::Changed : RosterContinuity::OwnerConfirmed;
}

// The live members of the single-owner vault's membership roster, other
// than the owner, each given the group key by a package signed by the
// owner and checked by opening it again. Deleted rows are never carried.
Step<std::vector<GroupRosterMember>> carried_members(const VaultMeta& base, const Key32& owner_key,
                                                     const MigrationOwner& owner, const Key32& group_key) {
  std::vector<GroupRosterMember> rows;
  const auto* block = std::get_if<MembershipWithRoster>(&base.membership);
  // A vault without a roster is not an error: the result is empty and the new roster holds the
  // owner alone.
  if (block == nullptr) return rows;
  auto plain = open_membership_roster_blob(owner_key.span(), block->roster_ciphertext, block->roster_nonce,
                                           base.vault_id.span());
  if (!plain) return std::unexpected(E::Crypto);
  auto roster = parse_roster_extension(plain->view());
  if (!roster) return std::unexpected(E::InvalidRecord);

  const std::string own_fingerprint = hex_lower(owner.keypair.fingerprint());
  const PersonPublicKeys own_keys = owner.keypair.public_keys();
  for (const auto& [fingerprint, entry] : *roster) {
    // The owner is skipped because prepare() has already put owner_row first; carrying the entry
    // as well would list the owner twice.
    if (entry.deleted || fingerprint == own_fingerprint) continue;
    auto keys = parse_person_public_keys(entry.member_kem_ek_hex, entry.member_ed_pk_hex, entry.member_mldsa_vk_hex);
    // One unreadable member key stops the whole migration. Skipping the row instead would silently
    // drop a person from the vault.
    if (!keys) return std::unexpected(E::InvalidRecord);
    auto package = sign_group_package(owner.keypair, *keys, group_key.span(), base.vault_id.span(),
                                      kMigratedGroupKeyEpoch, std::nullopt);
    if (!package) return std::unexpected(E::Crypto);
    // Opened with the owner's own public keys, as the signer. The row takes its wrapped key from
    // this opened result, so a package that fails to open never reaches the roster.
    auto opened = open_group_package(own_keys, *package);
    if (!opened) return std::unexpected(E::Crypto);

    GroupRosterMember row;
    row.fingerprint_hex = fingerprint;
    row.display_name = entry.display_name;
    row.role = GroupRosterRole::Member;
    row.state = RosterMemberState::Live;
    row.wrapped_group_key_hex = opened->wrapped_group_key_hex;
    row.member_kem_ek_hex = entry.member_kem_ek_hex;
    row.member_ed_pk_hex = entry.member_ed_pk_hex;
    row.member_mldsa_vk_hex = entry.member_mldsa_vk_hex;
    row.previous_fingerprint_hex = entry.previous_fingerprint_hex;
    row.transition_hex = entry.transition_hex;
    row.continuity = continuity_of(entry);
    rows.push_back(std::move(row));
  }
  return rows;
}

// Unlike a carried member, this row has a person id and no wrapped group key: the owner's copy of
// the group key is wrapped in vault.meta itself, under a subkey of the owner key.
GroupRosterMember owner_row(const MigrationOwner& owner) {
  GroupRosterMember row;
  row.fingerprint_hex = hex_lower(owner.keypair.fingerprint());
  row.person_id_hex = hex_lower(owner.person_id);
  row.display_name = owner.display_name;
  row.role = GroupRosterRole::Owner;
  row.state = RosterMemberState::Live;
  row.member_kem_ek_hex = hex_lower(owner.keypair.ml_kem_encapsulation_key());
  row.member_ed_pk_hex = hex_lower(owner.keypair.ed25519_public_key());
  row.member_mldsa_vk_hex = hex_lower(owner.keypair.ml_dsa_verifying_key());
  row.continuity = RosterContinuity::Current;
  return row;
}

// `new_meta` is used byte for byte three times: inside the journal, as the new vault.meta, and for
// the digest in the outcome. Encoding it again in between could break their agreement.
struct Prepared {
  Key32 group_key;
  Bytes new_meta;
};

// Everything that needs no lock: the group key and both wraps, the roster
// with its packages, signed and sealed, and the encoded "ZUV6" record.
Step<Prepared> prepare(VaultMeta base, const Key32& owner_key, const Key32& items_key, const MigrationOwner& owner) {
  Prepared out;
  Nonce24 group_wrap_nonce{}, items_wrap_nonce{};
  // The group key and a separate nonce for each wrap are drawn before anything is derived or
  // sealed with them.
  TRY_VOID(draw(out.group_key.span()));
  TRY_VOID(draw(std::span<uint8_t, 24>(group_wrap_nonce)));
  TRY_VOID(draw(std::span<uint8_t, 24>(items_wrap_nonce)));

  // The wraps form a chain: the owner key opens the group key, and the group key opens the items
  // key. The items key itself stays the same; only its wrapping changes. Each wrap uses a derived
  // subkey, not the parent key directly, and binds its context as associated data: the epoch and
  // vault id for the group key, the items key id for the items key.
  const Key32 group_wrap_key = derive_wrap_subkey(owner_key.span(), WrapSubkeyLabel::GroupKeyWrap);
  Sealed32 group_wrap = TRY(wrap_key(group_wrap_key, group_wrap_nonce, out.group_key,
                                     group_key_wrap_aad(kMigratedGroupKeyEpoch, base.vault_id.span())));
  const Key32 items_wrap_key = derive_subkey_v2(out.group_key.span(), SubkeyLabel::ItemsKeyWrap);
  Sealed32 items_wrap =
      TRY(wrap_key(items_wrap_key, items_wrap_nonce, items_key, items_key_wrap_aad(BlobForm::V2, base.items_key_id)));

  GroupRosterPayload roster;
  roster.account_number_hash_hex = hex_lower(base.vault_id.span());
  roster.group_key_epoch = kMigratedGroupKeyEpoch;
  roster.owner_fingerprint_hex = hex_lower(owner.keypair.fingerprint());
  roster.members.push_back(owner_row(owner));
  std::vector<GroupRosterMember> members = TRY(carried_members(base, owner_key, owner, out.group_key));
  for (GroupRosterMember& row : members) roster.members.push_back(std::move(row));
  // Signed first and sealed second, so the signature lies inside the blob encrypted under the
  // group key. Changing the roster after this point would need a new signature.
  auto signed_roster = sign_group_roster_v1(owner.keypair, roster);
  if (!signed_roster) return std::unexpected(E::Crypto);

  Nonce24 roster_nonce{};
  TRY_VOID(draw(std::span<uint8_t, 24>(roster_nonce)));
  auto sealed_roster = seal_group_roster_blob(out.group_key.span(), base.vault_id.span(), kMigratedGroupKeyEpoch,
                                              roster_nonce, *signed_roster);
  if (!sealed_roster) return std::unexpected(E::InvalidRecord);

  VaultMetaExt ext;
  // `base` is moved from here on. The wraps, the carried members and the sealed roster all read
  // its ids, so they have to come before this line.
  ext.base = std::move(base);
  // The nonce and the wrap are replaced together; a new wrap beside the old nonce would not open.
  ext.base.items_key_wrap_nonce = items_wrap_nonce;
  ext.base.items_key_wrap = items_wrap;
  // The membership block and the person binding stay behind in "ZUV5".
  ext.base.membership = std::monostate{};
  ext.base.person_binding.reset();
  ext.group_key_wrap_nonce = group_wrap_nonce;
  ext.group_key_wrap = group_wrap;
  ext.group_key_epoch = kMigratedGroupKeyEpoch;
  ext.roster_extension = std::move(*sealed_roster);
  auto encoded = encode_vault_meta_gen6(ext);
  if (!encoded) return std::unexpected(E::InvalidRecord);
  out.new_meta = std::move(*encoded);
  return out;
}

// Best effort: a staging file that stays behind is swept by the next unlock.
asio::awaitable<void> remove_staged(VaultIo& io, const std::vector<StagedStore>& staged, size_t count) {
  // `count` limits the removal to the first stores of the list, those whose staging write was
  // attempted.
  for (size_t i = 0; i < count && i < staged.size(); ++i) (void)co_await io.remove_file(b2btmp_path(staged[i].path));
}

}  // namespace

// The parameters are references held across suspensions, so the caller must keep the vault, the
// io, the owner and the callback alive until the awaitable has completed.
asio::awaitable<Result<MigrationOutcome, MigrationStepError>> run_b2b_migration(ActiveVault& vault, VaultIo& io,
                                                                               const MigrationOwner& owner,
                                                                               const MetaWritten& meta_written) {
  // The first local, so even the earliest refusal below wipes the keys. Being destroyed last, it
  // also leaves them usable for the whole run.
  WipeKeyCopies wipe(vault);
  if (!vault.guard || !vault.guard->held() || vault.folder.empty())
    invariant_failure("the migration works on a vault read under its held guard");
  const Path folder = vault.folder;

  // The target check, under the guard: the single-owner record of the keys
  // this slot holds.
  auto meta_bytes = co_await io.read(folder / std::string(kMetaFileName));
  if (!meta_bytes) co_return std::unexpected(E::Io);
  // The generation is read before the full parse so that a vault already shared gets its own error
  // and not InvalidRecord.
  auto generation = read_vault_meta_generation(*meta_bytes);
  if (generation == VaultMetaGeneration::Zuv6) co_return std::unexpected(E::AlreadyShared);
  if (generation != VaultMetaGeneration::Zuv5) co_return std::unexpected(E::InvalidRecord);
  auto base = parse_vault_meta_v2(*meta_bytes);
  if (!base) co_return std::unexpected(E::InvalidRecord);
  // Another vault's record in this folder, or a slot without the owner tier.
  if (base->items_key_id != vault.meta_vault_id || !vault.owner_key) co_return std::unexpected(E::InvalidRecord);
  // Copied now because `base` is moved into prepare() on the next step, while the re-sealing
  // further down still needs the id.
  const AccountHash vault_id = base->vault_id;

  auto prepared = CO_TRY(prepare(std::move(*base), *vault.owner_key, vault.items_key, owner));

  // From the first re-seal to the journal's removal no store writer runs.
  QuiesceGuard quiesce = co_await quiesce_exclusive();

  // All stores are read and re-sealed into memory before the first staging file is written. A
  // store that does not open therefore ends the migration with the folder unchanged.
  std::vector<StagedStore> staged;
  for (std::string_view name : kMigratedStores) {
    const Path path = folder / std::string(name);
    auto sealed = co_await io.read(path);
    if (!sealed) {
      // A store the vault never created is passed over and gets no journal entry. With three of
      // the eight absent, five are staged and stores_migrated is 5. Any other read failure stops
      // the run, since skipping an existing store would leave it under the old tier.
      if (sealed.error() == IoFailureKind::NotFound) continue;
      co_return std::unexpected(E::Io);
    }
    auto resealed = CO_TRY(reseal_singletons_b2b(name, *sealed, false, vault.owner_key->span(),
                                                 prepared.group_key.span(), vault_id));
    staged.push_back(StagedStore{path, std::move(resealed)});
  }

  for (size_t i = 0; i < staged.size(); ++i) {
    auto written = co_await io.write(b2btmp_path(staged[i].path), staged[i].bytes, WriteOptions::replace());
    if (!written) {
      // `i + 1` includes the file whose write just failed, as part of it may exist: a failure at
      // index 2 removes indexes 0, 1 and 2.
      co_await remove_staged(io, staged, i + 1);
      co_return std::unexpected(E::Io);
    }
  }
  // Every staged name must be durable in the folder before the journal
  // says they are there.
  if (!co_await io.sync_dir(folder)) {
    co_await remove_staged(io, staged, staged.size());
    co_return std::unexpected(E::Io);
  }

  // `new_meta` is copied, not moved, because the same bytes are written as vault.meta and hashed
  // below.
  B2bJournal journal{prepared.new_meta, journal_entries_from_staged(staged)};
  auto journal_bytes = CO_TRY(encode_b2b_journal(journal));
  const Path journal_path = folder / std::string(kJournalFileName);
  // The commit point.
  if (!co_await io.write(journal_path, std::move(journal_bytes), WriteOptions::replace()))
    co_return std::unexpected(E::Io);
  test_kill_point("b2b_journal");

  // The stores go into place before vault.meta changes. If the run stops between the two, the
  // journal still carries the new vault.meta, so the move can be completed from it.
  CO_TRY_VOID(co_await finish_b2b_journal(io, folder, journal));
  if (!co_await io.write(folder / std::string(kMetaFileName), prepared.new_meta, WriteOptions::replace()))
    co_return std::unexpected(E::Io);
  test_kill_point("b2b_meta");
  // Awaited while the journal still exists, so the journal must not be removed any earlier.
  if (meta_written) co_await meta_written();
  test_kill_point("b2b_meta_recorded");
  // A failure here is logged and not returned: the stores and vault.meta are already in shared
  // form, and the caller still needs the group key from the outcome.
  if (!co_await io.remove_file(journal_path))
    log_event(LogLevel::Warn, kLogTarget,
              {{"message", "the migration journal could not be removed; the next unlock may refuse"},
               {"stage", "b2b_migration"},
               {"event", "journal_remove_failed"}});
  test_kill_point("b2b_journal_removed");
  quiesce.release();

  MigrationOutcome outcome;
  outcome.group_key = std::move(prepared.group_key);
  outcome.meta_digest = sha256_digest(prepared.new_meta);
  // Fits in a byte, since the loop above stages at most one entry for each of the eight names.
  outcome.stores_migrated = uint8_t(staged.size());
  co_return outcome;
}

}  // namespace zuvo::vault_migrate
