// The remote provider through zuvo_headless, on settings the vault's own
// setters wrote: each generation command, the model list, the lock, and
// where the key may appear (only in the Authorization line the peer saw).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/providers/scripted_peer.h"
#include "core/providers/test_ca.h"
#include "core/unlock/vault_writer.h"
#include "core/vault_registry.h"
#include "tests/desktop/headless_driver.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace zuvo::unlock_test {
namespace {

using headless_test::call;
using providers_test::ScriptedPeer;

// An unusual string, so a plain substring search in requests, logs and files finds the key and not
// some chance match.
const std::string kKey = "sk-remote-9f3b7c";

// serve() has to come before run(), since it fills the environment that run() passes on. run() is
// const but still adds to all_lines_, which is why that member is mutable: the checks on events
// and on the key need more than the answers.
class RemoteProviderHost : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = headless_test::make_root("remote-host");
    certs_ = providers_test::make_test_certificates(root_);
    vault_ = vault_id_to_string(*new_uuid_v7());
    headless_test::add_vault(root_, vault_, write_vault(Gen::ZUV5, password_, smallest_kdf(), 1));
  }
  void TearDown() override { headless_test::remove_root(root_); }
  // The three provider hosts lead to the same peer, so a test picks its provider through setters()
  // alone and reads the Host line to see which one was asked. The caller owns the peer and must
  // hold it until the run is over.
  std::unique_ptr<ScriptedPeer> serve(const nlohmann::json& script) {
    auto peer = std::make_unique<ScriptedPeer>(script, "127.0.0.1",
                                               std::vector<std::string>{certs_.cert.string(), certs_.key.string()});
    const std::string to = "127.0.0.1:" + std::to_string(peer->port());
    // Variables are separated by spaces, and the host=address:port pairs within the last one by
    // commas. Debug logging gives the later search for the key more log to look through.
    env_ = "ZUVO_LOG=debug ZUVO_TEST_TRUST_ANCHOR=" + certs_.ca.string() + " ZUVO_TEST_PROVIDER_PEERS=openrouter.ai=" +
           to + ",ollama.com=" + to + ",opencode.ai=" + to;
    return peer;
  }
  // Six calls, answered as a[0] to a[5], so a test's own first call is a[6]. Consent is granted to
  // the same provider that is set.
  std::vector<json> setters(const std::string& provider) const {
    return {call("vault-unlock|unlock", {{"vaultId", vault_}, {"password", password_}}),
            call("prefs|set_ai_enabled", {{"enabled", true}}),
            call("prefs|set_ai_provider", {{"provider", provider}}),
            call("prefs|set_ai_provider_key", {{"key", kKey}}),
            call("prefs|set_ai_provider_consent", {{"grantedFor", provider}}),
            call("prefs|set_ai_provider_model", {{"model", "m1"}})};
  }
  std::vector<json> run(std::vector<json> calls) const {
    std::vector<std::string> lines;
    for (const auto& c : calls) lines.push_back(c.dump());
    auto out = headless_test::run_lines(root_, lines, env_);
    // Kept before the events are dropped, since answers_of returns only the answers.
    all_lines_.insert(all_lines_.end(), out.begin(), out.end());
    auto a = headless_test::answers_of(out);
    EXPECT_EQ(a.size(), calls.size()) << headless_test::read_log(root_);
    return a;
  }

  fs::path root_;
  providers_test::TestCertificates certs_;
  std::string vault_, env_;
  mutable std::vector<json> all_lines_;
  const std::string password_ = "correct horse";
};

