// Cryptographic context labels: AAD version prefixes and kind labels, HKDF
// info prefixes and labels, Argon2id purpose labels and signature domain
// labels. Stored files and peers depend on these exact bytes: they were
// chosen once and must never change. Every label is ASCII, its length is
// fixed (checked below), and two roles never share a value.
//
// Modules that need a new label add it here, with its length assert, and add
// it to kAllContextLabels so the distinctness check covers it.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace zuvo::labels {

// ---- Version prefixes (10 bytes each) -------------------------------------
// AAD form 1 (also the domain prefix of the vault head record) and form 2.
inline constexpr std::string_view kAadPrefixV1 = "zuvo:aad:1";
inline constexpr std::string_view kAadPrefixV2 = "zuvo:aad:2";
// HKDF info prefixes of the two subkey label families.
inline constexpr std::string_view kHkdfPrefixV1 = "zuvo:kdf:1";
inline constexpr std::string_view kHkdfPrefixV2 = "zuvo:kdf:2";

// ---- AAD kind labels of sealed blobs (lowercase ASCII) --------------------
inline constexpr std::string_view kAadDictionary = "personal-dictionary-blob";     // 24
inline constexpr std::string_view kAadChatsCatalog = "chats-catalog";              // 13
inline constexpr std::string_view kAadPersonality = "zuvo-personality";            // 16
inline constexpr std::string_view kAadAgentMemoryCatalog = "agent-memory-catalog"; // 20
inline constexpr std::string_view kAadCustomThemes = "zuvo-custom-themes";         // 18
inline constexpr std::string_view kAadSearchIndex = "zuvo-search-index";           // 17
inline constexpr std::string_view kAadVaultIndices = "zuvo-vault-indices";         // 18
inline constexpr std::string_view kAadWorkspace = "zuvo-workspace";                // 14
inline constexpr std::string_view kAadGraphLayout = "zuvo-graph-layout";           // 17
inline constexpr std::string_view kAadMemberNames = "zuvo-member-names";           // 17
inline constexpr std::string_view kAadDeviceBindings = "zuvo-device-binding";      // 19
inline constexpr std::string_view kAadPersonAiProfile = "zuvo-person-ai-data";     // 19
inline constexpr std::string_view kAadPrefs = "zuvo-prefs";                        // 10
inline constexpr std::string_view kAadAttachmentsCatalog = "attachments-catalog";  // 19
inline constexpr std::string_view kAadChatConversation = "chats-blob";             // 10
inline constexpr std::string_view kAadAgentMemoryEntry = "zuvo-memory-entry";      // 17
inline constexpr std::string_view kAadAttachmentTextCache = "zuvo-attachment-text"; // 20
inline constexpr std::string_view kAadAwarenessFrame = "awareness-frame";          // 15
inline constexpr std::string_view kAadPasswordWrap = "password-wrap";              // 13
inline constexpr std::string_view kAadRecoveryWrap = "recovery-wrap";              // 13
inline constexpr std::string_view kAadQuickUnlock = "zuvo-quick-unlock";           // 17
inline constexpr std::string_view kAadGroupKeyWrap = "group-key-wrap";             // 14
inline constexpr std::string_view kAadMembership = "zuvo-membership";              // 15
inline constexpr std::string_view kAadPersonBinding = "zuvo-person-binding";       // 19
inline constexpr std::string_view kAadSearchDeltaRecord = "search-index-delta-record"; // 25
inline constexpr std::string_view kAadVaultLabel = "zuvo-vault-label";            // 16

