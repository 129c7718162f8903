// Per-purpose 32-byte keys derived from a key tier's root with HKDF-SHA256
// (salt of 32 zero bytes): info = 10-byte family prefix ‖ label.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "protocol/secure.h"

namespace zuvo {

// HKDF-SHA256 (RFC 5869): extract with HMAC keyed by `salt`, expand over the
// concatenated info segments. An output above 8,160 bytes is a programming error.
SecretBytes hkdf_sha256(ByteView salt, ByteView ikm, std::span<const ByteView> info,
                        size_t out_len);
// The extract step alone: HMAC-SHA256 keyed by `salt` over `ikm`.
std::array<uint8_t, 32> hkdf_sha256_extract(ByteView salt, ByteView ikm);

// Indexes label table A.
enum class SubkeyLabel : uint8_t {
  ItemsKeyWrap = 0,
  Prefs = 1,
  SearchIndex = 2,
  AttachmentsCatalog = 3,
  AttachmentIdHmac = 4,
  SessionState = 5,
  PersonalDictionary = 6,
  VaultIndices = 7,
  VaultHeadMac = 8,
  ServerAuth = 9,
  AttachmentTextCache = 10,
  AttachmentsCatalogSyncId = 11,
  PrefsSyncId = 12,
  CustomThemes = 13,
  ThemesSyncId = 14,
  GraphLayout = 15,
  ChatsCatalog = 16,
  ChatsCatalogSyncId = 17,
  Chats = 18,
  Membership = 19,
  AgentMemoryCatalog = 20,
  AgentMemoryCatalogSyncId = 21,
  AgentMemory = 22,
  AgentPersonality = 23,
  AgentPersonalitySyncId = 24,
  PersonVaultCarrier = 25,
  AwarenessRoomId = 26,
  AwarenessFrame = 27,
  PersonalDictionarySyncId = 28,
};
inline constexpr size_t kSubkeyLabelCount = 29;
inline constexpr size_t kGroupSubkeyLabelCount = 22;
std::string_view subkey_label_text(SubkeyLabel label);

using RootKeyView = std::span<const uint8_t, 32>;

Key32 derive_subkey_v1(RootKeyView root, SubkeyLabel label);
Key32 derive_subkey_v2(RootKeyView root, SubkeyLabel label);
Key32 derive_subkey(bool use_v2, RootKeyView root, SubkeyLabel label);
Key32 derive_subkey_v2_named(RootKeyView root, std::string_view label);
// Group tier: table B index 0..21; an index out of range is a programming error.
Key32 derive_subkey_v2_for(RootKeyView root, size_t table_b_index);

// Group-tier table B indexes that have a name of their own.
namespace group_subkey {
inline constexpr size_t kItemsKeyWrap = 0;
inline constexpr size_t kPrefs = 1;
inline constexpr size_t kSearchIndex = 2;
inline constexpr size_t kAttachmentsCatalog = 3;
inline constexpr size_t kAttachmentIdHmac = 4;
inline constexpr size_t kSessionState = 5;
inline constexpr size_t kPersonalDictionary = 6;
inline constexpr size_t kVaultIndices = 7;
inline constexpr size_t kAttachmentTextCache = 8;
inline constexpr size_t kAttachmentsCatalogSyncId = 9;
inline constexpr size_t kPrefsSyncId = 10;
inline constexpr size_t kCustomThemes = 11;
inline constexpr size_t kThemesSyncId = 12;
inline constexpr size_t kGraphLayout = 13;
inline constexpr size_t kGroupRoster = 14;
inline constexpr size_t kAwarenessRoomId = 15;
inline constexpr size_t kAwarenessFrame = 16;
inline constexpr size_t kMemberNames = 17;
inline constexpr size_t kMemberNamesSyncId = 18;
inline constexpr size_t kDeviceBindings = 19;
inline constexpr size_t kDeviceBindingsSyncId = 20;
inline constexpr size_t kPersonalDictionarySyncId = 21;
}  // namespace group_subkey

// The three person key seeds, in this order.
struct PersonKeySeeds {
  SecretArray<64> ml_kem_seed;
  SecretArray<32> ed25519_seed;
  SecretArray<32> ml_dsa_seed;
};
PersonKeySeeds derive_person_keys(std::span<const uint8_t, 32> person_root_secret);

// HKDF with info = 34-byte profile-gate label ‖ identifier.
Key32 derive_vault_profile_gate(std::span<const uint8_t, 32> secret,
                                std::span<const uint8_t, 16> identifier);

}  // namespace zuvo
