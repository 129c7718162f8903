// The generation and endpoint commands through zuvo_headless: the vault
// check, the engine slots a start builds from "ai-endpoint.json", a batch's
// progress on its channel, and the endpoint setting's answers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/providers/scripted_peer.h"
#include "core/unlock/vault_writer.h"
#include "core/vault_registry.h"
#include "tests/desktop/headless_driver.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace zuvo::unlock_test {
namespace {

using headless_test::call;
using providers_test::ScriptedPeer;

// Each run() is a new start of the program on the same root. The endpoint file lasts from one run
// to the next, but the unlocked state does not, so a run that needs the vault begins with
// unlock().
class InferenceCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = headless_test::make_root("infer-cmds");
    vault_ = vault_id_to_string(*new_uuid_v7());
    headless_test::add_vault(root_, vault_, write_vault(Gen::ZUV5, password_, smallest_kdf(), 1));
  }
  void TearDown() override { headless_test::remove_root(root_); }
  json unlock() const { return call("vault-unlock|unlock", {{"vaultId", vault_}, {"password", password_}}); }
  // Returns the events as well as the answers, in the order the program wrote them; a test that
  // looks at batch progress needs this form.
  std::vector<json> run(const std::vector<json>& calls) const {
    std::vector<std::string> lines;
    for (const auto& c : calls) lines.push_back(c.dump());
    return headless_test::run_lines(root_, lines);
  }
  // Drops the events, leaving one answer per call, so a[i] belongs to calls[i]. The count is
  // checked with EXPECT because a gtest ASSERT can't be used in a function that returns a value.
  std::vector<json> answers(const std::vector<json>& calls) const {
    auto a = headless_test::answers_of(run(calls));
    EXPECT_EQ(a.size(), calls.size()) << headless_test::read_log(root_);
    return a;
  }
  fs::path endpoint_file() const { return root_ / "data" / "quvant.desktop" / "ai-endpoint.json"; }
  static json set_endpoint(const std::string& url, const std::string& model) {
    return call("local-inference|set_ai_endpoint", {{"url", url}, {"model", model}});
  }

  fs::path root_;
  std::string vault_;
  const std::string password_ = "correct horse";
};

TEST_F(InferenceCommands, LockedVaultAndTheInProcessStandIn) {
  // Calls 0 to 2 come before the unlock at 3, and the same kinds of call are then repeated with
  // the vault open.
  auto a = answers({call("local-inference|infer", {{"prompt", "p"}}),
                    call("local-inference|infer_batch", {{"prompts", json::array()}}),
                    call("local-inference|infer_ambient", {{"prompt", "p"}}), unlock(),
                    call("local-inference|infer", {{"prompt", "p"}, {"maxNewTokens", 5}}),
                    call("local-inference|infer_batch", {{"prompts", json::array()}}),
                    call("local-inference|infer_batch", {{"prompts", {"a"}}}),
                    call("local-inference|chat_stop"),
                    call("local-inference|infer", {{"prompt", 3}}),
                    call("local-inference|Infer", {{"prompt", "p"}})});
  ASSERT_EQ(a.size(), 10u);
  EXPECT_EQ(a[0]["error"], "VaultLocked");
  EXPECT_EQ(a[1]["error"], "VaultLocked");
  EXPECT_EQ(a[2]["error"], "NotReady") << "ambient work makes no vault check";
  EXPECT_EQ(a[4]["error"], "NotReady");
  // An empty batch has no prompt to run, so it succeeds even without a ready engine, while the
  // batch of one just below gets "NotReady". The vault check still comes first, as a[1] shows.
  EXPECT_EQ(a[5]["ok"], json::array());
  EXPECT_EQ(a[6]["error"], "NotReady");
  EXPECT_EQ(a[7], (json{{"ok", nullptr}}));
  // Only the start of the message is compared: it must name the argument at fault, here a number
  // where text is needed.
  EXPECT_TRUE(a[8]["error"].get<std::string>().starts_with("invalid args `prompt`")) << a[8].dump();
  EXPECT_FALSE(a[9].contains("ok")) << "names match exactly: " << a[9].dump();
}

