// A model server saved in the settings serves at once: the next message in
// the window is answered by it, with no restart between.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/providers/scripted_peer.h"
#include "desktop/headless_driver.h"
#include "desktop/ui/window_driver.h"

namespace {

using nlohmann::json;
namespace ht = zuvo::headless_test;
namespace wt = zuvo::window_test;

// Switches AI on through the host but saves no endpoint there; the address goes to the script as
// SERVER, so the window itself has to save it. Setup, saving and the message share a single
// run_window call, so an answer from the peer shows that the new address was picked up without a
// restart.
TEST(EndpointWindow, AModelServerSavedInTheSettingsAnswersTheNextMessageWithoutARestart) {
  std::string why;
  if (!wt::window_available(&why)) GTEST_SKIP() << why;
  auto v = wt::page_vault_with_note("window-endpoint", "# Bay\n");
  const auto unlock = ht::call("vault-unlock|unlock", {{"vaultId", v.vault_id}, {"password", "page password"}});
  ht::run_calls(v.root, {unlock, ht::call("prefs|set_ai_enabled", {{"enabled", true}})});
  zuvo::providers_test::ScriptedPeer peer(json::array({{{"body", json{{"response", "Here, at once."}}.dump()}}}));
  const std::string server = "http://127.0.0.1:" + std::to_string(peer.port());
  auto r = wt::run_window(v.root, "endpoint_at_once.js", v.params + " const SERVER = " + json(server).dump() + ";",
                          wt::shots_dir("window-endpoint"));
  ASSERT_TRUE(r.steps_error.empty()) << r.steps_error << "\n" << wt::read_text(v.root / "window.err.log");
  const json& s = r.probe["steps"];
  EXPECT_EQ(s["answer"], "Here, at once.") << s.dump();
  // A lower bound is enough, since the answer's text already ties it to this peer.
  EXPECT_GE(peer.request_count(), 1u);
  wt::remove_root(v.root);
}

}  // namespace