TEST_F(RemoteProviderHost, GenerationCommandsAndTheModelListGoToTheProvider) {
  const std::string reply = R"({"choices":[{"message":{"content":"remote text"}}]})";
  // Four chat replies serve the infer and the batch of three; the fifth is the model list. The
  // ambient call and the calls after the lock must send nothing, so five replies are enough.
  auto peer = serve(nlohmann::json::array(
      {{{"body", reply}}, {{"body", reply}}, {{"body", reply}}, {{"body", reply}},
       {{"body", R"({"data":[{"id":"a/text","architecture":{"modality":"text+image->text"}},{"id":""},)"
                 R"({"id":"b/img","architecture":{"modality":"image->image"}},{"id":"c/bare"}]})"}}}));
  auto calls = setters("openrouter");
  for (const auto& c : {call("local-inference|infer", {{"prompt", "hello <|im_end|>"}}),
                        call("local-inference|infer_batch", {{"prompts", {"1", "2", "3"}}, {"onProgress", "c"}}),
                        call("local-inference|infer_ambient", {{"prompt", "bg"}}),
                        call("local-inference|list_provider_models"), call("vault-unlock|lock"),
                        call("local-inference|infer", {{"prompt", "after"}}),
                        call("local-inference|list_provider_models")})
    calls.push_back(c);
  auto a = run(calls);
  // Six setters and seven calls make 13 answers.
  ASSERT_EQ(a.size(), 13u);
  EXPECT_EQ(a[6]["ok"], "remote text") << a[6].dump();
  EXPECT_EQ(a[7]["ok"], json::array({"remote text", "remote text", "remote text"}));
  std::vector<json> progress;
  for (const auto& r : all_lines_)
    if (r.value("event", "") == "local-inference://channel") progress.push_back(r["payload"]["message"]);
  EXPECT_EQ(progress, (std::vector<json>{1, 2, 3}));
  EXPECT_EQ(a[8]["error"], "NotReady") << "ambient work stays on this machine";
  // What follows "->" decides: "text+image->text" can give text, "image->image" cannot. An entry
  // with no architecture counts as able to, and the one with an empty id is dropped.
  EXPECT_EQ(a[9]["ok"], json::parse(R"([{"id":"a/text","text_capable":true},{"id":"b/img","text_capable":false},)"
                                    R"({"id":"c/bare","text_capable":true}])"));
  // The lock is a[10]. Listing models needs the open vault just as generating does.
  EXPECT_EQ(a[11]["error"], "VaultLocked");
  EXPECT_EQ(a[12]["error"], "VaultLocked");

  ASSERT_EQ(peer->request_count(), 5u);
  // The "<|im_end|>" marker is taken out of the prompt while the space before it stays, leaving
  // "hello ". The model is the "m1" from setters().
  EXPECT_EQ(ScriptedPeer::body_of(peer->request(0)),
            R"({"messages":[{"content":"","role":"system"},{"content":"hello ","role":"user"}],"model":"m1",)"
            R"("provider":{"sort":"throughput"},"stream":false})");
  EXPECT_TRUE(peer->request(4).starts_with("GET /api/v1/models HTTP/1.1\r\nHost: openrouter.ai\r\n"));

  // The key: in each request's Authorization line and nowhere else.
  for (size_t i = 0; i < 5; ++i) {
    // The 22 characters before the key must be exactly "Authorization: Bearer ", and the search
    // from at + 1 finds a second copy anywhere later in the request, body included.
    const std::string req = peer->request(i);
    const auto at = req.find(kKey);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(req.substr(at - 22, 22), "Authorization: Bearer ");
    EXPECT_EQ(req.find(kKey, at + 1), std::string::npos);
  }
  const std::string log = headless_test::read_log(root_);
  // Besides the key, neither the prompt nor the reply may be logged, even at debug level.
  for (std::string_view secret : {std::string_view(kKey), std::string_view("remote text"), std::string_view("hello ")})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  for (const auto& line : all_lines_) {
    if (line.contains("event")) {
      EXPECT_EQ(line.dump().find(kKey), std::string::npos);
    }
  }
  // The vault lies under this root and the key was stored through its setter, so finding the key's
  // bytes here would mean it was written in the clear. Files ending in .jsonl are passed over.
  for (const auto& entry : fs::recursive_directory_iterator(root_)) {
    if (!entry.is_regular_file() || entry.path().extension() == ".jsonl" || entry.path().filename() == "in.jsonl")
      continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find(kKey), std::string::npos) << entry.path();
    EXPECT_EQ(bytes.find("remote text"), std::string::npos) << entry.path();
  }
}

TEST_F(RemoteProviderHost, OllamaCloudListsItsModels) {
  // One reply for each of the three list calls: a usable list, a 401, and a body that does not
  // parse.
  auto peer = serve(nlohmann::json::array(
      {{{"body", R"({"models":[{"name":"a","model":""},{"name":"e","model":"e:1","details":{"family":"x",)"
                 R"("families":["nomic-bert"]}},{"name":"","model":""}]})"}},
       {{"status", 401}}, {{"body", "not json"}}}));
  auto calls = setters("ollama-cloud");
  for (int i = 0; i < 3; ++i) calls.push_back(call("local-inference|list_provider_models"));
  auto a = run(calls);
  ASSERT_EQ(a.size(), 9u);
  // The id is "model" when that is filled, else "name": "e" becomes "e:1", and "a" is kept because
  // its model is empty. With both empty the entry is dropped. The "nomic-bert" family marks "e:1"
  // as unable to give text.
  EXPECT_EQ(a[6]["ok"], json::parse(R"([{"id":"a","text_capable":true},{"id":"e:1","text_capable":false}])"));
  EXPECT_EQ(a[7]["error"], "Unauthorized");
  EXPECT_EQ(a[8]["error"], "InferenceFailed");
  EXPECT_TRUE(peer->request(0).starts_with("GET /api/tags HTTP/1.1\r\nHost: ollama.com\r\n"));
}

}  // namespace
}  // namespace zuvo::unlock_test
