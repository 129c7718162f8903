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
#pragma once

#include <optional>
#include <string_view>

#include "core/plugins/vault_creation/state.h"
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

// 88 bytes: a fresh nonce and the 64-byte seal of the key.
struct KeyWrap {
  Nonce24 nonce{};
  Sealed32 sealed{};
};
Result<KeyWrap, ProtocolError> seal_key_wrap(KeyView wrapping_key, KeyView key, ByteView aad);

// The record's wraps, with the items key drawn here (and not kept).
Result<VaultMeta, ProtocolError> build_meta_wraps(const PendingCreation& p,
                                                  const std::optional<MembershipWrap>& membership);
// Exactly 345 bytes without a membership wrap.
Result<Bytes, ProtocolError> write_initial_vault_meta(const PendingCreation& p,
                                                      const std::optional<MembershipWrap>& membership);

}  // namespace zuvo::vault_creation
