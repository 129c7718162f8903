// An agent run whose model is the remote provider (the test build maps the
// provider's host to a scripted TLS peer): the characters that left the
// device are counted, and neither the note nor the prompt nor the reply
// reaches the log, even at debug level.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/providers/scripted_peer.h"
#include "core/providers/test_ca.h"
#include "core/unlock/vault_writer.h"
#include "core/vault_registry.h"
#include "tests/desktop/headless_driver.h"

namespace fs = std::filesystem;

namespace zuvo::unlock_test {
namespace {

using headless_test::call;
using json = nlohmann::ordered_json;

// The test runs the headless program twice on one root: first to create a note and learn its id,
// then to set up the provider and run the agent on that note. Between the runs the indexing script
// turns the note into an entry for the second one. The peer answers the model request over TLS
// with a finish action, and the outcome, the request the peer received and the log are then
// checked against each other.
TEST(AgentRemoteHost, CharactersSentOffTheDeviceAreCountedAndNothingIsLogged) {
  if (std::system("command -v node >/dev/null") != 0) GTEST_SKIP() << "node is not installed";
  const fs::path root = headless_test::make_root("agent-remote");
  const auto certs = providers_test::make_test_certificates(root);
  const std::string vault = vault_id_to_string(*new_uuid_v7());
  headless_test::add_vault(root, vault, write_vault(Gen::ZUV5, "correct horse", smallest_kdf(), 1));
  const std::string summary = "the tide answer";
  const std::string content = json{{"action", "finish"}, {"summary", summary}}.dump();
  // The action travels as a JSON string inside the provider's JSON answer, so it is dumped twice,
  // once for each level.
  const std::string reply = json{{"choices", {{{"message", {{"content", content}}}}}}}.dump();
  // The peer serves with the certificate and key, while the program is told through the
  // environment to trust the authority that goes with them.
  providers_test::ScriptedPeer peer(nlohmann::json::array({{{"body", reply}}}), "127.0.0.1",
                                    {certs.cert.string(), certs.key.string()});
  const std::string to = "127.0.0.1:" + std::to_string(peer.port());
  // Both runs get this environment, so debug logging also covers the creation of the note, whose
  // text must stay out of the log too.
  const std::string env = "ZUVO_LOG=debug ZUVO_TEST_TRUST_ANCHOR=" + certs.ca.string() +
                          " ZUVO_TEST_PROVIDER_PEERS=openrouter.ai=" + to;
  const json unlock = call("vault-unlock|unlock", {{"vaultId", vault}, {"password", "correct horse"}});
  const std::string text = "# Remote\nsecret tide\n";
  // The id exists only once the note is made, and both the index entry and the grant need it, so
  // this cannot be part of the second run.
  auto made = headless_test::answers_of(headless_test::run_lines(
      root, {unlock.dump(), call("notes|note_create", {{"plaintext", text}}).dump()}, env));
  ASSERT_EQ(made.size(), 2u);
  const std::string id = made[1]["ok"];
  {
    std::ofstream(root / "notes.json") << nlohmann::json{{id, text}}.dump();
    const std::string cmd = "node " + std::string(ZUVO_SOURCE_DIR) + "/tests/desktop/mcp/index_entries.mjs " +
                            (root / "notes.json").string() + " > " + (root / "entries.json").string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  const auto entries = nlohmann::json::parse(std::ifstream(root / "entries.json"));
  // Order counts: the vault is unlocked again for the new run, then AI, provider, key, consent and
  // model are set and the note is indexed, all before the agent starts. There is just one entry to
  // apply, as the vault holds one note.
  std::vector<std::string> lines = {
      unlock.dump(),
      call("prefs|set_ai_enabled", {{"enabled", true}}).dump(),
      call("prefs|set_ai_provider", {{"provider", "openrouter"}}).dump(),
      call("prefs|set_ai_provider_key", {{"key", "sk-agent"}}).dump(),
      call("prefs|set_ai_provider_consent", {{"grantedFor", "openrouter"}}).dump(),
      call("prefs|set_ai_provider_model", {{"model", "m1"}}).dump(),
      call("vault-indices|vault_indices_apply", json::parse(entries[0].dump())).dump(),
      call("agent|agent_start", {{"task", "what does the tide note say"}, {"grant", {{"kind", "notes"}, {"value", {id}}}},
                                 {"language", nullptr}, {"history", json::array()}, {"settings", json::array()},
                                 {"attachments", json::array()}, {"onOpen", 1}, {"onProgress", 2}})
          .dump()};
  auto answers = headless_test::answers_of(headless_test::run_lines(root, lines, env));
  // One answer is expected for each line, which makes the last one the outcome of agent_start.
  ASSERT_EQ(answers.size(), lines.size());
  const json& outcome = answers.back();
  ASSERT_TRUE(outcome.contains("ok")) << outcome.dump() << headless_test::read_log(root);
  // One request: the only Data part is the opening's note text.
  EXPECT_EQ(outcome["ok"]["charsOffDevice"], 21);
  EXPECT_EQ(outcome["ok"]["proposal"]["summary"], summary);
  // This shows that the note's text really went out, so its absence from the log below means
  // something.
  EXPECT_NE(providers_test::ScriptedPeer::body_of(peer.request(0)).find("secret tide"), std::string::npos);
  const std::string log = headless_test::read_log(root);
  // A line known to be logged must be there first; an empty or missing log would pass the checks
  // that follow.
  EXPECT_NE(log.find("run_stopped"), std::string::npos);
  // One string each for the note, the model's reply and the prompt.
  for (const std::string& secret : {std::string("secret tide"), summary, std::string("what does the tide note say")})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  headless_test::remove_root(root);
}

}  // namespace
}  // namespace zuvo::unlock_test
