// The open note follows the agent: an apply and its undo show in the
// editor and the rendered view at once, and a key typed afterwards is saved
// over what the note holds, with no prompt offering a stale copy as the
// person's own.
#include "uiprefs/agent/agent_window.h"

namespace {

using nlohmann::json;
namespace aw = zuvo::window_test::agent;

TEST(AgentFollowWindow, TheOpenNoteShowsTheApplyAndTheUndoAndTheNextKeyIsSavedWithoutAPrompt) {
  std::string why;
  if (!zuvo::window_test::window_available(&why)) GTEST_SKIP() << why;
  aw::AgentWindow w;
  aw::run_agent_window(w, "window-agent-follow", "follow",
                       {{{"action", "propose_edit"}, {"note_id", ""}, {"anchor", "milk"}, {"replacement", "bread"}},
                        {{"action", "finish"}, {"summary", "Swapped it."}}},
                       1);
  if (HasFatalFailure()) return;
  const json& s = w.steps;
  EXPECT_EQ(s["labels"], json({"replace in “Shopping”"})) << "the note is named by its title";
  EXPECT_NE(s["nothingTicked"].get<std::string>().find("Tick"), std::string::npos) << s["nothingTicked"];
  EXPECT_EQ(s["editorApplied"], "# Shopping\nbuy bread\n");
  EXPECT_NE(s["previewApplied"].get<std::string>().find("buy bread"), std::string::npos);
  EXPECT_EQ(s["dirtyApplied"], "") << "the followed text is not an edit";
  EXPECT_NE(s["undoResult"].get<std::string>().find("1 note restored"), std::string::npos) << s["undoResult"];
  EXPECT_EQ(s["editorUndone"], "# Shopping\nbuy milk\n");
  EXPECT_NE(s["previewUndone"].get<std::string>().find("buy milk"), std::string::npos);
  EXPECT_TRUE(s["prompt"].is_null()) << "offered as mine: " << s["prompt"];
  EXPECT_EQ(s["saved"], "# Shopping\nbuy milk\n!");
  EXPECT_EQ(w.stored(w.note_id), "# Shopping\nbuy milk\n!");
}

}  // namespace
