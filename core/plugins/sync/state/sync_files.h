// Which vault files a sync cycle carries, where they lie under the vault
// root, how the content nonce is read from a sealed file's header, and the
// server blob ids (sync ids) of the singleton files. All pure.
//
// Only files of this table ever go to the server: the device-local files
// (quick unlock) and the sync token never do (`file_may_be_pushed`).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/paths.h"
#include "core/session/slots.h"
#include "protocol/secure.h"
#include "protocol/subkey.h"

namespace zuvo::sync {

using SyncId = std::array<uint8_t, 16>;
using ContentNonce = std::array<uint8_t, 24>;

// A member vault's device-local unlock record and its attempts count.
inline constexpr std::string_view kMemberUnlockFileName = "vault.member-unlock";
inline constexpr std::string_view kMemberUnlockAttemptsFileName = "vault.member-unlock.attempts";

inline constexpr std::string_view kThemesFile = "vault.themes";
inline constexpr std::string_view kAttachmentsCatalogFile = "vault.attachments";
inline constexpr std::string_view kDictionaryFile = "vault.dictionary";
inline constexpr std::string_view kPersonalityFile = "vault.personality";
inline constexpr std::string_view kMemberNamesFile = "vault.member-names";
inline constexpr std::string_view kChatsFile = "vault.chats";
inline constexpr std::string_view kDeviceBindingsFile = "vault.device-bindings";
inline constexpr std::string_view kAgentMemoryFile = "vault.agent-memory";
inline constexpr std::string_view kPrefsFile = "vault.prefs";
inline constexpr std::string_view kConversationsDir = "chats";
inline constexpr std::string_view kMemoryEntriesDir = "memories";
inline constexpr std::string_view kAttachmentBlobsDir = "attachments";
inline constexpr std::string_view kConflictsDir = "conflicts";
inline constexpr std::string_view kPendingTombstonesFile = "pending-tombstones";
inline constexpr std::string_view kPendingAttachmentTombstonesFile = "pending-attachment-tombstones";
inline constexpr std::string_view kNoteFileSuffix = ".zuv";

Path themes_file_path(const Path& root);
Path attachments_catalog_path(const Path& root);
Path dictionary_file_path(const Path& root);
Path personality_file_path(const Path& root);
Path member_names_file_path(const Path& root);
Path chats_file_path(const Path& root);
Path device_bindings_file_path(const Path& root);
Path agent_memory_file_path(const Path& root);
Path conversations_dir(const Path& root);
Path memory_entries_dir(const Path& root);
Path attachment_blobs_dir(const Path& root);
Path conflicts_dir(const Path& root);
Path pending_tombstones_path(const Path& root);
Path pending_attachment_tombstones_path(const Path& root);
// {notes}/{hyphenated lowercase id}.zuv
Path note_file_name(const Path& notes_dir, std::span<const uint8_t, 16> note_id);

// Content nonces of sealed files: only the length and the magic are looked at.
std::optional<ContentNonce> prefs_blob_nonce(ByteView bytes);
std::optional<ContentNonce> themes_blob_nonce(ByteView bytes);
std::optional<ContentNonce> attachments_catalog_nonce(ByteView bytes);
std::optional<ContentNonce> dictionary_blob_nonce(ByteView bytes);
std::optional<ContentNonce> member_names_blob_nonce(ByteView bytes);
std::optional<ContentNonce> device_bindings_blob_nonce(ByteView bytes);
std::optional<ContentNonce> chats_catalog_nonce(ByteView bytes);
std::optional<ContentNonce> conversation_blob_nonce(ByteView bytes);
std::optional<ContentNonce> memory_catalog_nonce(ByteView bytes);
std::optional<ContentNonce> memory_entry_blob_nonce(ByteView bytes);
std::optional<ContentNonce> personality_blob_nonce(ByteView bytes);
std::optional<ContentNonce> attachment_blob_nonce(ByteView bytes);
std::optional<ContentNonce> retired_keys_blob_nonce(ByteView bytes);

// The sync id of a shared singleton (prefs, themes, dictionary, attachment
// catalog) under the vault's tier; a role without a group counterpart
// under a group tier is an invariant failure.
SyncId shared_singleton_sync_id(const KeyTier& tier, SubkeyLabel owner_role);
// Person-level files (chats catalog, memory catalog, personality): always
// from the owner root key with the version-1 labels.
SyncId owner_singleton_sync_id(std::span<const uint8_t, 32> owner_root_key, SubkeyLabel owner_role);
// Present only under a group tier.
std::optional<SyncId> member_names_sync_id(const KeyTier& tier);
std::optional<SyncId> device_bindings_sync_id(const KeyTier& tier);
// The retired items keys ("vault.retired-keys"): only under a group tier,
// the only one that rotates.
std::optional<SyncId> retired_keys_sync_id(const KeyTier& tier);

// The nine slots in this order; absent ones are left out.
struct SingletonSyncIdSlots {
  std::optional<SyncId> attachments_catalog;
  SyncId prefs{};
  SyncId themes{};
  SyncId dictionary{};
  std::optional<SyncId> member_names;
  std::optional<SyncId> device_bindings;
  std::optional<SyncId> conversations_catalog;
  std::optional<SyncId> memory_catalog;
  std::optional<SyncId> personality;
};
std::vector<SyncId> singleton_sync_ids(const SingletonSyncIdSlots& slots);

// A path relative to the vault root (forward slashes) that a push may
// carry: the files and folders of this table, "vault.prefs" and note files
// under `notes_dir_name`. Device-local files, the sync token, the sync
// state and markers, quarantine and anything unknown never go out.
bool file_may_be_pushed(std::string_view relative_path, std::string_view notes_dir_name = kNotesDirName);

}  // namespace zuvo::sync
