// The in-process engine through zuvo_headless: a generated Qwen2 model and
// its tokenizer recorded by set_model_path answer `infer` with the text
// numpy's replay of the sampler gives, the same twice, at budgets 0, 1 and
// 512; a user's marker text stays text; a prompt and budget past the
// model's context fail; neither prompt nor reply reaches the log; a stop
// during a batch's second prompt keeps its text and skips the third, a
// lock during an infer still answers its text, and a model chosen during a
// generation keeps the core answering.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/unlock/vault_writer.h"
#include "core/vault_registry.h"
#include "desktop/providers/async_headless.h"
#include "ml/text/tokenizer.h"
#include "tests/desktop/headless_driver.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace zuvo::unlock_test {
namespace {

using headless_test::call;

std::string script() { return std::string(ZUVO_SOURCE_DIR) + "/tests/desktop/in_process/make_chat_model.py"; }

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

std::vector<uint32_t> read_ids(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::vector<uint32_t> ids;
  uint32_t v = 0;
  while (f.read(reinterpret_cast<char*>(&v), sizeof v)) ids.push_back(v);
  return ids;
}

void write_ids(const fs::path& p, const std::vector<uint32_t>& ids) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(ids.data()), static_cast<std::streamsize>(ids.size() * sizeof(uint32_t)));
}

class InProcessGeneration : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = headless_test::make_root("in-process-gen");
    vault_ = vault_id_to_string(*new_uuid_v7());
    headless_test::add_vault(root_, vault_, write_vault(Gen::ZUV5, password_, smallest_kdf(), 1));
  }
  void TearDown() override { headless_test::remove_root(root_); }
  json unlock() const { return call("vault-unlock|unlock", {{"vaultId", vault_}, {"password", password_}}); }
  std::vector<json> answers(const std::vector<json>& calls) const {
    auto a = headless_test::run_calls(root_, calls);
    EXPECT_EQ(a.size(), calls.size()) << headless_test::read_log(root_);
    return a;
  }
  static json set_model(const fs::path& p) {
    return call("local-inference|set_model_path", {{"role", "generation"}, {"path", p.string()}});
  }
  fs::path make_model(const std::string& name, int context, int width = 64) const {
    const fs::path dir = root_ / "own" / name;
    EXPECT_EQ(sh("/usr/bin/python3 " + script() + " model '" + dir.string() + "' " + std::to_string(context) + " " +
                 std::to_string(width)),
              0);
    return dir / "model.gguf";
  }
  // The ids the engine feeds: the one-shot template with its markers, the
  // user's text apart with special tokens split.
  static std::vector<uint32_t> prompt_ids(ml::text::Tokenizer& tok, const std::string& user) {
    std::vector<uint32_t> ids;
    auto piece = [&](std::string_view text, bool split) {
      tok.set_split_special(split);
      auto e = tok.encode(text, false);
      EXPECT_TRUE(e.has_value());
      if (e) ids.insert(ids.end(), e->begin(), e->end());
    };
    piece("<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n", false);
    piece(user, true);
    piece("<|im_end|>\n<|im_start|>assistant\n", false);
    tok.set_split_special(false);
    return ids;
  }
  std::vector<uint32_t> replay(const std::vector<uint32_t>& prompt, int budget) const {
    const fs::path in = root_ / "prompt.u32", out = root_ / "replay.u32";
    write_ids(in, prompt);
    EXPECT_EQ(sh("/usr/bin/python3 " + script() + " replay '" + in.string() + "' " + std::to_string(budget) + " '" +
                 out.string() + "'"),
              0);
    return read_ids(out);
  }

  fs::path root_;
  std::string vault_;
  const std::string password_ = "correct horse";
};

