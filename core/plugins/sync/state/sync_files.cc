// The sync file table.
#include "core/plugins/sync/state/sync_files.h"

#include <algorithm>

#include "core/plugins/quick_unlock/record.h"
#include "core/plugins/sync/transport/sync_token.h"
#include "core/session/rw_lock.h"
#include "protocol/hex.h"
#include "protocol/retired_keys_format.h"
#include "protocol/sync_file_format.h"

namespace zuvo::sync {
namespace {

// Joins vault paths, reads content nonces out of sealed headers, derives sync ids and decides
// which relative paths a push may carry. The nonce readers all go through this one helper, which
// checks the length, then the opening bytes, and copies 24 bytes from a fixed offset without
// opening the record. The id functions all cut a derived subkey to 16 bytes, and the key tier or
// the root key decides the derivation. Nothing here keeps state or touches the disk, so calls may
// come in any order.
std::optional<ContentNonce> nonce_at(ByteView bytes, std::string_view magic5, bool both_generations, size_t at) {
  // Keeps the copy below inside the buffer: at offset 6 a record needs at least 30 bytes, at
  // offset 112 at least 136.
  if (bytes.size() < at + 24) return std::nullopt;
  bool opens = both_generations ? opens_with_generation_1_or_5(bytes, magic5) : record_opens_with(bytes, magic5);
  if (!opens) return std::nullopt;
  ContentNonce n{};
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), 24, n.begin());
  return n;
}

// Takes the derived key by value, so the full 32 bytes end with this call and only the first 16
// leave it as the id.
SyncId first16(Key32 key) {
  SyncId id{};
  std::copy_n(key.view().begin(), 16, id.begin());
  return id;  // `key` wipes itself
}

}  // namespace

Path themes_file_path(const Path& root) { return root / kThemesFile; }
Path attachments_catalog_path(const Path& root) { return root / kAttachmentsCatalogFile; }
Path dictionary_file_path(const Path& root) { return root / kDictionaryFile; }
Path personality_file_path(const Path& root) { return root / kPersonalityFile; }
Path member_names_file_path(const Path& root) { return root / kMemberNamesFile; }
Path chats_file_path(const Path& root) { return root / kChatsFile; }
Path device_bindings_file_path(const Path& root) { return root / kDeviceBindingsFile; }
Path agent_memory_file_path(const Path& root) { return root / kAgentMemoryFile; }
Path conversations_dir(const Path& root) { return root / kConversationsDir; }
Path memory_entries_dir(const Path& root) { return root / kMemoryEntriesDir; }
Path attachment_blobs_dir(const Path& root) { return root / kAttachmentBlobsDir; }
// This folder and the two pending files below have a path here but no entry in file_may_be_pushed.
Path conflicts_dir(const Path& root) { return root / kConflictsDir; }
Path pending_tombstones_path(const Path& root) { return root / kPendingTombstonesFile; }
Path pending_attachment_tombstones_path(const Path& root) { return root / kPendingAttachmentTombstonesFile; }

Path note_file_name(const Path& notes_dir, std::span<const uint8_t, 16> id) {
  // The 16 bytes give 32 hex digits, cut 8-4-4-4-12: the id 00 01 02 … 0f becomes
  // 00010203-0405-0607-0809-0a0b0c0d0e0f.zuv.
  std::string hex = hex_lower(ByteView(id.data(), id.size()));
  std::string text = hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) +
                     "-" + hex.substr(20, 12) + std::string(kNoteFileSuffix);
  return notes_dir / text;
}

std::optional<ContentNonce> prefs_blob_nonce(ByteView b) { return nonce_at(b, sync_magic::kPrefs, true, 6); }
std::optional<ContentNonce> themes_blob_nonce(ByteView b) { return nonce_at(b, sync_magic::kThemes, true, 6); }
std::optional<ContentNonce> attachments_catalog_nonce(ByteView b) { return nonce_at(b, sync_magic::kAttachmentsCatalog, true, 6); }
std::optional<ContentNonce> dictionary_blob_nonce(ByteView b) { return nonce_at(b, sync_magic::kDictionary, true, 6); }
// Member names and device bindings pass false, so just the one magic named here is accepted, not a
// second generation of it.
std::optional<ContentNonce> member_names_blob_nonce(ByteView b) { return nonce_at(b, sync_magic::kMemberNames, false, 6); }
std::optional<ContentNonce> device_bindings_blob_nonce(ByteView b) { return nonce_at(b, sync_magic::kDeviceBindings, false, 6); }
std::optional<ContentNonce> chats_catalog_nonce(ByteView b) { return nonce_at(b, sync_magic::kChatsCatalog, true, 6); }
std::optional<ContentNonce> conversation_blob_nonce(ByteView b) { return nonce_at(b, sync_magic::kConversation, true, 6); }
std::optional<ContentNonce> memory_catalog_nonce(ByteView b) { return nonce_at(b, sync_magic::kMemoryCatalog, true, 6); }
std::optional<ContentNonce> memory_entry_blob_nonce(ByteView b) { return nonce_at(b, sync_magic::kMemoryEntry, true, 6); }
std::optional<ContentNonce> personality_blob_nonce(ByteView b) { return nonce_at(b, sync_magic::kPersonality, true, 6); }
// The nonce lies at offset 112 here, not 6 as in the other records; reading at 6 would return
// unrelated header bytes.
std::optional<ContentNonce> attachment_blob_nonce(ByteView b) { return nonce_at(b, sync_magic::kAttachmentBlob, true, 112); }
std::optional<ContentNonce> retired_keys_blob_nonce(ByteView b) {
  return nonce_at(b, kRetiredItemsKeysBlob.magic_v2, false, 6);
}

