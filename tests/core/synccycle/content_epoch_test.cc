// A shared vault whose re-key stopped after vault.meta: while the local
// files are still under the retired epoch, the cycle body stands down and
// sends nothing; once they catch up, the same note goes out.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/plugins/notes/ids.h"
#include "core/plugins/notes/record.h"
#include "core/plugins/sync/state/markers.h"
#include "core/syncplanes/plane_cycle.h"
#include "core/task.h"

namespace zuvo::sync {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& p, ByteView b) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

TEST(ContentEpochLagging, TheBodyStandsDownUntilTheLocalFilesReachTheKeyEpoch) {
  plane_test::ServedAccount acc;
  ASSERT_TRUE(acc.open("content-epoch"));
  // Written shared: its vault.meta carries the group-key epoch 3.
  auto shared = unlock_test::write_vault(unlock_test::Gen::ZUV6, "pw", unlock_test::smallest_kdf(), 4, acc.id);
  const fs::path root = acc.dir / "a";
  put(root / "vault.meta", shared.meta);
  notes::NoteKeys keys;
  keys.items_key = shared.items_key.copy();
  keys.items_key_id = shared.items_key_id.bytes;
  const notes::NoteId id = notes::new_note_id();
  const std::string text = "# Waiting\n";
  auto sealed = notes::encode_new_note(keys.items_key.span(), keys.items_key_id, id,
                                       ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  ASSERT_TRUE(sealed);
  put(notes::note_path(root / "notes", id), *sealed);
  KeyTier tier{KeyTier::Kind::Owner, shared.root_key.copy()};
  const std::string hex = hex_lower(ByteView(id.data(), id.size()));
  auto served = [&] { return acc.server->control(HttpMethod::Get, "/account/" + acc.account_hex)["blobs"]; };

  ASSERT_TRUE(block_on(write_content_epoch(local_vault_io(), root, 2)));
  SyncState state;
  const uint64_t before = acc.server->control(HttpMethod::Get, "/log")["last_seq"];
  auto lagging = plane_test::run_cycle(acc, root, keys, tier, state, {});
  ASSERT_TRUE(lagging.has_value());
  EXPECT_EQ(lagging->confirmed_blobs, 0u);
  EXPECT_FALSE(lagging->head_landed);
  EXPECT_TRUE(state.blobs.empty());
  const nlohmann::json log = acc.server->control(HttpMethod::Get, "/log?since=" + std::to_string(before));
  for (const auto& r : log["requests"])
    EXPECT_FALSE(r.value("path", "").starts_with("/sync/")) << r.dump();
  EXPECT_FALSE(served().contains(hex));

  // The re-key finished: the files are at the key epoch, and the note goes out.
  ASSERT_TRUE(block_on(write_content_epoch(local_vault_io(), root, 3)));
  auto caught_up = plane_test::run_cycle(acc, root, keys, tier, state, {});
  ASSERT_TRUE(caught_up.has_value());
  EXPECT_TRUE(caught_up->head_landed);
  EXPECT_TRUE(served().contains(hex));
}

}  // namespace
}  // namespace zuvo::sync