// ---- HKDF subkey labels, table A (indexed by SubkeyLabel) -----------------
// The same text serves both label families; table B reuses these texts for
// the roles it shares with table A.
inline constexpr std::array<std::string_view, 29> kSubkeyTableA = {
    "items-key-kek",                 // 0  wrapping key of the items key (13)
    "prefs-key",                     // 1  preferences store (9)
    "search-index-key",              // 2  search index (16)
    "attachments-catalog-key",       // 3  attachments catalog (23)
    "attachment-ids-hmac",           // 4  HMAC key for attachment ids (19)
    "session-state-key",             // 5  session state (17)
    "personal-dictionary-key",       // 6  personal dictionary (23)
    "vault-indices-key",             // 7  vault indices (17)
    "vault-head-mac",                // 8  vault head MAC (14)
    "server-auth",                   // 9  server authentication secret (11)
    "attachment-text-key",           // 10 attachment text cache (19)
    "sync-id-catalog",               // 11 sync id: attachments catalog (15)
    "sync-id-prefs",                 // 12 sync id: preferences (13)
    "custom-themes-key",             // 13 custom themes (17)
    "sync-id-themes",                // 14 sync id: themes (14)
    "graph-layout-key",              // 15 graph layout (16)
    "chats-catalog-key",             // 16 chats catalog (17)
    "sync-id-chats-catalog",         // 17 sync id: chats catalog (21)
    "chats-key",                     // 18 chats (9)
    "membership-key",                // 19 membership (14)
    "agent-memory-catalog-key",      // 20 agent memory catalog (24)
    "sync-id-agent-memory-catalog",  // 21 sync id: agent memory catalog (28)
    "agent-memory-key",              // 22 agent memory (16)
    "agent-personality-key",         // 23 agent personality (21)
    "sync-id-agent-personality",     // 24 sync id: agent personality (25)
    "person-vault-carrier",          // 25 person vault carrier (20)
    "awareness-room-id",             // 26 awareness room id (17)
    "awareness-key",                 // 27 awareness frame (13)
    "sync-id-personal-dictionary",   // 28 sync id: personal dictionary (27)
};
inline constexpr std::array<size_t, 29> kSubkeyTableALengths = {
    13, 9, 16, 23, 19, 17, 23, 17, 14, 11, 19, 15, 13, 17, 14,
    16, 17, 21, 9, 14, 24, 28, 16, 21, 25, 20, 17, 13, 27};

// Labels that exist only in the group-tier table B.
inline constexpr std::string_view kSubkeyGroupRoster = "group-roster-key";          // 16
inline constexpr std::string_view kSubkeyMemberNames = "member-names-key";          // 16
inline constexpr std::string_view kSubkeyMemberNamesSyncId = "sync-id-member-names"; // 20
inline constexpr std::string_view kSubkeyDeviceBindings = "device-binding-key";     // 18
inline constexpr std::string_view kSubkeyDeviceBindingsSyncId = "sync-id-device-binding"; // 22
// Sync id of the retired items keys ("vault.retired-keys"), from the group key.
inline constexpr std::string_view kSubkeyRetiredKeysSyncId = "sync-id-retired-items-keys"; // 26

// Group tier table B: entries that share a role with table A are the same text.
inline constexpr std::array<std::string_view, 22> kSubkeyTableB = {
    kSubkeyTableA[0],  kSubkeyTableA[1],  kSubkeyTableA[2],  kSubkeyTableA[3],
    kSubkeyTableA[4],  kSubkeyTableA[5],  kSubkeyTableA[6],  kSubkeyTableA[7],
    kSubkeyTableA[10], kSubkeyTableA[11], kSubkeyTableA[12], kSubkeyTableA[13],
    kSubkeyTableA[14], kSubkeyTableA[15], kSubkeyGroupRoster, kSubkeyTableA[26],
    kSubkeyTableA[27], kSubkeyMemberNames, kSubkeyMemberNamesSyncId, kSubkeyDeviceBindings,
    kSubkeyDeviceBindingsSyncId, kSubkeyTableA[28],
};
inline constexpr std::array<size_t, 22> kSubkeyTableBLengths = {
    13, 9, 16, 23, 19, 17, 23, 17, 19, 15, 13, 17, 14, 16, 16, 17, 13, 16, 20, 18, 22, 27};

// Version-2 named subkey wrapping the group key for its owner.
inline constexpr std::string_view kSubkeyGroupKeyWrap = "group-wrap-key";  // 14