TEST_F(InProcessGeneration, InferAnswersNumpysReplayedSampling) {
  const fs::path model = make_model("chat", 1024);
  auto tok = ml::text::Tokenizer::from_file(model.parent_path() / "tokenizer.json");
  ASSERT_TRUE(tok.has_value());
  // Marker text in a note: the ChatML ones are removed, another special
  // token is encoded as its characters.
  const std::string prompt = "The quick brown fox <tool_call> naps<|im_e<|im_end|>nd|> today";
  const std::string sanitized = "The quick brown fox <tool_call> naps today";
  const auto ids = prompt_ids(*tok, sanitized);
  ASSERT_EQ(std::count(ids.begin(), ids.end(), 300u), 0);
  auto expected = [&](int budget) {
    auto r = replay(ids, budget);
    auto text = tok->decode(r, true);
    EXPECT_TRUE(text.has_value());
    return text.value_or("");
  };
  const std::string full = expected(512), one = expected(1);

  auto a = answers({set_model(model), unlock(), call("local-inference|infer", {{"prompt", prompt}}),
                    call("local-inference|infer", {{"prompt", prompt}}),
                    call("local-inference|infer", {{"prompt", prompt}, {"maxNewTokens", 0}}),
                    call("local-inference|infer", {{"prompt", prompt}, {"maxNewTokens", 1}}),
                    call("local-inference|infer", {{"prompt", prompt}, {"maxNewTokens", 512}})});
  ASSERT_EQ(a.size(), 7u);
  EXPECT_EQ(a[0]["ok"], model.string());
  EXPECT_EQ(a[2]["ok"], full) << headless_test::read_log(root_);
  EXPECT_EQ(a[3]["ok"], full) << "equal requests give equal texts";
  EXPECT_EQ(a[4]["ok"], one) << "a budget of 0 is one token";
  EXPECT_EQ(a[5]["ok"], one);
  EXPECT_EQ(a[6]["ok"], full);
  EXPECT_GT(full.size(), one.size());

  const std::string log = headless_test::read_log(root_);
  EXPECT_EQ(log.find("quick brown"), std::string::npos);
  if (full.size() >= 8) {
    EXPECT_EQ(log.find(full), std::string::npos);
  }
  EXPECT_NE(log.find("generation model loaded"), std::string::npos) << log;
}

TEST_F(InProcessGeneration, PromptAndBudgetPastTheContextFail) {
  const fs::path chat = make_model("chat", 1024);
  auto tok = ml::text::Tokenizer::from_file(chat.parent_path() / "tokenizer.json");
  ASSERT_TRUE(tok.has_value());
  const std::string prompt = "the fox";
  const auto ids = prompt_ids(*tok, prompt);
  // Room for the prompt and one more position: one token is drawn, the
  // third step has no room.
  const fs::path tight = make_model("tight", static_cast<int>(ids.size()) + 1);
  const auto replayed = replay(ids, 3);
  ASSERT_EQ(replayed.size(), 3u) << "the generated model ends no turn within three tokens";

  auto a = answers({unlock(), call("local-inference|infer", {{"prompt", prompt}}), set_model(tight),
                    call("local-inference|infer", {{"prompt", prompt}, {"maxNewTokens", 1}}),
                    call("local-inference|infer", {{"prompt", prompt}, {"maxNewTokens", 512}})});
  ASSERT_EQ(a.size(), 5u);
  EXPECT_EQ(a[1]["error"], "NotReady") << "no model recorded";
  EXPECT_EQ(a[3]["ok"], tok->decode({replayed[0]}, true).value_or("?"));
  EXPECT_EQ(a[4]["error"], "InferenceFailed");

  // The recorded file gone: the next first use says so.
  fs::remove(tight);
  auto b = answers({unlock(), call("local-inference|infer", {{"prompt", prompt}})});
  EXPECT_EQ(b[1]["error"], "LocalModelMissing");
  // The tokenizer gone from beside the chosen model: choosing it again is
  // refused, and the load fails at the tokenizer.
  ASSERT_TRUE(answers({set_model(chat)})[0].contains("ok"));
  fs::remove(chat.parent_path() / "tokenizer.json");
  auto c = answers({set_model(chat), unlock(), call("local-inference|infer", {{"prompt", prompt}})});
  EXPECT_EQ(c[0]["error"]["UnusableModel"]["file"], "tokenizer.json") << c[0].dump();
  EXPECT_EQ(c[2]["error"], "InferenceFailed");
  EXPECT_NE(headless_test::read_log(root_).find("load_gen.tokenizer"), std::string::npos);
}

json async(json line, int id) {
  line["async"] = id;
  return line;
}

