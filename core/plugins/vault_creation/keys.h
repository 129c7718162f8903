// The keys of a new vault and its first "vault.meta".
//
// `begin` derives (derive_creation_keys): a random account number (95 bits),
// 24 recovery words from 32 random bytes, a random root key, two random
// salts, the password key and the recovery key (Argon2id, v0.2 purposes,
// salted with the account hash). `commit` seals (write_initial_vault_meta):
// the root key under the password key and the recovery key, a fresh random
// items key under the root key's items-key-wrap subkey bound to a fresh
// time-ordered meta id, and encodes the "ZUV5" record (345 bytes, or 417
// with a membership wrap).
//
// A person-held vault (created while the person identity is unlocked) takes
// the person's account number, a random account hash and no recovery phrase:
// `begin` derives only the password key. `commit` wraps the root key under
// the password key, a fresh group key (epoch 1) under the root key's
// group-key-wrap subkey, the items key under the group key's items-key-wrap
// subkey, and attaches the one-member group roster signed with the person's
// keys and sealed under the group key: the "ZUV8" record.
#pragma once

#include <optional>
#include <string_view>

#include "core/plugins/vault_creation/state.h"
#include "protocol/group_records.h"
#include "protocol/protocol_error.h"
#include "protocol/result.h"
#include "protocol/vault_meta.h"

namespace zuvo::vault_creation {

// Parameters of every new vault: 256 MiB, 3 passes, 2 lanes, 0x13.
inline constexpr KdfParams kCreationKdf{262144, 3, 2, 0x13};

// Csprng when the random source fails.
Result<AccountNumber, ProtocolError> generate_account_number();
Result<Key32, ProtocolError> random_key();

// Csprng or KdfFailure.
Result<PendingCreation, ProtocolError> derive_creation_keys(const VaultId& vault_id, ByteView password,
                                                            const KdfParams& kdf);

// Csprng or KdfFailure. The person material moves into the record.
Result<PendingCreation, ProtocolError> derive_person_creation_keys(const VaultId& vault_id, ByteView password,
                                                                   const KdfParams& kdf, PersonMaterial person);

// 88 bytes: a fresh nonce and the 64-byte seal of the key.
struct KeyWrap {
  Nonce24 nonce{};
  Sealed32 sealed{};
};
Result<KeyWrap, ProtocolError> seal_key_wrap(KeyView wrapping_key, KeyView key, ByteView aad);

// The record's wraps, with the items key drawn here (and not kept).
Result<VaultMeta, ProtocolError> build_meta_wraps(const PendingCreation& p,
                                                  const std::optional<MembershipWrap>& membership);
// The first record, and the group key when the vault is person-held.
struct InitialVaultMeta {
  Bytes bytes;
  std::optional<Key32> group_key;
};
// Person material: the "ZUV8" record (a membership wrap is not used).
// Otherwise exactly 345 bytes without a membership wrap.
Result<InitialVaultMeta, ProtocolError> write_initial_vault_meta(const PendingCreation& p,
                                                                 const std::optional<MembershipWrap>& membership);

// The roster of a new person-held vault: the creator as its live owner.
GroupRosterPayload person_vault_roster(const PersonMaterial& person, const AccountHash& account_hash);

struct PersonVaultMeta {
  Bytes bytes;
  Key32 group_key;
};
// AeadFailure when the roster cannot be signed or sealed; InvalidVaultMeta
// when the encoder refuses.
Result<PersonVaultMeta, ProtocolError> build_person_vault_meta(const PendingCreation& p,
                                                               const PersonMaterial& person);

}  // namespace zuvo::vault_creation
