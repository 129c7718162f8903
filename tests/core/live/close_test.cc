// Closing a live session writes its document first: a write that fails
// keeps the session open with its text, and a later close succeeds.
#include <gtest/gtest.h>

#include "core/plugins/live/crdt_doc.h"
#include "core/plugins/live/session/commands.h"
#include "tests/core/notes/notes_fixture.h"

namespace zuvo::live {
namespace {

using notes::test::NotesVault;

// Makes the write of a closing session fail once, then lets it through, and compares the note file
// and the session's text after each attempt. The first close must leave both as they were; the
// second must write the text and remove the session.
TEST(LiveClose, AFailedWriteKeepsTheSessionAndALaterCloseWritesIt) {
  NotesVault v{true, "live-close"};
  auto registry = std::make_shared<LiveRegistry>();
  const std::string id = v.call("note_create", {{"plaintext", "# Close\n\nfirst\n"}})->get<std::string>();
  LiveContext ctx{v.ctx, registry, nullptr};
  ASSERT_TRUE(notes::test::run(live_session_open(ctx, id)));
  const Bytes before = v.file(id);
  // The patch changes only the open document, which puts it ahead of the bytes saved above.
  ASSERT_TRUE(patch_live_frontmatter(*registry, id, "# Close\n\nsecond\n", std::nullopt, std::nullopt, 10));

  // From here each write the fixture is asked for fails with this kind, until the hook is cleared
  // below.
  v.io.fail_write = [](const Path&) { return std::optional(IoFailureKind::NoSpace); };
  auto closed = notes::test::run(live_session_close(ctx, id));
  ASSERT_FALSE(closed);
  EXPECT_EQ(to_json(closed.error()).dump(), R"({"kind":"Io","detail":{"io_error_kind":"NoSpace"}})");
  EXPECT_EQ(registry->session_text(id), "# Close\n\nsecond\n");
  EXPECT_EQ(v.file(id), before);

  v.io.fail_write = nullptr;
  ASSERT_TRUE(notes::test::run(live_session_close(ctx, id)));
  EXPECT_FALSE(registry->is_note_live(id));
  const auto note = *notes::strict_parse_note_id(id);
  auto av = v.state.slots.active_vault();
  auto plain = notes::decode_crdt_note_blob(v.file(id), note, av->items_key.span(), av->meta_vault_id.bytes);
  ASSERT_TRUE(plain);
  EXPECT_EQ(read_crdt_text(*crdt::Document::load(plain->view())), "# Close\n\nsecond\n");
  // With the session gone, a further close reports NotOpen and no write error.
  auto again = notes::test::run(live_session_close(ctx, id));
  ASSERT_FALSE(again);
  EXPECT_EQ(to_json(again.error()).dump(), R"({"kind":"NotOpen"})");
}

}  // namespace
}  // namespace zuvo::live
