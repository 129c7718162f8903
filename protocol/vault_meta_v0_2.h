// Extended "vault.meta" generations. All begin with the 345-byte base of
// vault_meta.h (magic, byte 4 = 2, byte 5 = 0), then:
//
//   345 group_key_wrap_nonce (24)   369 group_key_wrap (64)
//   433 group_key_epoch u64 (never 0)   441 roster extension length n u32 (56..65,536)
//   445 roster_extension (n)
//   "ZUV7" only: kem_ciphertext (1,088), ephemeral_public_key (32),
//                person_wrap_nonce (24), person_wrapped_key (64)
//
// "ZUV7" and "ZUV8" carry no recovery wrap: recovery salt, nonce and wrap are
// all zero bytes. Every rewrite keeps the generation the record had.
//
// The wrap subkeys (derive_wrap_subkey, its labels WrapSubkeyLabel in
// protocol/context_labels.h) and group_key_wrap_aad are here too; vault
// creation, the move into shared form and member removal all use them.
#pragma once

#include <cstdint>
#include <optional>

#include "protocol/person_wrap.h"
#include "protocol/vault_meta.h"

namespace zuvo {

inline constexpr size_t kRosterExtensionMinBytes = 56;
inline constexpr size_t kRosterExtensionMaxBytes = 65536;
inline constexpr size_t kGen7PersonWrapBytes = 1208;

struct VaultMetaExt {
  VaultMeta base;  // never has a membership block or a person binding
  Nonce24 group_key_wrap_nonce{};
  Sealed32 group_key_wrap{};
  uint64_t group_key_epoch = 0;
  Bytes roster_extension;
  bool operator==(const VaultMetaExt&) const = default;
};

struct VaultMetaGen7 {
  VaultMetaExt ext;
  PersonWrap person_wrap;
};

// Generation classifiers (they read the magic only).
// vault_meta_generation: "ZUV6" 0, "ZUV7" 1, "ZUV8" 2, anything else 3.
uint8_t vault_meta_generation(ByteView bytes);
// extended_meta_generation: "ZUV6" 1, "ZUV7" 2, "ZUV8" 3, anything else 0.
uint8_t extended_meta_generation(ByteView bytes);
bool is_extended_vault_meta(ByteView bytes);
bool is_meta_v7_or_v8(ByteView bytes);

inline constexpr uint8_t kMetaGeneration6 = 0;
inline constexpr uint8_t kMetaGeneration7 = 1;
inline constexpr uint8_t kMetaGeneration8 = 2;

// Every failure is InvalidVaultMeta.
Result<VaultMetaExt, ProtocolError> parse_vault_meta_ext(ByteView bytes);
Result<VaultMetaExt, ProtocolError> decode_meta_gen6(ByteView bytes);
Result<VaultMetaGen7, ProtocolError> decode_meta_gen7(ByteView bytes);
Result<VaultMetaExt, ProtocolError> decode_meta_gen8(ByteView bytes);

// Refuse (InvalidVaultMeta) what the decoders would refuse.
Result<Bytes, ProtocolError> encode_vault_meta_gen6(const VaultMetaExt& meta);
Result<Bytes, ProtocolError> encode_vault_meta_gen7(const VaultMetaExt& meta,
                                                    const PersonWrap& person_wrap);
Result<Bytes, ProtocolError> encode_vault_meta_gen8(const VaultMetaExt& meta);
// Code of vault_meta_generation: 0 without a person wrap -> "ZUV6", 2 without
// -> "ZUV8", 1 with one -> "ZUV7"; any other combination InvalidVaultMeta.
Result<Bytes, ProtocolError> encode_vault_meta_ext(uint8_t generation, const VaultMetaExt& meta,
                                                   const std::optional<PersonWrap>& person_wrap);

// 51 bytes: form-2 prefix, 2, u16be 14, group-key-wrap label, epoch u64be, vault id.
Bytes group_key_wrap_aad(uint64_t epoch, Id16View vault_id);

// Wrapping subkeys of a 32-byte key: HKDF-SHA-256 with the version-2 prefix
// and the label of labels::kWrapSubkeyLabels at this index. Never fails; the
// input key is not kept.
enum class WrapSubkeyLabel : uint8_t {
  GroupKeyWrap = 0,
  ServerAuth = 1,
  MembershipKey = 2,
  VaultHeadMac = 3,
  ChatsCatalogKey = 4,
  ChatsCatalogSyncId = 5,
  ChatsKey = 6,
  AgentMemoryCatalogKey = 7,
  AgentMemoryCatalogSyncId = 8,
  AgentMemoryKey = 9,
  AgentPersonalityKey = 10,
  AgentPersonalitySyncId = 11,
  PersonVaultCarrier = 12,
};
Key32 derive_wrap_subkey(KeyView key, WrapSubkeyLabel label);

// Unlock upgrades of a "ZUV5" record. They never fail: when the upgrade does
// not apply or cannot be made, the input comes back unchanged.
Bytes upgrade_vault_meta_membership(KeyView root_key, std::span<const uint8_t, 16> value,
                                    Id16View vault_id, ByteView current);
Bytes upgrade_vault_meta_person_binding(KeyView root_key, std::span<const uint8_t, 16> value,
                                        Id16View vault_id, ByteView current);

}  // namespace zuvo
