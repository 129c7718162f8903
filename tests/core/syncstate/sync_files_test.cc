// The sync file table: content nonces from sealed headers, singleton sync
// ids (known answers from a stand-alone HKDF-SHA256) and which files may
// ever be pushed.
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/plugins/sync/state/sync_files.h"
#include "protocol/hex.h"

namespace zuvo::sync {
namespace {

// Byte i after the four-byte magic holds the value i, so a nonce byte read back tells the offset
// it came from. The length must cover the magic, and up to 256 no value wraps.
Bytes header(std::string_view magic, size_t length) {
  Bytes b(length, 0);
  std::copy(magic.begin(), magic.end(), b.begin());
  for (size_t i = 4; i < length; ++i) b[i] = static_cast<uint8_t>(i);
  return b;
}

TEST(SyncFiles, ContentNonceReaders) {
  using Reader = std::optional<ContentNonce> (*)(ByteView);
  // One row is one reader tried on one header; found says whether a nonce must come back.
  struct Case {
    Reader read;
    const char* magic;
    size_t length;
    bool found;
  };
  // The nonce is 24 bytes from offset 6, so 30 bytes are just enough and 29 are one short;
  // attachment blobs need 136. Each reader takes only its own magic: the prefs reader refuses
  // "ZUT5". The trailing version counts as well: prefs accept 1 and 5 but not 2 or 9, while member
  // names, device bindings and retired keys refuse 1.
  for (auto c : std::vector<Case>{
           {prefs_blob_nonce, "ZUP5", 29, false},
           {prefs_blob_nonce, "ZUP5", 30, true},
           {prefs_blob_nonce, "ZUP1", 34, true},
           {prefs_blob_nonce, "ZUP2", 34, false},
           {prefs_blob_nonce, "ZUP9", 34, false},
           {prefs_blob_nonce, "ZUT5", 34, false},
           {themes_blob_nonce, "ZUT1", 34, true},
           {attachments_catalog_nonce, "ZUC5", 34, true},
           {dictionary_blob_nonce, "ZUD1", 34, true},
           {member_names_blob_nonce, "ZUO5", 30, true},
           {member_names_blob_nonce, "ZUO1", 34, false},
           {device_bindings_blob_nonce, "ZUU5", 30, true},
           {device_bindings_blob_nonce, "ZUU1", 34, false},
           {chats_catalog_nonce, "ZUM1", 34, true},
           {conversation_blob_nonce, "ZUJ5", 34, true},
           {memory_catalog_nonce, "ZUN5", 34, true},
           {memory_entry_blob_nonce, "ZUX1", 34, true},
           {personality_blob_nonce, "ZUZ5", 34, true},
           {retired_keys_blob_nonce, "ZUR5", 30, true},
           {retired_keys_blob_nonce, "ZUR1", 34, false},
           {retired_keys_blob_nonce, "ZUR5", 29, false},
           {attachment_blob_nonce, "ZUA5", 135, false},
           {attachment_blob_nonce, "ZUA1", 136, true},
       }) {
    Bytes b = header(c.magic, c.length);
    auto n = c.read(b);
    EXPECT_EQ(n.has_value(), c.found) << c.magic << " " << c.length;
    // Attachment blobs keep their nonce elsewhere, so their offset is checked after the loop.
    if (n && c.read != attachment_blob_nonce) {
      EXPECT_EQ((*n)[0], 6);
    }
  }
  auto att = attachment_blob_nonce(header("ZUA5", 136));
  ASSERT_TRUE(att);
  // First byte 112 and last byte 135 place the 24-byte nonce at the very end of the 136-byte
  // header, which is why 135 bytes were refused above.
  EXPECT_EQ((*att)[0], 112);
  EXPECT_EQ((*att)[23], 135);
}

TEST(SyncFiles, SingletonSyncIdsKnownAnswers) {
  // A fixed root of bytes 0 to 31 lets an independent HKDF reproduce the answers.
  Key32 root;
  for (size_t i = 0; i < 32; ++i) root.data()[i] = static_cast<uint8_t>(i);
  // Both tiers hold the same key bytes, so the two different prefs ids below can only come from
  // the kind of tier.
  KeyTier owner{KeyTier::Kind::Owner, root.copy()};
  KeyTier group{KeyTier::Kind::Group, root.copy()};
  auto hex = [](const SyncId& id) { return hex_lower(id); };
  EXPECT_EQ(hex(shared_singleton_sync_id(owner, SubkeyLabel::PrefsSyncId)), "0d2818999739d462a6369f8c46bbf5db");
  EXPECT_EQ(hex(shared_singleton_sync_id(group, SubkeyLabel::PrefsSyncId)), "70411a80e5d305687bd8d5f752394515");
  EXPECT_EQ(hex(*member_names_sync_id(group)), "f6d631c6e6b48251ffe57ac71ad62ba1");
  // This id is derived from the root bytes directly, with no tier involved.
  EXPECT_EQ(hex(owner_singleton_sync_id(root.span(), SubkeyLabel::ChatsCatalogSyncId)),
            "b582e132196abf54179156a7bcbada06");
  // An owner tier has no member names or device bindings, so the result is empty and must be
  // tested before it is dereferenced.
  EXPECT_FALSE(member_names_sync_id(owner));
  EXPECT_FALSE(device_bindings_sync_id(owner));
  EXPECT_TRUE(device_bindings_sync_id(group));
  // Only a group tier rotates, so only it has retired keys to carry.
  EXPECT_EQ(hex(*retired_keys_sync_id(group)), "d769ff70a32033e4b07cb02c5baeff27");
  EXPECT_FALSE(retired_keys_sync_id(owner));
  // A label that names no shared singleton is a caller's mistake and throws, instead of producing
  // a plausible id.
  EXPECT_THROW(shared_singleton_sync_id(group, SubkeyLabel::VaultHeadMac), std::logic_error);

  // Five slots get distinct first bytes. The ids come back ordered by those bytes, not by
  // assignment: 0 from attachments_catalog, set last, comes first and 9 comes last.
  SingletonSyncIdSlots slots;
  slots.prefs[0] = 1;
  slots.themes[0] = 2;
  slots.dictionary[0] = 3;
  slots.personality = SyncId{9};
  slots.attachments_catalog = SyncId{0};
  auto ids = singleton_sync_ids(slots);
  ASSERT_EQ(ids.size(), 5u);
  EXPECT_EQ(ids[0][0], 0);
  EXPECT_EQ(ids[1][0], 1);
  EXPECT_EQ(ids[4][0], 9);
}

TEST(SyncFiles, NoteFileNamesAndLocations) {
  std::array<uint8_t, 16> id{};
  // Bytes a0 to af are all different, so a swapped byte or a misplaced dash would show in the file
  // name.
  for (size_t i = 0; i < 16; ++i) id[i] = static_cast<uint8_t>(0xA0 + i);
  EXPECT_EQ(note_file_name("/v/notes", id).filename().string(), "a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf.zuv");
  EXPECT_EQ(pending_tombstones_path("/v"), Path("/v/pending-tombstones"));
  EXPECT_EQ(attachment_blobs_dir("/v"), Path("/v/attachments"));
}

TEST(SyncFiles, OnlyTableFilesMayBePushed) {
  // Top-level files match by exact name, while the directories admit a file directly inside them;
  // an attachment is named by 64 hex digits.
  for (const auto& rel : std::vector<std::string>{"vault.prefs", "vault.themes", "vault.device-bindings", "vault.agent-memory", "vault.retired-keys", "chats/abc",
                   "memories/x", "attachments/" + std::string(64, 'a'), std::string("notes/n.zuv")})
    EXPECT_TRUE(file_may_be_pushed(rel)) << rel;
  // Whatever the table does not list is refused, even a plain "x". The near misses matter too: a
  // note needs the .zuv ending and no subdirectory, and under chats neither an empty name nor a
  // dot file passes.
  for (const auto& rel : std::vector<std::string>{"vault.quickunlock", "vault.quickunlock.attempts", "sync-token", "sync-state.json", "vault.meta",
                   "vault.head-state", "vault.content-epoch", "vault.meta-dirty", "quarantine/x.zuv", "notes/x.txt",
                   "notes/sub/x.zuv", "chats/", "chats/.tmp", "pending-tombstones", "vault.label", "x"})
    EXPECT_FALSE(file_may_be_pushed(rel)) << rel;
}

}  // namespace
}  // namespace zuvo::sync