// Wrap label table (indexed by WrapSubkeyLabel), a table of its own beside
// the two store families. Every role here also has a table A entry, and uses
// the same text, so a subkey derived either way is the same key.
inline constexpr std::array<std::string_view, 13> kWrapSubkeyLabels = {
    kSubkeyGroupKeyWrap,  // 0  group-key wrap (14)
    kSubkeyTableA[9],     // 1  server authentication (11)
    kSubkeyTableA[19],    // 2  membership key (14)
    kSubkeyTableA[8],     // 3  vault-head MAC (14)
    kSubkeyTableA[16],    // 4  chats catalog key (17)
    kSubkeyTableA[17],    // 5  chats catalog sync id (21)
    kSubkeyTableA[18],    // 6  chats key (9)
    kSubkeyTableA[20],    // 7  agent-memory catalog key (24)
    kSubkeyTableA[21],    // 8  agent-memory catalog sync id (28)
    kSubkeyTableA[22],    // 9  agent-memory key (16)
    kSubkeyTableA[23],    // 10 agent personality key (21)
    kSubkeyTableA[24],    // 11 agent personality sync id (25)
    kSubkeyTableA[25],    // 12 person-vault carrier (20)
};
inline constexpr std::array<size_t, 13> kWrapSubkeyLabelLengths = {14, 11, 14, 14, 17, 21, 9, 24, 28, 16, 21, 25, 20};

// The two stores whose index differs between the owner family (table A) and
// the group family (table B); the other migrated stores share their index.
inline constexpr size_t kOwnerIndexCustomThemes = 13, kGroupIndexCustomThemes = 11;
inline constexpr size_t kOwnerIndexGraphLayout = 15, kGroupIndexGraphLayout = 13;

// Sizes of the associated data built over these labels.
// Group-key wrap: form-2 prefix, 2, u16be label length, group-key wrap
// label, epoch u64be, vault id.
inline constexpr size_t kGroupKeyWrapAadBytes = 51;
// Sealed group roster: form-2 prefix, 2, u16be label length, group-roster
// label, vault id, epoch u64be.
inline constexpr size_t kGroupRosterAadBytes = 54;

// ---- HKDF whole-info labels (no family prefix) -----------------------------
inline constexpr std::string_view kPersonSeedMlKem = "zuvo-person-kem-768";        // 19
inline constexpr std::string_view kPersonSeedEd25519 = "zuvo-person-ed25519-key";  // 23
inline constexpr std::string_view kPersonSeedMlDsa = "zuvo-person-dsa65-key";      // 21
inline constexpr std::string_view kVaultProfileGate = "zuvo-vault-profile-gate-derivation"; // 34

// ---- Argon2id purpose labels (mixed into the domain salt) ------------------
inline constexpr std::string_view kArgonVaultPasswordV1 = "zuvo-argon2-vault-password-1";   // 28
inline constexpr std::string_view kArgonVaultPasswordV2 = "zuvo-argon2-vault-password-2";   // 28
inline constexpr std::string_view kArgonRecoveryV1 = "zuvo-argon2-vault-recovery-1";        // 28
inline constexpr std::string_view kArgonRecoveryV2 = "zuvo-argon2-vault-recovery-2";        // 28
inline constexpr std::string_view kArgonQuickUnlockPin = "zuvo-argon2-quick-unlock-pin-key-v1"; // 35
inline constexpr std::string_view kArgonPersonIdentity = "zuvo-argon2-person-identity-root-v2"; // 35
inline constexpr std::string_view kArgonPersonKeypair = "zuvo-argon2-person-keypair-wrap-v2";   // 34
inline constexpr std::string_view kArgonPersonServerAuth = "zuvo-argon2-person-server-login-key-v2"; // 38
inline constexpr std::string_view kArgonPersonVaultProfile = "zuvo-argon2-person-vault-profile-gate-v2"; // 40
inline constexpr std::string_view kArgonPersonVaultMemberUnlock =
    "zuvo-argon2-person-vault-member-unlock-secret2";  // 46

// ---- Data protection of this device's small secrets -----------------------
// Context of the sealed vault-label keys and of the sealed device key seed.
inline constexpr std::string_view kDataProtectionVaultLabel = "zuvo-vault-label-dp-1";  // 21
inline constexpr std::string_view kDataProtectionDeviceKey = "zuvo-device-key-dp-1";    // 20
inline constexpr std::string_view kDataProtectionMemberToken = "zuvo-member-token-dp-1";  // 22