// The same role gives different ids under different tiers: a group tier maps the role to its group
// label and derives with version 2, any other tier uses the role itself with version 1.
SyncId shared_singleton_sync_id(const KeyTier& tier, SubkeyLabel owner_role) {
  if (tier.kind == KeyTier::Kind::Group) {
    auto group_role = group_label_index(static_cast<size_t>(owner_role));
    // Checked before the dereference below: a role without a group label is a programming error,
    // not a state the caller can handle.
    if (!group_role) invariant_failure("a shared-singleton identifier role must map to a group role");
    return first16(derive_subkey_v2_for(tier.key.span(), *group_role));
  }
  return first16(derive_subkey_v1(tier.key.span(), owner_role));
}

// Takes the root key instead of a tier, so the id depends on that key and the role alone, whatever
// tier the vault has.
SyncId owner_singleton_sync_id(std::span<const uint8_t, 32> owner_root_key, SubkeyLabel owner_role) {
  return first16(derive_subkey_v1(owner_root_key, owner_role));
}

// No value outside a group tier; singleton_sync_ids then leaves the slot out.
std::optional<SyncId> member_names_sync_id(const KeyTier& tier) {
  if (tier.kind != KeyTier::Kind::Group) return std::nullopt;
  return first16(derive_subkey_v2_for(tier.key.span(), group_subkey::kMemberNamesSyncId));
}

std::optional<SyncId> device_bindings_sync_id(const KeyTier& tier) {
  if (tier.kind != KeyTier::Kind::Group) return std::nullopt;
  return first16(derive_subkey_v2_for(tier.key.span(), group_subkey::kDeviceBindingsSyncId));
}

std::optional<SyncId> retired_keys_sync_id(const KeyTier& tier) {
  if (tier.kind != KeyTier::Kind::Group) return std::nullopt;
  // Derived from a named label, where the two functions above use a group subkey index.
  return first16(derive_subkey_v2_named(tier.key.span(), labels::kSubkeyRetiredKeysSyncId));
}

// Yields three to nine ids: prefs, themes and dictionary are always there, the other six only when
// set. The ids carry no slot name, so a position in the result does not tell which file it belongs
// to once a slot is absent.
std::vector<SyncId> singleton_sync_ids(const SingletonSyncIdSlots& s) {
  std::vector<SyncId> out;
  auto add = [&out](const std::optional<SyncId>& id) {
    if (id) out.push_back(*id);
  };
  add(s.attachments_catalog);
  out.push_back(s.prefs);
  out.push_back(s.themes);
  out.push_back(s.dictionary);
  add(s.member_names);
  add(s.device_bindings);
  add(s.conversations_catalog);
  add(s.memory_catalog);
  add(s.personality);
  return out;
}

// An allow list: whatever matches no rule below is refused. Names are compared exactly, so the
// path must already be relative to the root and use forward slashes.
bool file_may_be_pushed(std::string_view rel, std::string_view notes_dir_name) {
  // Refusals come first, so a device-local name stays refused even if a later rule would match it.
  for (auto local : quick_unlock::kDeviceLocalVaultFiles)
    if (rel == local) return false;
  if (rel == kSyncTokenFileName) return false;
  for (auto name : {kPrefsFile, kThemesFile, kAttachmentsCatalogFile, kDictionaryFile, kPersonalityFile,
                    kMemberNamesFile, kChatsFile, kDeviceBindingsFile, kAgentMemoryFile, kRetiredItemsKeysFileName})
    if (rel == name) return true;
  // One level inside a synced folder, no further nesting, no dot names.
  auto inside = [rel](std::string_view dir) {
    // For "chats" the path needs at least 7 characters: "chats/" is refused as empty, "chatsx/a"
    // because its sixth character is no slash. The size test also keeps the index in range and the
    // leaf below non-empty, which front() needs.
    if (!rel.starts_with(dir) || rel.size() <= dir.size() + 1 || rel[dir.size()] != '/') return false;
    std::string_view leaf = rel.substr(dir.size() + 1);
    // Refuses "chats/a/b" and "chats/.tmp", accepts "chats/a".
    return leaf.find('/') == std::string_view::npos && leaf.front() != '.';
  };
  if (inside(kConversationsDir) || inside(kMemoryEntriesDir) || inside(kAttachmentBlobsDir)) return true;
  // Notes must also carry the note suffix; in the three folders above any plain leaf name will do.
  return inside(notes_dir_name) && rel.ends_with(kNoteFileSuffix);
}

}  // namespace zuvo::sync
