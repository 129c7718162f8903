// The local AI settings and prompt panel in the real window against a
// scripted model server on loopback: the stored server shown, one prompt,
// a batch of three with its progress, and Stop during a stalled batch; then
// a scripted provider over TLS lists its models, one becomes the provider
// model, and the panel's prompt goes to it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/inference/endpoint.h"
#include "core/providers/scripted_peer.h"
#include "core/providers/test_ca.h"
#include "core/vault_registry.h"
#include "desktop/headless_driver.h"
#include "desktop/ui/window_driver.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace ht = zuvo::headless_test;
namespace wt = zuvo::window_test;

// Two scripted servers take part: a plain loopback one for the local prompts and a TLS one in the
// provider's place. The page script does the steps in the window and reports what it saw as
// "steps", which is compared afterwards.
TEST(LocalAiSmoke, SettingsAndPromptPanelAgainstScriptedServers) {
  std::string why;
  // Without a usable window the test is skipped with the reason, not failed.
  if (!wt::window_available(&why)) GTEST_SKIP() << why;
  const fs::path root = ht::make_root("ui-local-ai");
  const std::string vault_id = zuvo::vault_id_to_string(*zuvo::new_uuid_v7());
  // The password has to equal the PASSWORD constant handed to the page script below.
  ht::add_vault(root, vault_id, zuvo::unlock_test::write_vault(zuvo::unlock_test::Gen::ZUV5, "page password"));
  // In request order: "hi there" for the single prompt, "1" to "3" for the first batch, then "4"
  // and a stall for the batch that is stopped.
  zuvo::providers_test::ScriptedPeer peer(json::array({{{"body", R"({"response":"hi there"})"}},
                                                       {{"body", R"({"response":"1"})"}},
                                                       {{"body", R"({"response":"2"})"}},
                                                       {{"body", R"({"response":"3"})"}},
                                                       {{"body", R"({"response":"4"})"}},
                                                       {{"stall", true}}}));
  const std::string url = "http://127.0.0.1:" + std::to_string(peer.port());
  // Written straight to the file before the window program starts, so the page shows a stored
  // server and not one just typed in.
  ASSERT_TRUE(zuvo::inference::write_ai_endpoint_config(root / "data" / "quvant.desktop" / "ai-endpoint.json", url, "m"));
  const auto certs = zuvo::providers_test::make_test_certificates(root);
  // The two adjacent literals join into one JSON body. The first reply is the model list, the
  // second the answer to the prompt.
  zuvo::providers_test::ScriptedPeer provider(
      json::array({{{"body", R"({"data":[{"id":"a/text","architecture":{"modality":"text->text"}},)"
                             R"({"id":"b/img","architecture":{"modality":"image->image"}}]})"}},
                   {{"body", R"({"choices":[{"message":{"content":"from the provider"}}]})"}}}),
      "127.0.0.1", {certs.cert.string(), certs.key.string()});
  // The window program inherits these.
  setenv("ZUVO_TEST_TRUST_ANCHOR", certs.ca.c_str(), 1);
  const std::string peers = "openrouter.ai=127.0.0.1:" + std::to_string(provider.port());
  setenv("ZUVO_TEST_PROVIDER_PEERS", peers.c_str(), 1);
  // Dumping the id as JSON gives a quoted, escaped literal that the script can take as it is.
  const std::string params = "const VAULT = " + json(vault_id).dump() + ", PASSWORD = 'page password';";
  auto run = wt::run_window(root, "local_ai.js", params, wt::shots_dir("local-ai"));
  EXPECT_EQ(run.exit_code, 0);
  // The steps are read by key from here on, so a run that reported none ends here and prints what
  // it did report.
  ASSERT_TRUE(run.probe.contains("steps")) << run.probe.dump();
  const auto& s = run.probe["steps"];
  EXPECT_EQ(s["url"], url);
  EXPECT_EQ(s["endpoint"], "Requests go to " + url + " and ask for m.");
  EXPECT_EQ(s["models"], "AI features are switched off for this vault.") << s.dump();
  EXPECT_EQ(s["single"], "hi there");
  EXPECT_EQ(s["batch"], "1\n\n2\n\n3");
  // The second batch got "4" for its first prompt and stalled on its second, hence 1 of 3; the
  // finished answer stays on show.
  EXPECT_EQ(s["stopped"], "Stopped after 1 of 3.");
  EXPECT_EQ(s["stoppedAnswer"], "4");
  // "b/img" has only image output, so it is listed with a mark instead of being left out.
  EXPECT_EQ(s["listed"], json::array({"a/text", "b/img (no text)"})) << s.dump();
  EXPECT_EQ(s["chosen"], "a/text");
  EXPECT_EQ(s["remote"], "from the provider");
  EXPECT_TRUE(provider.request(0).starts_with("GET /api/v1/models HTTP/1.1\r\n"));
  EXPECT_TRUE(provider.request(1).starts_with("POST /api/v1/chat/completions HTTP/1.1\r\n"));
  // The variables belong to the whole test process, so they are removed before another test in it
  // can start a program that would inherit them.
  unsetenv("ZUVO_TEST_TRUST_ANCHOR");
  unsetenv("ZUVO_TEST_PROVIDER_PEERS");
  wt::remove_root(root);
}

}  // namespace