// ---- Account store ----------------------------------------------------------
// The whole associated data of the sealed account record ("account.json").
inline constexpr std::string_view kAadAccountRecord = "zuvo-account-record-seal";  // 24
// ---- Person keys, person wraps and vault invites --------------------------
// SHA-256 domain of the person fingerprint.
inline constexpr std::string_view kPersonFingerprint = "zuvo-person-fingerprint-v1|";  // 27
// HKDF whole info of the person-wrap key (X25519 secret || ML-KEM secret).
inline constexpr std::string_view kPersonWrapKey = "zuvo-person-wrap-key-v1";          // 23
// AAD kind label of an items or group key wrapped for a person.
inline constexpr std::string_view kAadPersonWrapItemsKey = "person-wrap-items-key";    // 21
inline constexpr std::string_view kAadPersonWrapRootKey = "person-wrap-root-key";      // 20
// AAD kind label of a sealed invite payload.
inline constexpr std::string_view kAadVaultInvite = "vault-invite-blob";               // 17
// Signature domain of a vault invite.
inline constexpr std::string_view kSignVaultInvite = "zuvo-vault-invite-v1|";          // 21

// ---- Person identity store -------------------------------------------------
// SHA-256 domain of the person id derived from a phrase.
inline constexpr std::string_view kPersonId = "zuvo-person-id|";                         // 15
// AAD kind label of the sealed key-pair seeds ("person_keypair.sealed").
inline constexpr std::string_view kAadPersonKeypair = "zuvo-person-keypair";              // 19
// Signature domain of a person-key transition.
inline constexpr std::string_view kSignPersonKeyTransition = "zuvo-person-key-transition-v1|"; // 30
// SHA-256 domain of a person's per-vault profile id.
inline constexpr std::string_view kPersonProfileId = "zuvo-person-profile-id-v2|";        // 26
// AAD kind label of a person vault carrier's sealed seeds.
inline constexpr std::string_view kAadPersonVaultCarrier = "zuvo-person-vault-carrier";   // 25
// AAD kind label of a member vault's sealed unlock record ("vault.member-unlock").
inline constexpr std::string_view kAadMemberUnlockStore = "zuvo-member-unlock-store-1";  // 26
// AAD kind label of the items keys a vault's rotations retired ("vault.retired-keys").
inline constexpr std::string_view kAadRetiredItemsKeys = "zuvo-retired-items-keys";  // 23

// ---- Group roster ------------------------------------------------------------
// AAD kind label of the sealed group roster in an extended "vault.meta".
inline constexpr std::string_view kAadGroupRoster = "group-roster-blob";         // 17
// Signature domains of the roster: by the owner's person key (version 1) and
// by one of the owner's device keys (version 2); they differ in the digit only.
inline constexpr std::string_view kSignGroupRosterV1 = "zuvo-group-roster-v1|";  // 21
inline constexpr std::string_view kSignGroupRosterV2 = "zuvo-group-roster-v2|";  // 21
// Signature domain of a retirement statement (an epoch replaced by the next).
inline constexpr std::string_view kSignGroupRetirementV1 = "zuvo-group-retirement-v1|";  // 25
// AAD kind label of the sealed membership roster (the roster extension).
inline constexpr std::string_view kAadMembershipRoster = "zuvo-membership-roster";  // 22
// Signature domain of the group-key package (version 1).
inline constexpr std::string_view kSignGroupPackageV1 = "zuvo-group-package-v1|";  // 22
// Signature domain of a member-name row (version 1).
inline constexpr std::string_view kSignMemberNameV1 = "zuvo-member-name-v1|";  // 20
// ---- Device bindings ---------------------------------------------------------
// Domain labels of the first-form and second-form binding messages.
inline constexpr std::string_view kSignDeviceBindingV1 = "zuvo-device-binding-v1|";  // 23
inline constexpr std::string_view kSignDeviceBindingV2 = "zuvo-device-binding-v2|";  // 23

