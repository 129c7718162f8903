// A field set through a view to a value with a line break, through
// zuvo_headless: the note keeps its frontmatter whole, and a second set that
// names that value as the one it saw goes through.
#include <string>

#include "tests/desktop/mcp/mcp_vault.h"

namespace zuvo::mcp_test {
namespace {

class NoteFieldNewlineHost : public McpVault {};

TEST_F(NoteFieldNewlineHost, AValueWithALineBreakIsReadBackAsWritten) {
  Prefs prefs = prefs::default_prefs();
  prefs.saved_views.views = {status_board()};
  prefs.view_approvals["board"] = 3;
  store_prefs(prefs);
  headless_test::HeadlessProcess host(root_);
  ASSERT_TRUE(host.send(unlock_line()).contains("ok"));
  const json made = host.call("notes|note_create", {{"plaintext", "---\ntitle: Plan\nstatus: open\n---\n# Plan\nbody\n"}});
  ASSERT_TRUE(made.contains("ok")) << made.dump();
  const std::string id = made["ok"];
  auto set = [&](const json& expected, const std::string& value) {
    return host.call("notes|note_set_field",
                     {{"noteId", id}, {"viewId", "board"}, {"field", "status"}, {"expectedValue", expected},
                      {"newValue", value}});
  };

  for (const std::string value : {"waiting\nfor review", "dos\r\nline"}) {
    SCOPED_TRACE(value);
    const json first = set("open", value);
    ASSERT_TRUE(first.contains("ok")) << first.dump();
    const std::string text = host.call("notes|note_read", {{"noteId", id}})["ok"];
    EXPECT_EQ(text.rfind("---\ntitle: Plan\nstatus: \"", 0), 0u) << text;
    EXPECT_NE(text.find("\"\n---\n# Plan\nbody\n"), std::string::npos) << "one line, the block closed: " << text;
    EXPECT_EQ(set(value, "open"), (json{{"ok", "---\ntitle: Plan\nstatus: open\n---\n# Plan\nbody\n"}}));
  }
  EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace zuvo::mcp_test
