// "vault.meta": the unencrypted record that says how a vault's keys are
// reached. Base layout (345 bytes, integers big-endian):
//
//   0   magic (4)            "ZUV1" (layout version 1) or "ZUV5".."ZUV8"
//   4   layout version (1)   1 for "ZUV1", 2 otherwise
//   5   flags (1)            0 for "ZUV1"; see below for "ZUV5"
//   6   vault_id (16)        the AccountHash
//   22  KDF kind (1) = 1, memory_kib (4), iterations (4), lanes (1), version (1) = 0x13
//   33  password_salt (16)   49 recovery_salt (16)
//   65  password_wrap_nonce (24)   89 password_wrap (64)
//   153 recovery_wrap_nonce (24)   177 recovery_wrap (64)
//   241 items_key_id (16)
//   257 items_key_wrap_nonce (24)  281 items_key_wrap (64)
//
// "ZUV5" flags: bits 0-1 membership variant (0 none, 1 wrap, 2 wrap and
// roster), bit 4 person binding; then, after the base:
//   345 membership_nonce (24), 369 membership_wrap (48)        variant 1, 2
//   417 roster_nonce (24), 441 u32 n (1..65,536), 445 roster   variant 2
//   last 72 bytes: binding_nonce (24), binding_wrap (48)        bit 4
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <variant>

#include "protocol/aead.h"
#include "protocol/kdf.h"
#include "protocol/protocol_error.h"
#include "protocol/result.h"
#include "protocol/secure.h"
#include "protocol/vault_ids.h"

namespace zuvo {

inline constexpr size_t kVaultMetaBaseBytes = 345;
inline constexpr size_t kRosterMaxBytes = 65536;

// A 16-byte value sealed with its commitment (48 bytes).
using Sealed16 = std::array<uint8_t, 48>;
// A 32-byte key sealed with its commitment (64 bytes).
using Sealed32 = std::array<uint8_t, 64>;
using Salt16Bytes = std::array<uint8_t, 16>;

struct MembershipWrap {
  Nonce24 membership_nonce{};
  Sealed16 membership_wrap{};
  bool operator==(const MembershipWrap&) const = default;
};

struct MembershipWithRoster {
  MembershipWrap wrap;
  Nonce24 roster_nonce{};
  Bytes roster_ciphertext;  // 1..65,536 bytes
  bool operator==(const MembershipWithRoster&) const = default;
};

// None, a membership wrap, or a membership wrap and a sealed roster.
using MembershipBlock = std::variant<std::monostate, MembershipWrap, MembershipWithRoster>;

struct PersonBinding {
  Nonce24 binding_nonce{};
  Sealed16 binding_wrap{};
  bool operator==(const PersonBinding&) const = default;
};

struct VaultMeta {
  AccountHash vault_id;
  KdfParams kdf;
  Salt16Bytes password_salt{};
  Salt16Bytes recovery_salt{};
  Nonce24 password_wrap_nonce{};
  Sealed32 password_wrap{};
  Nonce24 recovery_wrap_nonce{};
  Sealed32 recovery_wrap{};
  ItemsKeyId items_key_id;
  Nonce24 items_key_wrap_nonce{};
  Sealed32 items_key_wrap{};
  MembershipBlock membership;
  std::optional<PersonBinding> person_binding;
  bool operator==(const VaultMeta&) const = default;
};

// Dispatch on the magic: "ZUV5" v2, "ZUV1" v1, "ZUV6".."ZUV8" (345 bytes or
// more) their base only. Every failure is InvalidVaultMeta.
Result<VaultMeta, ProtocolError> parse_vault_meta(ByteView bytes);
Result<VaultMeta, ProtocolError> parse_vault_meta_v1(ByteView bytes);
Result<VaultMeta, ProtocolError> parse_vault_meta_v2(ByteView bytes);

// Always the "ZUV5" layout, whatever layout the record came from. A record
// read from "ZUV1" carries version-1 wraps: writing it back as "ZUV5" makes
// the vault impossible to unlock, so "ZUV1" records go through
// encode_vault_meta_v1.
Bytes encode_vault_meta_v2(const VaultMeta& meta);
// The 345-byte "ZUV1" layout; membership and binding are not written.
Bytes encode_vault_meta_v1(const VaultMeta& meta);

// Derives the version-2 password key and opens the password wrap.
// KdfFailure or AeadFailure.
Result<Key32, ProtocolError> unwrap_with_password_v2(const VaultMeta& meta, ByteView password,
                                                     const AccountHash& vault_id);

// Code 1: the credential is wrong (or the wrap damaged); code 2: the record
// is unusable (costs out of range, failed derivation).
enum class PasswordCheckFailure : uint8_t { WrongCredential = 1, UnusableRecord = 2 };
Result<Key32, PasswordCheckFailure> check_password_v2(ByteView password, const VaultMeta& meta);

Result<MembershipWrap, ProtocolError> wrap_membership_key(KeyView root_key,
                                                          std::span<const uint8_t, 16> value,
                                                          Id16View vault_id, NonceView nonce);
Result<PersonBinding, ProtocolError> seal_person_binding(KeyView root_key,
                                                         std::span<const uint8_t, 16> value,
                                                         Id16View vault_id, NonceView nonce);

// AADs of the wraps kept in the record.
// 27 bytes: form prefix, form byte, items_key_id.
Bytes items_key_wrap_aad(BlobForm form, const ItemsKeyId& items_key_id);
// 44 bytes (form 2, membership label, vault id).
Bytes membership_wrap_aad(Id16View vault_id);
// 48 bytes (form 2, person-binding label, vault id).
Bytes person_binding_aad(Id16View vault_id);

}  // namespace zuvo
