// Flushes, patches and peer merges of one open note racing each other: the
// note file ends holding the document's text, and a close keeps every merge
// it did not refuse.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/plugins/live/crdt_doc.h"
#include "core/plugins/live/session/commands.h"
#include "core/plugins/sync/planes/live_apply.h"
#include "tests/core/notes/notes_fixture.h"

namespace zuvo::live {
namespace {

using notes::test::NotesVault;

// Runs patches, peer merges, flushes and closes on one open note from several threads, then reads
// the note file back to see what survived. OpenNote bundles the vault, the registry and the open
// session, and also plays the peer by editing a copy of the document loaded from disk. Peer
// changes are prepared before the threads start, and results are compared only after the threads
// are joined.
struct OpenNote {
  NotesVault v{true, "live-race"};
  std::shared_ptr<LiveRegistry> registry = std::make_shared<LiveRegistry>();
  std::optional<LiveContext> ctx;
  std::string id;
  notes::NoteKeys keys() {
    auto av = v.state.slots.active_vault();
    return notes::NoteKeys{av->items_key.copy(), av->meta_vault_id.bytes};
  }
  crdt::Document file_doc() {
    const auto note = *notes::strict_parse_note_id(id);
    auto k = keys();
    auto plain = notes::decode_crdt_note_blob(v.file(id), note, k.items_key.span(), k.items_key_id);
    EXPECT_TRUE(plain);
    return std::move(*crdt::Document::load(plain->view()));
  }
  OpenNote() {
    v.ctx.hooks = std::make_shared<NoopHooks>();  // flushes run on several threads
    id = v.call("note_create", {{"plaintext", "# Race\n\nstart\n"}})->get<std::string>();
    ctx.emplace(LiveContext{v.ctx, registry, nullptr});
    EXPECT_TRUE(notes::test::run(live_session_open(*ctx, id)));
  }
  // A peer's changes after the note as it is on disk now, one chunk each.
  std::vector<Bytes> peer_changes(int n) {
    crdt::Document peer = file_doc();
    // The peer needs an actor of its own, so that its changes do not collide with the session's.
    peer.set_actor(crdt::ActorId{0x77});
    std::vector<Bytes> out;
    for (int i = 0; i < n; ++i) {
      auto text = *read_crdt_text(peer);
      EXPECT_TRUE(replace_crdt_text(peer, text + "peer " + std::to_string(i) + "\n", 100 + i));
      // Each chunk holds one edit and builds on the one before, so they are applied in this order.
      out.push_back(*peer.last_local_change());
    }
    return out;
  }
};

TEST(LiveFlushRace, PatchesMergesAndFlushesEndWithTheFileHoldingTheDocument) {
  OpenNote n;
  const auto changes = n.peer_changes(200);
  std::atomic<bool> stop{false};
  std::thread merges([&] {
    // The outcome is dropped here, because the check for the last peer line at the end shows
    // whether the merges arrived.
    for (const auto& c : changes) (void)sync::apply_remote_to_live_session(*n.registry, n.id, c);
  });
  std::thread flushes([&] {
    while (!stop) (void)notes::test::run(flush_live_session(*n.ctx, n.id));
  });
  for (int i = 0; i < 1000; ++i) {
    // The text read here is passed on beside the edited one, so a peer merge that lands between
    // the read and the patch is kept and not overwritten.
    auto text = n.registry->session_text(n.id).value();
    auto patched = patch_live_frontmatter(*n.registry, n.id, text + "mine " + std::to_string(i) + "\n", std::nullopt,
                                          text, 1000 + i);
    ASSERT_TRUE(patched) << i;
    if (i % 50 == 0) {
      ASSERT_TRUE(notes::test::run(flush_live_session(*n.ctx, n.id)));
    }
  }
  merges.join();
  stop = true;
  flushes.join();
  // The background flushes may have stopped before the last change, so one more flush with no
  // other thread running brings the file level with the document.
  ASSERT_TRUE(notes::test::run(flush_live_session(*n.ctx, n.id)));
  const auto text = n.registry->session_text(n.id);
  EXPECT_EQ(read_crdt_text(n.file_doc()), text);
  EXPECT_NE(text->find("mine 999\n"), std::string::npos);
  EXPECT_NE(text->find("peer 199\n"), std::string::npos);
}

TEST(LiveFlushRace, AMergeDuringACloseIsOnDiskOrRefused) {
  for (int round = 0; round < 5; ++round) {
    OpenNote n;
    const auto changes = n.peer_changes(300);
    // Each merge writes only its own element, and the vector is read after the join, so no lock is
    // needed.
    std::vector<sync::LiveApply> outcomes(changes.size(), sync::LiveApply::NoSession);
    std::thread merges([&] {
      for (size_t i = 0; i < changes.size(); ++i)
        outcomes[i] = sync::apply_remote_to_live_session(*n.registry, n.id, changes[i]);
    });
    // The close starts 0, 200, 400, 600 or 800 microseconds after the thread is started, to hit
    // different points in the run of merges.
    std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
    ASSERT_TRUE(notes::test::run(live_session_close(*n.ctx, n.id)));
    merges.join();
    const std::string on_disk = read_crdt_text(n.file_doc()).value();
    for (size_t i = 0; i < changes.size(); ++i)
      if (outcomes[i] == sync::LiveApply::Applied) {
        // The line feed ends the search text, so "peer 1" is not found inside "peer 10".
        EXPECT_NE(on_disk.find("peer " + std::to_string(i) + "\n"), std::string::npos) << "merge " << i << " lost";
      }
  }
}

}  // namespace
}  // namespace zuvo::live
