// A live session writes its changes under this device's id: two devices of
// one person tell their edits apart. The flushed record is the whole
// document; the npm reference loads it with the same text, heads and actor
// (tests/oracles/crdt/live_record.mjs).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/plugins/live/crdt_doc.h"
#include "core/plugins/live/session/commands.h"
#include "protocol/hex.h"
#include "tests/core/notes/notes_fixture.h"

namespace zuvo::live {
namespace {

using notes::test::NotesVault;
using notes::test::run;

// Opens a note in a live session, edits it, closes it, and then decodes the note file to see whose
// id the last change carries. The device id comes from a file in the vault root that is written
// before the session opens. The heads are taken before the close, because the session is gone
// afterwards, and are compared with those of the document loaded from disk.
TEST(LiveActor, ChangesOfASessionCarryTheDeviceId) {
  NotesVault v(true, "live-actor");
  const std::string device = "00112233445566778899aabbccddeeff";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // session opens.
  std::ofstream(v.root / "sync-state.json") << R"({"device_id_hex":")" << device << R"("})";
  auto registry = std::make_shared<LiveRegistry>();
  LiveContext ctx{v.ctx, registry, nullptr};
  const std::string id = v.call("note_create", {{"plaintext", "# Actor\n\nbody\n"}})->get<std::string>();
  ASSERT_TRUE(run(live_session_open(ctx, id)));
  ASSERT_TRUE(run(live_session_patch_frontmatter_task(ctx, id, "# Actor\n\nbody\nedited live\n", std::nullopt,
                                                      std::nullopt)));
  const auto heads = registry->with_session(id, [](LiveSession* s) { return crdt_heads(s->doc); });
  ASSERT_TRUE(run(live_session_close(ctx, id)));

  // The note file is encrypted under the active vault's items key, so the vault must still be
  // unlocked here.
  auto av = v.state.slots.active_vault();
  auto plain = notes::decode_crdt_note_blob(v.file(id), *notes::strict_parse_note_id(id), av->items_key.span(),
                                            av->meta_vault_id.bytes);
  ASSERT_TRUE(plain);
  auto doc = crdt::Document::load(plain->view());
  ASSERT_TRUE(doc);
  EXPECT_EQ(read_crdt_text(*doc), "# Actor\n\nbody\nedited live\n");
  EXPECT_EQ(crdt_heads(*doc), heads);
  const auto changes = doc->changes();
  ASSERT_FALSE(changes.empty());
  // Only the last change is checked, since it is the one made by the live edit.
  EXPECT_EQ(hex_lower(changes.back().actor), device);
  // An unset or empty variable skips the export. The directory must already exist, as the streams
  // do not create it.
  if (const char* out = std::getenv("ZUVO_LIVE_RECORD_OUT"); out && *out) {
    std::ofstream(std::string(out) + "/doc.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(plain->view().data()), static_cast<std::streamsize>(plain->view().size()));
    nlohmann::ordered_json expect{{"text", *read_crdt_text(*doc)}, {"heads", heads}, {"actor", device}};
    std::ofstream(std::string(out) + "/expect.json") << expect.dump();
  }
}

}  // namespace
}  // namespace zuvo::live