// ---- Signed vault heads -------------------------------------------------------
// Signature domains of a head signed with a person key (version 1) and with a
// device key (version 2); they differ in the digit only.
inline constexpr std::string_view kSignVaultHeadV1 = "zuvo-vault-head-sig-v1|";  // 23
inline constexpr std::string_view kSignVaultHeadV2 = "zuvo-vault-head-sig-v2|";  // 23
// Purpose text of the vault manifest digest, behind kAadPrefixV1.
inline constexpr std::string_view kVaultManifestPurpose = "vault-manifest|";  // 15
// SHA-256 domain of the head author id of a person key in one vault.
inline constexpr std::string_view kHeadAuthorId = "zuvo-head-author-id|";        // 20

// ---- Checks ----------------------------------------------------------------

constexpr bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) return false;
  return true;
}
constexpr bool is_lower_ascii_label(std::string_view s) {
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == ':' || c == '.'))
      return false;
  return is_ascii(s);
}

static_assert(kAadPrefixV1.size() == 10 && kAadPrefixV2.size() == 10);
static_assert(kHkdfPrefixV1.size() == 10 && kHkdfPrefixV2.size() == 10);
static_assert(kAadDictionary.size() == 24);
static_assert(kAadChatsCatalog.size() == 13);
static_assert(kAadPersonality.size() == 16);
static_assert(kAadAgentMemoryCatalog.size() == 20);
static_assert(kAadCustomThemes.size() == 18);
static_assert(kAadSearchIndex.size() == 17);
static_assert(kAadVaultIndices.size() == 18);
static_assert(kAadWorkspace.size() == 14);
static_assert(kAadGraphLayout.size() == 17);
static_assert(kAadMemberNames.size() == 17);
static_assert(kAadRetiredItemsKeys.size() == 23);
static_assert(kSubkeyRetiredKeysSyncId.size() == 26);
static_assert(kSignGroupPackageV1.size() == 22 && kSignMemberNameV1.size() == 20);
static_assert(kAadDeviceBindings.size() == 19);
static_assert(kAadPersonAiProfile.size() == 19);
static_assert(kAadPrefs.size() == 10);
static_assert(kAadAttachmentsCatalog.size() == 19);
static_assert(kAadChatConversation.size() == 10);
static_assert(kAadAgentMemoryEntry.size() == 17);
static_assert(kAadAttachmentTextCache.size() == 20);
static_assert(kAadAwarenessFrame.size() == 15);
static_assert(kAadPasswordWrap.size() == 13);
static_assert(kAadRecoveryWrap.size() == 13);
static_assert(kAadQuickUnlock.size() == 17);
static_assert(kAadGroupKeyWrap.size() == 14);
static_assert(kAadMembership.size() == 15);
static_assert(kAadPersonBinding.size() == 19);
static_assert(kAadSearchDeltaRecord.size() == 25);
static_assert(kAadVaultLabel.size() == 16);
static_assert(kSubkeyGroupKeyWrap.size() == 14);
static_assert(kPersonSeedMlKem.size() == 19);
static_assert(kPersonSeedEd25519.size() == 23);
static_assert(kPersonSeedMlDsa.size() == 21);
static_assert(kVaultProfileGate.size() == 34);
static_assert(kArgonVaultPasswordV1.size() == 28 && kArgonVaultPasswordV2.size() == 28);
static_assert(kArgonRecoveryV1.size() == 28 && kArgonRecoveryV2.size() == 28);
static_assert(kArgonQuickUnlockPin.size() == 35);
static_assert(kArgonPersonIdentity.size() == 35);
static_assert(kArgonPersonKeypair.size() == 34);
static_assert(kArgonPersonServerAuth.size() == 38);
static_assert(kArgonPersonVaultProfile.size() == 40);
static_assert(kArgonPersonVaultMemberUnlock.size() == 46);
static_assert(kAadAccountRecord.size() == 24);
static_assert(kDataProtectionVaultLabel.size() == 21 && kDataProtectionDeviceKey.size() == 20);
static_assert(kDataProtectionMemberToken.size() == 22);
static_assert(kPersonFingerprint.size() == 27);
static_assert(kPersonWrapKey.size() == 23);
static_assert(kAadPersonWrapItemsKey.size() == 21 && kAadPersonWrapRootKey.size() == 20);
static_assert(kAadVaultInvite.size() == 17);
static_assert(kSignVaultInvite.size() == 21);
static_assert(kPersonId.size() == 15);
static_assert(kPersonProfileId.size() == 26 && kAadPersonVaultCarrier.size() == 25);
static_assert(kAadMemberUnlockStore.size() == 26);
static_assert(kSignGroupRetirementV1.size() == 25 && kAadMembershipRoster.size() == 22);
static_assert(kAadPersonKeypair.size() == 19);
static_assert(kSignPersonKeyTransition.size() == 30);
static_assert(kAadGroupRoster.size() == 17);
static_assert(kSignGroupRosterV1.size() == 21 && kSignGroupRosterV2.size() == 21);
static_assert(kSignDeviceBindingV1.size() == 23 && kSignDeviceBindingV2.size() == 23);
static_assert(kSignDeviceBindingV1.back() == '|' && kSignDeviceBindingV2.back() == '|');
static_assert(kSignVaultHeadV1.size() == 23 && kSignVaultHeadV2.size() == 23);
static_assert(kVaultManifestPurpose.size() == 15);
static_assert(kHeadAuthorId.size() == 20);