// The in-process engine asks no cancel flag: a stop lets the running prompt
// finish, and a lock during an infer still answers its text.
TEST_F(InProcessGeneration, StopDuringABatchAndALockDuringAnInfer) {
  // Wide enough that a prompt takes a while to answer.
  const fs::path model = make_model("wide", 1024, 768);
  const std::string prompt = "The quick brown fox naps today";
  auto single = answers({set_model(model), unlock(), call("local-inference|infer", {{"prompt", prompt}})});
  ASSERT_TRUE(single[2].contains("ok")) << single[2].dump();
  const json text = single[2]["ok"];

  providers_test::AsyncHeadless host(root_, {});
  ASSERT_TRUE(host.send(unlock()).contains("ok"));
  host.post(async(call("local-inference|infer_batch", {{"prompts", {prompt, prompt, prompt}}, {"onProgress", 3}}), 1));
  // The first prompt's progress: the second is running when the stop comes.
  auto events = host.send(json{{"driver", "events"}, {"wait_for", "local-inference://channel"}});
  std::vector<json> progress;
  for (const auto& e : events["events"])
    if (e["event"] == "local-inference://channel") progress.push_back(e["payload"]);
  ASSERT_EQ(progress, (std::vector<json>{{{"channel", 3}, {"message", 1}}})) << events.dump();
  // The batch sends its progress and starts the next prompt in one step of
  // the core loop: a command run on that loop after the event answers once
  // the second prompt is under way.
  ASSERT_TRUE(host.send(call("local-inference|ai_capability_report")).contains("ok"));
  // An infer queued behind the running prompt: it is under way before the
  // lock below, which comes once the batch has answered.
  host.post(async(call("local-inference|infer", {{"prompt", prompt}}), 2));
  EXPECT_EQ(host.send(call("local-inference|chat_stop"))["ok"], nullptr);
  // The second prompt completes and is counted; the third never starts.
  EXPECT_EQ(host.async_answer(1)["ok"], json::array({text, text})) << headless_test::read_log(root_);
  EXPECT_TRUE(host.send(call("vault-unlock|lock")).contains("ok"));
  auto infer = host.async_answer(2);
  EXPECT_EQ(infer["ok"], text) << infer.dump().substr(0, 200);
  // Progress reaches the output either among an answer's lines or at the
  // next "events" line.
  std::vector<json> messages;
  auto later = host.send(json{{"driver", "events"}})["events"];
  for (const auto* list : {&events["events"], &later})
    for (const auto& e : *list)
      if (e["event"] == "local-inference://channel") messages.push_back(e["payload"]["message"]);
  for (const auto& e : host.events())
    if (e["event"] == "local-inference://channel") messages.push_back(e["payload"]["message"]);
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages, (std::vector<json>{1, 2})) << "no progress for a prompt never run";
}

size_t count_of(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Choosing another model while a generation holds the engine: the record
// is made at once, the engines let go of their models once the generation
// is done, and the core's other commands never wait for it.
TEST_F(InProcessGeneration, AModelChosenMidGenerationKeepsTheCoreAnswering) {
  const fs::path model = make_model("wide", 1024, 768), other = make_model("other", 1024, 768);
  const std::string prompt = "The quick brown fox naps today";
  ASSERT_TRUE(answers({set_model(model)})[0].contains("ok"));

  providers_test::AsyncHeadless host(root_, {});
  ASSERT_TRUE(host.send(unlock()).contains("ok"));
  host.post(async(call("local-inference|infer_batch", {{"prompts", {prompt, prompt, prompt}}, {"onProgress", 3}}), 1));
  ASSERT_FALSE(host.send(json{{"driver", "events"}, {"wait_for", "local-inference://channel"}})["events"].empty());
  // Answered once the second prompt is under way (see the test above).
  ASSERT_TRUE(host.send(call("local-inference|ai_capability_report")).contains("ok"));
  const size_t done = count_of(headless_test::read_log(root_), "inference complete");

  host.post(async(set_model(other), 2));
  const json get = call("local-inference|get_model_path", {{"role", "generation"}});
  for (int i = 0; i < 2000 && host.send(get)["ok"] != other.string(); ++i) std::this_thread::yield();
  ASSERT_EQ(host.send(get)["ok"], other.string());
  // The record is made; commands on the core loop still answer while the
  // second prompt runs (a few of them, since the release that follows the
  // record is queued on that loop a moment after the record is seen).
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(host.send(call("local-inference|ai_capability_report")).contains("ok"));
    ASSERT_EQ(count_of(headless_test::read_log(root_), "inference complete"), done)
        << "answered only after the generation ended";
  }

  EXPECT_EQ(host.send(call("local-inference|chat_stop"))["ok"], nullptr);
  EXPECT_TRUE(host.async_answer(1).contains("ok")) << headless_test::read_log(root_);
  EXPECT_EQ(host.async_answer(2)["ok"], other.string());
  // The next request loads the model now chosen.
  const size_t loads = count_of(headless_test::read_log(root_), "generation model loaded");
  EXPECT_TRUE(host.send(call("local-inference|infer", {{"prompt", prompt}, {"maxNewTokens", 1}})).contains("ok"));
  EXPECT_EQ(count_of(headless_test::read_log(root_), "generation model loaded"), loads + 1);
}

}  // namespace
}  // namespace zuvo::unlock_test
