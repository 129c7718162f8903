// Approving a proposed new note writes that note, also after an earlier
// apply created others of the same run (the run's list of new notes
// shrinks by the ones created).
#include "uiprefs/agent/agent_window.h"

#include <algorithm>

namespace {

using nlohmann::json;
namespace aw = zuvo::window_test::agent;

TEST(AgentNewNotesWindow, AfterTheFirstOfThreeNewNotesIsCreatedApprovingTheSecondCreatesTheSecond) {
  std::string why;
  if (!zuvo::window_test::window_available(&why)) GTEST_SKIP() << why;
  aw::AgentWindow w;
  std::vector<json> actions;
  for (const char* name : {"Alder", "Birch", "Cedar"})
    actions.push_back({{"action", "propose_note"}, {"title", name}, {"body", std::string("about ") + name + " trees"}});
  actions.push_back({{"action", "finish"}, {"summary", "Three notes."}});
  aw::run_agent_window(w, "window-agent-new-notes", "newnotes", actions, 3);
  if (HasFatalFailure()) return;
  const json& s = w.steps;
  EXPECT_EQ(s["labels"], json({"New note “Alder”", "New note “Birch”", "New note “Cedar”"}));
  EXPECT_NE(s["firstResult"].get<std::string>().find("1 created"), std::string::npos) << s["firstResult"];
  EXPECT_NE(s["secondResult"].get<std::string>().find("1 created"), std::string::npos) << s["secondResult"];
  const auto notes = w.stored_notes();
  auto holds = [&](const std::string& words) {
    return std::count_if(notes.begin(), notes.end(), [&](const std::string& t) { return t.find(words) != std::string::npos; });
  };
  EXPECT_EQ(holds("about Alder trees"), 1);
  EXPECT_EQ(holds("about Birch trees"), 1) << "the approved note was written";
  EXPECT_EQ(holds("about Cedar trees"), 0) << "a note nobody approved was written";
  EXPECT_EQ(notes.size(), 3u);
}

}  // namespace