constexpr bool table_lengths_match() {
  for (size_t i = 0; i < kSubkeyTableA.size(); ++i)
    if (kSubkeyTableA[i].size() != kSubkeyTableALengths[i]) return false;
  for (size_t i = 0; i < kSubkeyTableB.size(); ++i)
    if (kSubkeyTableB[i].size() != kSubkeyTableBLengths[i]) return false;
  return true;
}
static_assert(table_lengths_match());

constexpr bool wrap_label_lengths_match() {
  for (size_t i = 0; i < kWrapSubkeyLabels.size(); ++i)
    if (kWrapSubkeyLabels[i].size() != kWrapSubkeyLabelLengths[i]) return false;
  return true;
}
static_assert(wrap_label_lengths_match());
static_assert(kSubkeyTableA[kOwnerIndexCustomThemes] == kSubkeyTableB[kGroupIndexCustomThemes]);
static_assert(kSubkeyTableA[kOwnerIndexGraphLayout] == kSubkeyTableB[kGroupIndexGraphLayout]);
static_assert(kGroupKeyWrapAadBytes == kAadPrefixV2.size() + 1 + 2 + kAadGroupKeyWrap.size() + 8 + 16);
static_assert(kGroupRosterAadBytes == kAadPrefixV2.size() + 1 + 2 + kAadGroupRoster.size() + 16 + 8);

