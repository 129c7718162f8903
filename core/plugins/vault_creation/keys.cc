// Derives the keys of a new vault and writes its first "vault.meta".
#include "core/plugins/vault_creation/keys.h"

#include "core/vault_registry.h"
#include "protocol/aead.h"
#include "protocol/hex.h"
#include "protocol/subkey.h"
#include "protocol/vault_meta_v0_2.h"

namespace zuvo::vault_creation {

// Draws 12 random bytes and reads them big-endian as a 32-bit high part and a 64-bit low part for
// the formatter. A failed random source returns Csprng, so no number is ever built from unfilled
// bytes.
Result<AccountNumber, ProtocolError> generate_account_number() {
  SecretArray<12> raw;
  if (!secure_random(raw.span())) return std::unexpected(ProtocolError::Csprng);
  // Clearing the top bit keeps the number below 2^95: a first byte of 0xff becomes 0x7f, so `high`
  // is at most 0x7fffffff.
  raw.data()[0] &= 0x7f;
  uint32_t high = 0;
  uint64_t low = 0;
  for (size_t i = 0; i < 4; ++i) high = (high << 8) | raw.data()[i];
  for (size_t i = 4; i < 12; ++i) low = (low << 8) | raw.data()[i];
  return format_account_number(high, low);
}

Result<Key32, ProtocolError> random_key() {
  Key32 k;
  if (!secure_random(k.span())) return std::unexpected(ProtocolError::Csprng);
  return k;
}

// Builds the session for a vault with a recovery phrase. The account number comes first because
// its hash goes into both key derivations below, and the phrase must exist before the recovery key
// can be derived from its words. Any failing step returns its error and drops the partial session.
Result<PendingCreation, ProtocolError> derive_creation_keys(const VaultId& vault_id, ByteView password,
                                                            const KdfParams& kdf) {
  PendingCreation p;
  p.account = TRY(generate_account_number());
  {
    // 32 bytes are 256 bits; BIP39 adds an 8-bit checksum, and 264 bits at 11 per word give 24
    // words. The inner block ends the entropy's lifetime before the key derivations run.
    SecretArray<32> entropy;
    if (!secure_random(entropy.span())) return std::unexpected(ProtocolError::Csprng);
    p.phrase.emplace(bip39_mnemonic_from_entropy(entropy.span()));
  }
  p.root_key = TRY(random_key());
  if (!secure_random(p.password_salt)) return std::unexpected(ProtocolError::Csprng);
  if (!secure_random(p.recovery_salt)) return std::unexpected(ProtocolError::Csprng);
  p.vault_id = vault_id;
  p.account_hash = p.account.hash;
  p.kdf = kdf;
  p.password_key = TRY(derive_password_key_v2(password, p.account_hash.span(), p.password_salt, kdf));
  // Uses its own salt but the same KDF parameters and account hash as the password key, so one
  // stored parameter set serves both.
  p.recovery_key.emplace(TRY(derive_recovery_key_v2_from_phrase(p.phrase->words(), p.recovery_salt,
                                                                 p.account_hash.span(), kdf)));
  return p;
}

// Unlike the phrase variant, this leaves `phrase` and `recovery_key` empty, and `account_hash` is
// 16 fresh random bytes rather than the hash of the person's account number. The hash therefore
// differs between vaults of the same person.
Result<PendingCreation, ProtocolError> derive_person_creation_keys(const VaultId& vault_id, ByteView password,
                                                                   const KdfParams& kdf, PersonMaterial person) {
  PendingCreation p;
  p.root_key = TRY(random_key());
  std::array<uint8_t, 16> hash{};
  if (!secure_random(hash)) return std::unexpected(ProtocolError::Csprng);
  p.account_hash = AccountHash::from(hash);
  if (!secure_random(p.password_salt)) return std::unexpected(ProtocolError::Csprng);
  p.password_key = TRY(derive_password_key_v2(password, p.account_hash.span(), p.password_salt, kdf));
  p.vault_id = vault_id;
  p.kdf = kdf;
  // Must be copied before the next line moves `person` away.
  p.account = person.account;
  p.person.emplace(std::move(person));
  return p;
}

// Encrypts one 32-byte key under another with a fresh random nonce, kept in the result because
// opening needs it. The same `aad` must be rebuilt at opening time, which ties the wrap to its
// purpose and parameters.
Result<KeyWrap, ProtocolError> seal_key_wrap(KeyView wrapping_key, KeyView key, ByteView aad) {
  KeyWrap w;
  if (!secure_random(w.nonce)) return std::unexpected(ProtocolError::Csprng);
  auto sealed = aead_seal(wrapping_key, w.nonce, ByteView(key.data(), key.size()), aad);
  if (!sealed) return std::unexpected(ProtocolError::AeadFailure);
  // std::copy does no bounds check, so the length is pinned before writing into `w.sealed`.
  if (sealed->size() != 64) detail::programming_error("32-byte plaintext + 32-byte CTX tag = 64 bytes");
  std::copy(sealed->begin(), sealed->end(), w.sealed.begin());
  return w;
}

// Wraps the root key twice, under the password key and under the recovery key, so either one leads
// to it. A subkey of the root key then wraps a new items key.
Result<VaultMeta, ProtocolError> build_meta_wraps(const PendingCreation& p,
                                                  const std::optional<MembershipWrap>& membership) {
  VaultMeta m;
  auto password = TRY(seal_key_wrap(p.password_key.span(), p.root_key.span(), password_wrap_aad_v2(p.kdf)));
  // A person-held session has no recovery key; this stops before the empty optional is
  // dereferenced.
  if (!p.recovery_key) return std::unexpected(ProtocolError::InvalidVaultMeta);
  auto recovery = TRY(seal_key_wrap(p.recovery_key->span(), p.root_key.span(), recovery_wrap_aad(BlobForm::V2, p.kdf)));
  Key32 wrap_key = derive_subkey(true, p.root_key.span(), SubkeyLabel::ItemsKeyWrap);
  Key32 items_key = TRY(random_key());
  VaultId meta_id = TRY(new_uuid_v7());
  // The id is authenticated with the wrap below, so it has to be chosen before sealing and stored
  // unchanged.
  m.items_key_id = ItemsKeyId::from(meta_id.span());
  auto items = TRY(seal_key_wrap(wrap_key.span(), items_key.span(), items_key_wrap_aad(BlobForm::V2, m.items_key_id)));
  // The meta's `vault_id` field holds the account hash, not `p.vault_id`.
  m.vault_id = p.account_hash;
  m.kdf = p.kdf;
  m.password_salt = p.password_salt;
  m.recovery_salt = p.recovery_salt;
  m.password_wrap_nonce = password.nonce;
  m.password_wrap = password.sealed;
  m.recovery_wrap_nonce = recovery.nonce;
  m.recovery_wrap = recovery.sealed;
  m.items_key_wrap_nonce = items.nonce;
  m.items_key_wrap = items.sealed;
  if (membership) m.membership = *membership;
  return m;
}

// Describes a group of one: the person as live owner. The account hash is the vault's own random
// one, not the person's.
GroupRosterPayload person_vault_roster(const PersonMaterial& person, const AccountHash& account_hash) {
  const PersonKeypair& kp = person.keypair;
  GroupRosterMember owner;
  owner.fingerprint_hex = hex_lower(kp.fingerprint());
  owner.person_id_hex = hex_lower(ByteView(person.person_id));
  owner.role = GroupRosterRole::Owner;
  owner.state = RosterMemberState::Live;
  owner.member_kem_ek_hex = hex_lower(kp.ml_kem_encapsulation_key());
  owner.member_ed_pk_hex = hex_lower(kp.ed25519_public_key());
  owner.member_mldsa_vk_hex = hex_lower(kp.ml_dsa_verifying_key());
  owner.continuity = RosterContinuity::Current;
  GroupRosterPayload roster;
  roster.account_number_hash_hex = hex_lower(account_hash.span());
  // Must equal `kFirstEpoch` in build_person_vault_meta, which seals this roster under that epoch.
  roster.group_key_epoch = 1;
  // Copied before `owner` is moved into the member list.
  roster.owner_fingerprint_hex = owner.fingerprint_hex;
  roster.members.push_back(std::move(owner));
  return roster;
}

// The keys form a chain: the password key opens the root key, a root subkey opens the group key,
// and a group subkey opens the items key. No recovery wrap is made.
Result<PersonVaultMeta, ProtocolError> build_person_vault_meta(const PendingCreation& p,
                                                               const PersonMaterial& person) {
  constexpr uint64_t kFirstEpoch = 1;
  auto password = TRY(seal_key_wrap(p.password_key.span(), p.root_key.span(), password_wrap_aad_v2(p.kdf)));
  Key32 group_key = TRY(random_key());
  Key32 group_wrap_key = derive_wrap_subkey(p.root_key.span(), WrapSubkeyLabel::GroupKeyWrap);
  auto group = TRY(seal_key_wrap(group_wrap_key.span(), group_key.span(),
                                 group_key_wrap_aad(kFirstEpoch, p.account_hash.span())));
  VaultId meta_id = TRY(new_uuid_v7());
  ItemsKeyId items_key_id = ItemsKeyId::from(meta_id.span());
  Key32 items_key = TRY(random_key());
  // Derived from the group key, where build_meta_wraps uses the root key, so holding the group key
  // is enough to reach the items key.
  Key32 items_wrap_key = derive_subkey_v2_for(group_key.span(), group_subkey::kItemsKeyWrap);
  auto items = TRY(seal_key_wrap(items_wrap_key.span(), items_key.span(), items_key_wrap_aad(BlobForm::V2, items_key_id)));

  // The roster is signed with the person's key pair first, then encrypted under the group key, so
  // the signature travels inside the sealed blob. A signing failure is also reported as
  // AeadFailure.
  auto signed_roster = sign_group_roster_v1(person.keypair, person_vault_roster(person, p.account_hash));
  if (!signed_roster) return std::unexpected(ProtocolError::AeadFailure);
  Nonce24 roster_nonce{};
  if (!secure_random(roster_nonce)) return std::unexpected(ProtocolError::Csprng);
  auto sealed_roster =
      seal_group_roster_blob(group_key.span(), p.account_hash.span(), kFirstEpoch, roster_nonce, *signed_roster);
  if (!sealed_roster) return std::unexpected(ProtocolError::AeadFailure);

  VaultMetaExt ext;
  ext.base.vault_id = p.account_hash;
  ext.base.kdf = p.kdf;
  ext.base.password_salt = p.password_salt;
  ext.base.password_wrap_nonce = password.nonce;
  ext.base.password_wrap = password.sealed;
  ext.base.items_key_id = items_key_id;
  ext.base.items_key_wrap_nonce = items.nonce;
  ext.base.items_key_wrap = items.sealed;
  ext.group_key_wrap_nonce = group.nonce;
  ext.group_key_wrap = group.sealed;
  ext.group_key_epoch = kFirstEpoch;
  ext.roster_extension = std::move(*sealed_roster);
  Bytes bytes = TRY(encode_vault_meta_gen8(ext));
  // The bytes hold the group key only in wrapped form, so the plain key is handed back beside them
  // for the caller.
  return PersonVaultMeta{std::move(bytes), std::move(group_key)};
}

// Picks the layout by whether the session carries a person; in that case `membership` is ignored.
// `p` is only read, so the session is unchanged after a failure.
Result<InitialVaultMeta, ProtocolError> write_initial_vault_meta(const PendingCreation& p,
                                                                 const std::optional<MembershipWrap>& membership) {
  if (p.person) {
    auto built = TRY(build_person_vault_meta(p, *p.person));
    return InitialVaultMeta{std::move(built.bytes), std::move(built.group_key)};
  }
  VaultMeta m = TRY(build_meta_wraps(p, membership));
  Bytes bytes = encode_vault_meta_v2(m);
  // The fixed size is checked only without a membership wrap, since that is the base layout.
  if (!membership && bytes.size() != kVaultMetaBaseBytes)
    detail::programming_error("creation path always emits the 345-byte base layout (membership: None)");
  return InitialVaultMeta{std::move(bytes), std::nullopt};
}

}  // namespace zuvo::vault_creation
