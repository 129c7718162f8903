// A chat held in the real window with the scripted loopback model: started,
// answered, a second answer stopped, renamed; after a restart reopened with
// its turns and deleted. The stored chats are read back through the host.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/providers/scripted_peer.h"
#include "desktop/headless_driver.h"
#include "desktop/ui/window_driver.h"

namespace {

using nlohmann::json;
namespace ht = zuvo::headless_test;
namespace wt = zuvo::window_test;

// Runs the real window twice on one vault folder, so whatever the second run shows must have come
// from storage. The scripted peer answers the first message and stalls on the second, which gives
// the script an answer to stop. RUN tells chats.js which half to play: the first starts, stops and
// renames the chat, the second reopens and deletes it. A last host call checks that the deletion
// reached the vault and not just the page.
TEST(ChatsWindow, AChatIsStartedAnsweredStoppedRenamedReopenedAfterARestartAndDeleted) {
  std::string why;
  if (!wt::window_available(&why)) GTEST_SKIP() << why;
  auto v = wt::page_vault_with_note("window-chats", "# Herons\n");
  const auto unlock = ht::call("vault-unlock|unlock", {{"vaultId", v.vault_id}, {"password", "page password"}});
  ht::run_calls(v.root, {unlock, ht::call("prefs|set_ai_enabled", {{"enabled", true}})});
  // The first request is answered; the second never is.
  zuvo::providers_test::ScriptedPeer peer(json::array({{{"body", json{{"response", "By the sluice gate."}}.dump()}},
                                                       {{"stall", true}}}));
  ht::run_calls(v.root, {ht::call("local-inference|set_ai_endpoint",
                                  {{"url", "http://127.0.0.1:" + std::to_string(peer.port())}, {"model", "m"}})});

  auto first = wt::run_window(v.root, "chats.js", v.params + " const RUN = 1;", wt::shots_dir("window-chats"));
  ASSERT_TRUE(first.steps_error.empty()) << first.steps_error << "\n" << wt::read_text(v.root / "window.err.log");
  // A reference into first, which is read again after the second run and so has to outlive it.
  const json& a = first.probe["steps"];
  EXPECT_EQ(a["empty"], "No chats yet");
  EXPECT_EQ(a["answered"], json({"user: Where do herons wait?", "assistant: By the sluice gate."}));
  EXPECT_EQ(a["progressAfter"], "");
  EXPECT_EQ(a["listed"], json({"Where do herons wait?"})) << "titled by its first message";
  EXPECT_NE(a["progress"].get<std::string>().find("The model is answering"), std::string::npos) << a["progress"];
  EXPECT_EQ(a["stopped"], "Stopped; your message is kept.");
  // Stopping keeps the question and adds no assistant turn, not even an empty one.
  EXPECT_EQ(a["afterStop"], json({"user: Where do herons wait?", "assistant: By the sluice gate.", "user: And when?"}));
  EXPECT_EQ(a["renamed"], "Heron questions");
  EXPECT_EQ(a["titleAnswered"], "Where do herons wait?") << "the open chat shows its title";
  // The model saw the thread so far.
  EXPECT_NE(peer.request(0).find("Where do herons wait?"), std::string::npos);

  auto second = wt::run_window(v.root, "chats.js", v.params + " const RUN = 2;", wt::shots_dir("window-chats-again"));
  ASSERT_TRUE(second.steps_error.empty()) << second.steps_error << "\n" << wt::read_text(v.root / "window.err.log");
  const json& b = second.probe["steps"];
  EXPECT_EQ(b["listed"], json({"Heron questions"}));
  // The reopened thread must equal the one left after the stop, with its unanswered question still
  // at the end.
  EXPECT_EQ(b["reopened"], a["afterStop"]);
  EXPECT_EQ(b["title"], "Heron questions");
  EXPECT_EQ(b["afterDelete"], "No chats yet");
  EXPECT_EQ(b["threadAfterDelete"], json::array());
  auto listed = ht::run_calls(v.root, {unlock, ht::call("chats|chats_list", {})});
  // One answer for the unlock and one for the list, which is therefore at index 1.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1]["ok"], ht::json::array()) << listed[1].dump();
  wt::remove_root(v.root);
}

}  // namespace