TEST_F(InferenceCommands, ALoopbackServerNamedAtStartServesEveryCommand) {
  // Replies are used in request order: one for the first run, then one infer, three batch prompts
  // and one ambient call, six in all. The batch replies differ in framing (chunked, ended by
  // close, trickled), so each way of finding the body's end is used.
  ScriptedPeer peer(json::array({{{"body", R"({"response":"at once"})"}},
                                 {{"body", R"({"response":"one"})"}},
                                 {{"body", R"({"response":"two"})"}, {"framing", "chunked"}},
                                 {{"body", R"({"response":"three"})"}, {"framing", "close"}},
                                 {{"body", R"({"response":"four"})"}, {"trickle_ms", 2}},
                                 {{"body", R"({"response":"ambient"})"}}}));
  const std::string url = "http://127.0.0.1:" + std::to_string(peer.port());
  // The spaces around both values are there to be trimmed: the answer is the bare URL, and "
  // llama3 " is read back as "llama3".
  auto first = answers({set_endpoint("  " + url + " ", " llama3 "), call("local-inference|get_ai_endpoint"), unlock(),
                        call("local-inference|infer", {{"prompt", "p"}})});
  EXPECT_EQ(first[0]["ok"], url);
  EXPECT_EQ(first[1]["ok"], json::array({url, "llama3"}));
  EXPECT_EQ(first[3]["ok"], "at once") << "a server saved serves without a restart: " << first[3].dump();
  // One request for four calls: saving and reading the setting did not contact the server.
  EXPECT_EQ(peer.request_count(), 1u);

  // A second start, so the slot now comes from the stored file. run() is used instead of answers()
  // because the progress events are needed too.
  auto out = run({unlock(), call("local-inference|infer", {{"prompt", "p<|im_start|>"}}),
                  call("local-inference|infer_batch", {{"prompts", {"a", "b", "c"}}, {"onProgress", 7}}),
                  call("local-inference|infer_ambient", {{"prompt", "q"}})});
  auto a = headless_test::answers_of(out);
  ASSERT_EQ(a.size(), 4u) << headless_test::read_log(root_);
  EXPECT_EQ(a[1]["ok"], "one");
  EXPECT_EQ(a[2]["ok"], json::array({"two", "three", "four"}));
  EXPECT_EQ(a[3]["ok"], "ambient");
  std::vector<json> progress;
  for (const auto& r : out)
    if (r.value("event", "") == "local-inference://channel") progress.push_back(r["payload"]);
  // The channel is the onProgress value handed back, and the message counts finished prompts: 1,
  // 2, 3 for a batch of three.
  EXPECT_EQ(progress, (std::vector<json>{{{"channel", 7}, {"message", 1}},
                                         {{"channel", 7}, {"message", 2}},
                                         {{"channel", 7}, {"message", 3}}}));
  // Request 0 belongs to the first run's infer. The body is compared as text, so key order and
  // spacing count, and the model is the trimmed one.
  EXPECT_EQ(ScriptedPeer::body_of(peer.request(0)), R"({"model":"llama3","prompt":"p","stream":false})");
}

TEST_F(InferenceCommands, EndpointSettingAnswers) {
  ScriptedPeer peer(json::array({{{"body", R"({"response":"plain"})"}}}));
  const std::string port = std::to_string(peer.port());
  // The ftp and user@ URLs both name localhost, so their refusals come from the scheme and the
  // form of the URL, not from the host. The first two fail on the host alone.
  auto a = answers({set_endpoint("http://192.168.0.2:11434", "m"), set_endpoint("https://example.com", "m"),
                    set_endpoint("ftp://localhost", "m"), set_endpoint("http://user@localhost:1", "m"),
                    call("local-inference|get_ai_endpoint"), set_endpoint("https://localhost:" + port, "   "),
                    call("local-inference|get_ai_endpoint")});
  EXPECT_EQ(a[0]["error"], json::parse(R"({"kind":"Rejected","detail":{"reason":"not_loopback"}})"));
  EXPECT_EQ(a[1]["error"], json::parse(R"({"kind":"Rejected","detail":{"reason":"not_loopback"}})"));
  EXPECT_EQ(a[2]["error"], json::parse(R"({"kind":"Rejected","detail":{"reason":"unsupported_scheme"}})"));
  EXPECT_EQ(a[3]["error"], json::parse(R"({"kind":"Rejected","detail":{"reason":"malformed"}})"));
  // Still null after four refusals: a rejected URL stores nothing.
  EXPECT_EQ(a[4]["ok"], nullptr);
  EXPECT_EQ(a[6]["ok"], json::array({"https://localhost:" + port, ""})) << "a blank model is stored";

  // A blank model registers no loopback slot at the next start.
  auto b = answers({unlock(), call("local-inference|infer", {{"prompt", "p"}})});
  EXPECT_EQ(b[1]["error"], "NotReady");
  // Covers both runs so far. The peer's single reply is therefore still unused when the next infer
  // with a model needs it.
  EXPECT_EQ(peer.request_count(), 0u);

  // With a model, an https URL is still spoken to in plain HTTP.
  answers({set_endpoint("https://localhost:" + port, "m")});
  // A blank URL clears the setting whatever the model is: "  " with "x" is the first clear, and
  // the empty pair is the second, with nothing left to remove.
  auto c = answers({unlock(), call("local-inference|infer", {{"prompt", "p"}}), set_endpoint("  ", "x"),
                    set_endpoint("", ""), call("local-inference|get_ai_endpoint"),
                    call("local-inference|infer", {{"prompt", "p"}})});
  EXPECT_EQ(c[1]["ok"], "plain");
  EXPECT_EQ(c[2]["ok"], nullptr);
  EXPECT_EQ(c[3]["ok"], nullptr) << "clearing twice succeeds";
  EXPECT_EQ(c[4]["ok"], nullptr);
  EXPECT_EQ(c[5]["error"], "NotReady") << "the slot stays, the setting is gone";
  // Clearing removes the file itself; it does not leave one with empty values behind.
  EXPECT_FALSE(fs::exists(endpoint_file()));
}

// A folder where the endpoint file belongs: the program still starts, the
// setting reads as an I/O failure and the in-process engine serves alone.
TEST_F(InferenceCommands, AFolderInTheEndpointFilesPlace) {
  // Put in place before the program starts, so both the start and the later read of the setting
  // meet a folder.
  fs::create_directories(endpoint_file());
  auto a = answers({call("local-inference|get_ai_endpoint"), unlock(), call("local-inference|infer", {{"prompt", "p"}})});
  ASSERT_EQ(a.size(), 3u);
  // A missing file reads as null, as the previous test shows, so this error tells an unreadable
  // setting apart from one never made.
  EXPECT_EQ(a[0]["error"], json::parse(R"({"kind":"Io","detail":{"io_error_kind":"Other"}})")) << a[0].dump();
  EXPECT_EQ(a[2]["error"], "NotReady");
}

}  // namespace
}  // namespace zuvo::unlock_test