// One entry per role. Table B's shared entries are the table A texts by
// design and are not listed twice; the vault head reuses the form-1 prefix.
inline constexpr auto kAllContextLabels = std::to_array<std::string_view>({
    kAadPrefixV1, kAadPrefixV2, kHkdfPrefixV1, kHkdfPrefixV2,
    kAadDictionary, kAadChatsCatalog, kAadPersonality, kAadAgentMemoryCatalog, kAadCustomThemes,
    kAadSearchIndex, kAadVaultIndices, kAadWorkspace, kAadGraphLayout, kAadMemberNames,
    kAadDeviceBindings, kAadPersonAiProfile, kAadPrefs, kAadAttachmentsCatalog,
    kAadChatConversation, kAadAgentMemoryEntry, kAadAttachmentTextCache, kAadAwarenessFrame,
    kAadPasswordWrap, kAadRecoveryWrap, kAadGroupKeyWrap, kAadMembership, kAadPersonBinding,
    kAadSearchDeltaRecord, kAadVaultLabel, kAadQuickUnlock,
    kSubkeyTableA[0], kSubkeyTableA[1], kSubkeyTableA[2], kSubkeyTableA[3], kSubkeyTableA[4],
    kSubkeyTableA[5], kSubkeyTableA[6], kSubkeyTableA[7], kSubkeyTableA[8], kSubkeyTableA[9],
    kSubkeyTableA[10], kSubkeyTableA[11], kSubkeyTableA[12], kSubkeyTableA[13], kSubkeyTableA[14],
    kSubkeyTableA[15], kSubkeyTableA[16], kSubkeyTableA[17], kSubkeyTableA[18], kSubkeyTableA[19],
    kSubkeyTableA[20], kSubkeyTableA[21], kSubkeyTableA[22], kSubkeyTableA[23], kSubkeyTableA[24],
    kSubkeyTableA[25], kSubkeyTableA[26], kSubkeyTableA[27], kSubkeyTableA[28],
    kSubkeyGroupRoster, kSubkeyMemberNames, kSubkeyMemberNamesSyncId, kSubkeyDeviceBindings,
    kSubkeyDeviceBindingsSyncId, kSubkeyRetiredKeysSyncId, kSubkeyGroupKeyWrap,
    kPersonSeedMlKem, kPersonSeedEd25519, kPersonSeedMlDsa, kVaultProfileGate,
    kArgonVaultPasswordV1, kArgonVaultPasswordV2, kArgonRecoveryV1, kArgonRecoveryV2,
    kArgonQuickUnlockPin, kArgonPersonIdentity, kArgonPersonKeypair, kArgonPersonServerAuth,
    kArgonPersonVaultProfile, kArgonPersonVaultMemberUnlock,
    kAadAccountRecord, kDataProtectionVaultLabel, kDataProtectionDeviceKey, kDataProtectionMemberToken,
    kPersonFingerprint, kPersonWrapKey, kAadPersonWrapItemsKey, kAadVaultInvite, kSignVaultInvite,
    kPersonId, kAadPersonKeypair, kSignPersonKeyTransition, kPersonProfileId, kAadPersonVaultCarrier,
    kAadMemberUnlockStore, kAadRetiredItemsKeys, kSignGroupRetirementV1, kAadMembershipRoster,
    kAadPersonWrapRootKey,
    kAadGroupRoster, kSignGroupRosterV1, kSignGroupRosterV2, kSignGroupPackageV1, kSignMemberNameV1,
    kSignDeviceBindingV1, kSignDeviceBindingV2,
    kSignVaultHeadV1, kSignVaultHeadV2, kHeadAuthorId, kVaultManifestPurpose,
});

constexpr bool all_ascii_and_distinct() {
  for (size_t i = 0; i < kAllContextLabels.size(); ++i) {
    if (kAllContextLabels[i].empty() || !is_ascii(kAllContextLabels[i])) return false;
    for (size_t j = i + 1; j < kAllContextLabels.size(); ++j)
      if (kAllContextLabels[i] == kAllContextLabels[j]) return false;
  }
  return true;
}
static_assert(all_ascii_and_distinct(), "every context label is ASCII and used by one role");

inline constexpr auto kAadKindLabels = std::to_array<std::string_view>({
    kAadDictionary, kAadChatsCatalog, kAadPersonality, kAadAgentMemoryCatalog, kAadCustomThemes,
    kAadSearchIndex, kAadVaultIndices, kAadWorkspace, kAadGraphLayout, kAadMemberNames,
    kAadDeviceBindings, kAadPersonAiProfile, kAadPrefs, kAadAttachmentsCatalog,
    kAadChatConversation, kAadAgentMemoryEntry, kAadAttachmentTextCache, kAadAwarenessFrame,
    kAadPasswordWrap, kAadRecoveryWrap, kAadGroupKeyWrap, kAadMembership, kAadPersonBinding,
    kAadSearchDeltaRecord, kAadPersonWrapItemsKey, kAadVaultInvite, kAadPersonKeypair, kAadQuickUnlock,
    kAadGroupRoster, kAadRetiredItemsKeys,
});

constexpr bool aad_kind_labels_lowercase() {
  for (auto label : kAadKindLabels)
    if (!is_lower_ascii_label(label)) return false;
  return true;
}
static_assert(aad_kind_labels_lowercase(), "AAD kind labels are lowercase ASCII");

}  // namespace zuvo::labels
