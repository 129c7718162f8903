// A note file named by a singleton store's id, left by a past cycle that
// filed the store's blob as a note, is removed before the note scan; the
// vault's real notes stay and sync.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/plugins/notes/ids.h"
#include "core/plugins/notes/record.h"
#include "core/plugins/sync/state/sync_files.h"
#include "core/syncplanes/plane_cycle.h"

namespace zuvo::sync {
namespace {

namespace fs = std::filesystem;

// An ofstream does not create directories, so the parents are made first. The stream is a
// temporary that closes at the end of the statement, so the bytes are written out before the next
// step looks at the file.
void put(const fs::path& p, ByteView b) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

TEST(StraySingletonNotes, ANoteNamedByAStoreIdGoesBeforeTheScan) {
  plane_test::ServedAccount acc;
  ASSERT_TRUE(acc.open("stray-singleton"));
  const fs::path root = acc.dir / "a";
  put(root / "vault.meta", acc.written.meta);
  notes::NoteKeys keys;
  // The keys are copied out, so acc still holds its own when it is passed to run_cycle below.
  keys.items_key = acc.written.items_key.copy();
  keys.items_key_id = acc.written.items_key_id.bytes;
  KeyTier tier{KeyTier::Kind::Owner, acc.written.root_key.copy()};

  const notes::NoteId real = notes::new_note_id();
  const std::string text = "# Real\n";
  auto sealed = notes::encode_new_note(keys.items_key.span(), keys.items_key_id, real,
                                       ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  ASSERT_TRUE(sealed);
  put(notes::note_path(root / "notes", real), *sealed);
  // Both ids are derived from the same root key that the cycle gets, one through the tier and one
  // from the raw key bytes.
  const SyncId prefs = shared_singleton_sync_id(tier, SubkeyLabel::PrefsSyncId);
  const SyncId chats = owner_singleton_sync_id(tier.key.span(), SubkeyLabel::ChatsCatalogSyncId);
  // The stray files hold the very bytes of the real note, so only their names set them apart from
  // it.
  for (const auto& id : {prefs, chats}) put(notes::note_path(root / "notes", id), *sealed);

  SyncState state;
  auto out = plane_test::run_cycle(acc, root, keys, tier, state, {}, &tier.key);
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(fs::exists(notes::note_path(root / "notes", prefs)));
  EXPECT_FALSE(fs::exists(notes::note_path(root / "notes", chats)));
  EXPECT_TRUE(fs::exists(notes::note_path(root / "notes", real)));
  // The blobs are keyed by the lowercase hex of the id. Finding the real note here shows that the
  // scan ran, so the missing prefs id below is not just the result of an empty scan.
  EXPECT_TRUE(state.blobs.contains(hex_lower(ByteView(real.data(), real.size()))));
  EXPECT_FALSE(state.blobs.contains(hex_lower(ByteView(prefs.data(), prefs.size()))));
}

}  // namespace
}  // namespace zuvo::sync
