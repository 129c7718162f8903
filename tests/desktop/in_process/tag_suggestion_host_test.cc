// Tag suggestion through zuvo_headless: a generated model recorded for the
// "tag" role answers suggest_tags with the reply numpy's replay of the
// sampler predicts for the tag prompt; switched-off tagging, unreadable
// notes and a missing model answer NotReady, an excluded folder "", the
// loopback slot NotReady; an infer running answers Deferred; the model is
// released after 600 idle seconds of the host's clock and when automatic
// tagging is switched off; neither note text nor reply reaches the log.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/providers/scripted_peer.h"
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

// Has to match the engine's system turn character for character: prompt_ids encodes it into the
// prompt that is replayed, so one changed word shifts the ids and the predicted reply no longer
// equals the host's.
constexpr std::string_view kInstruction =
    "You suggest short topical tags for a note. Reply with a lowercase, comma-separated list of tags and nothing "
    "else. Write the tags in the same language as the note.";

std::string script() { return std::string(ZUVO_SOURCE_DIR) + "/tests/desktop/in_process/make_chat_model.py"; }

// Runs through the shell, so paths in the command carry their own quotes. The result is 0 when the
// command ran and exited with 0.
int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// The search resumes one character past each match's start, so overlapping matches count too: "aa"
// is found twice in "aaa".
size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Takes the line by value, so the caller's request stays as it was. The id is what
// async_answer(id) later asks for.
json async(json line, int id) {
  line["async"] = id;
  return line;
}

// A driver line, not a command call: it moves the host's clock forward by `ms`. It goes to a host
// started with ZUVO_TEST_CLOCK=manual.
json advance(uint64_t ms) { return json{{"driver", "advance"}, {"ms", ms}}; }

// Gives each test a fresh root with one vault. Switches, model paths and notes live under the root
// and carry over from one host run to the next, but the unlocked state does not, so runs that need
// the vault begin with unlock().
class TagSuggestion : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = headless_test::make_root("tag-suggest");
    vault_ = vault_id_to_string(*new_uuid_v7());
    headless_test::add_vault(root_, vault_, write_vault(Gen::ZUV5, password_, smallest_kdf(), 1));
  }
  void TearDown() override { headless_test::remove_root(root_); }
  json unlock() const { return call("vault-unlock|unlock", {{"vaultId", vault_}, {"password", password_}}); }
  // Runs one host over the calls and returns their answers in order, so a test reads an answer by
  // its call's position. The count is checked with EXPECT because ASSERT cannot be used in a
  // function that returns a value.
  std::vector<json> answers(const std::vector<json>& calls) const {
    auto a = headless_test::run_calls(root_, calls);
    EXPECT_EQ(a.size(), calls.size()) << headless_test::read_log(root_);
    return a;
  }
  static json set_model(std::string_view role, const fs::path& p) {
    return call("local-inference|set_model_path", {{"role", role}, {"path", p.string()}});
  }
  static json flag(std::string_view setter, bool on) { return call(std::string("prefs|") + std::string(setter), {{"enabled", on}}); }
  // `prompt` is the text the model reads; `note` names the note whose existence and folder decide
  // whether it may be asked. The id is json so that a note_create answer can be passed straight
  // on.
  static json suggest(const json& note, std::string_view prompt) {
    return call("local-inference|suggest_tags", {{"noteId", note}, {"prompt", prompt}});
  }
  // The script takes the context before the width, the reverse of the parameters here:
  // make_model("wide", 768, 4096) ends its command in "4096 768". The files lie under the root and
  // go with it in TearDown.
  fs::path make_model(const std::string& name, int width = 64, int context = 1024) const {
    const fs::path dir = root_ / "own" / name;
    EXPECT_EQ(sh("/usr/bin/python3 " + script() + " model '" + dir.string() + "' " + std::to_string(context) + " " +
                 std::to_string(width)),
              0);
    return dir / "model.gguf";
  }
  // The tag prompt as the engine encodes it: ChatML markers as tokens, the
  // instruction and the note's text with special tokens split.
  static std::vector<uint32_t> prompt_ids(ml::text::Tokenizer& tok, const std::string& text) {
    std::vector<uint32_t> ids;
    auto piece = [&](std::string_view t, bool split) {
      // The split setting is state of the tokenizer, so it is set anew before each piece. With it
      // on, a "<|im_end|>" typed in a note becomes ordinary text tokens and does not close the
      // user turn.
      tok.set_split_special(split);
      auto e = tok.encode(t, false);
      EXPECT_TRUE(e.has_value());
      if (e) ids.insert(ids.end(), e->begin(), e->end());
    };
    piece("<|im_start|>system\n", false);
    piece(kInstruction, true);
    piece("<|im_end|>\n<|im_start|>user\n", false);
    piece(text, true);
    piece("<|im_end|>\n<|im_start|>assistant\n", false);
    // The caller goes on to decode with this same tokenizer, so the setting is put back.
    tok.set_split_special(false);
    return ids;
  }
  // Predicts the host's reply without the host: encodes the prompt, writes the ids to a file, lets
  // the script replay the sampler over them and decodes the ids it writes back. It needs the
  // tokenizer.json that lies beside the model file.
  std::string replayed_reply(const fs::path& model, const std::string& text) const {
    auto tok = ml::text::Tokenizer::from_file(model.parent_path() / "tokenizer.json");
    EXPECT_TRUE(tok.has_value());
    if (!tok) return {};
    const auto ids = prompt_ids(*tok, text);
    const fs::path in = root_ / "prompt.u32", out = root_ / "replay.u32";
    {
      // The inner scope closes the stream, so all ids are on disk before the script opens the
      // file. They are raw 4-byte values with no header.
      std::ofstream f(in, std::ios::binary);
      f.write(reinterpret_cast<const char*>(ids.data()), static_cast<std::streamsize>(ids.size() * 4));
    }
    EXPECT_EQ(sh("/usr/bin/python3 " + script() + " replay '" + in.string() + "' 28 '" + out.string() + "'"), 0);
    std::ifstream f(out, std::ios::binary);
    std::vector<uint32_t> r;
    // A read of fewer than 4 bytes fails the stream and ends the loop, so a partial id at the end
    // is not taken.
    for (uint32_t v = 0; f.read(reinterpret_cast<char*>(&v), 4);) r.push_back(v);
    EXPECT_LE(r.size(), 28u);
    return tok->decode(r, true).value_or("?");
  }

  fs::path root_;
  std::string vault_;
  const std::string password_ = "correct horse";
};

// Three host runs over one root: the first makes the notes, the second lifts one obstacle at a
// time and then tries folder exclusions, the third starts after the model file is deleted.
TEST_F(TagSuggestion, AnswersTheReplayedReplyOnlyWhenTaggingIsOnAndTheFolderIsNotExcluded) {
  const fs::path model = make_model("tag");
  const std::string text = "Sourdough starter notes: feed twice daily, rye flour, warm kitchen";
  const std::string expected = replayed_reply(model, text);
  ASSERT_FALSE(expected.empty());

  auto report = [](const json& r) { return r["ok"]["auto_tag"]["available"]; };
  auto a = answers({
      unlock(),
      call("notes|note_create", {{"plaintext", "# Bread\nthe stored text is not what the model reads"}}),
      call("notes|note_create", {{"plaintext", "---\ntitle: Diary\nfolder: Private/Journal\n---\nDear diary"}}),
      call("local-inference|ai_capability_report"),
  });
  ASSERT_TRUE(a[1]["ok"].is_string()) << a[1].dump();
  // The front matter puts the journal note in Private/Journal; the plain note names no folder and
  // so lies at the root.
  const json plain = a[1]["ok"], journal = a[2]["ok"];
  EXPECT_EQ(report(a[3]), false) << a[3].dump();

  auto b = answers({
      unlock(),
      suggest(plain, text),  // AI off
      flag("set_ai_enabled", true),
      suggest(plain, text),  // automatic tagging off
      flag("set_auto_tag_enabled", true),
      suggest(plain, text),  // no tag model anywhere
      set_model("tag", model),
      call("local-inference|ai_capability_report"),
      suggest(plain, text),
      suggest(plain, text),
      suggest("01890000-0000-7000-8000-000000000000", text),
      // A shorter name does not cover Private/Journal.
      call("prefs|set_ai_excluded_folders", {{"mutation", {{"add", {"Priv"}}}}}),
      suggest(journal, text),
      call("prefs|set_ai_excluded_folders", {{"mutation", {{"add", {"private/"}}}}}),
      suggest(journal, text),
      suggest(plain, text),
      // The root excluded covers every note, one at the root too.
      call("prefs|set_ai_excluded_folders", {{"mutation", {{"add", {"/"}}}}}),
      suggest(plain, text),
      call("prefs|set_ai_excluded_folders", {{"mutation", {{"remove", {"/"}}}}}),
  });
  // The checks below index by position in the list above, up to b[18], so a short list has to stop
  // the test here.
  ASSERT_EQ(b.size(), 19u);
  EXPECT_EQ(b[1]["error"], "NotReady");
  EXPECT_EQ(b[3]["error"], "NotReady");
  EXPECT_EQ(b[5]["error"], "NotReady");
  EXPECT_EQ(report(b[7]), true) << b[7].dump();
  // The stored note has other words than the prompt, so this match also shows that the model was
  // given the prompt and not the note's text.
  EXPECT_EQ(b[8]["ok"], expected) << headless_test::read_log(root_);
  EXPECT_EQ(b[9]["ok"], expected) << "equal requests give equal replies";
  EXPECT_EQ(b[10]["error"], "NotReady") << "no such note";
  EXPECT_EQ(b[12]["ok"], expected);
  // The entry was added as "private/", so neither letter case nor the closing slash keeps it from
  // matching Private/Journal.
  EXPECT_EQ(b[14]["ok"], "") << "Private/Journal lies in Private";
  EXPECT_EQ(b[15]["ok"], expected);
  EXPECT_EQ(b[17]["ok"], "") << "the root holds every note back";
  // The root has to be off the list again before the next run: with "/" still excluded, the
  // suggestion there would answer "" and never come to open the model.
  ASSERT_TRUE(b[18].contains("ok")) << b[18].dump();

  const std::string log = headless_test::read_log(root_);
  // Of the three refused suggestions before the model is set, only b[5] gets as far as looking for
  // one; b[1] and b[3] stop at their switches.
  EXPECT_EQ(count_of(log, "no auto-tag model: none bundled and none downloaded or side-loaded"), 1u) << log;
  EXPECT_EQ(count_of(log, "auto-tag model loaded"), 1u) << "loaded once, on first use";
  EXPECT_NE(log.find("tag suggestion complete"), std::string::npos);
  for (std::string secret : {std::string("Sourdough"), std::string("Dear diary"), std::string("stored text")})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  // A very short reply could turn up in the log by chance, so it is looked for only from 8 bytes
  // on.
  if (expected.size() >= 8) {
    EXPECT_EQ(log.find(expected), std::string::npos) << "the reply stays out of the log";
  }

  // The recorded file gone: the tag model is still said to be there, and
  // the first use fails opening it.
  fs::remove(model);
  // A new host process holds no loaded model, so this suggestion has to open the file.
  auto c = answers({unlock(), call("local-inference|ai_capability_report"), suggest(plain, text)});
  EXPECT_EQ(report(c[1]), true);
  EXPECT_EQ(c[2]["error"], "NotReady");
  EXPECT_NE(headless_test::read_log(root_).find("load_tag.open_gguf"), std::string::npos);
}

TEST_F(TagSuggestion, TheLoopbackSlotHasNoTagModel) {
  // Were the loopback server asked, its scripted "never asked" would come back as an answer in
  // place of the error. The peer comes first because the endpoint's address needs its port.
  providers_test::ScriptedPeer peer(json::array({{{"body", json{{"response", "never asked"}}.dump()}}}));
  const fs::path model = make_model("tag");
  auto a = answers({call("local-inference|set_ai_endpoint",
                         {{"url", "http://127.0.0.1:" + std::to_string(peer.port())}, {"model", "m"}}),
                    set_model("tag", model)});
  ASSERT_FALSE(a[0].contains("error")) << a[0].dump();
  auto b = answers({unlock(), flag("set_ai_enabled", true), flag("set_auto_tag_enabled", true),
                    call("notes|note_create", {{"plaintext", "# Loop"}})});
  // Both switches are on, the note exists and a tag model is recorded, which leaves the loopback
  // slot as the reason for the refusal.
  auto c = answers({unlock(), suggest(b[3]["ok"], "tags for this")});
  EXPECT_EQ(c[1]["error"], "NotReady") << c[1].dump();
}

TEST_F(TagSuggestion, AnInferRunningDefersIt) {
  // Wide enough that an answer takes a while.
  const fs::path wide = make_model("wide", 768);
  const fs::path tag = make_model("tag");
  const std::string text = "Harbour tides and ferry times";
  auto a = answers({set_model("generation", wide), set_model("tag", tag), unlock(), flag("set_ai_enabled", true),
                    flag("set_auto_tag_enabled", true), call("notes|note_create", {{"plaintext", "# Ferry"}})});
  const json note = a[5]["ok"];
  ASSERT_TRUE(note.is_string()) << a[5].dump();

  providers_test::AsyncHeadless host(root_, {});
  ASSERT_TRUE(host.send(unlock()).contains("ok"));
  // post returns without waiting for the answer. The pause after it lets the infer get under way;
  // a suggestion sent before that would find nothing to defer to.
  host.post(async(call("local-inference|infer", {{"prompt", "The quick brown fox naps today"}}), 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(host.send(suggest(note, text))["error"], "Deferred");
  // Waits for the infer to end, without which the next suggestion could be deferred as well.
  EXPECT_TRUE(host.async_answer(1).contains("ok"));
  EXPECT_EQ(host.send(suggest(note, text))["ok"], replayed_reply(tag, text)) << "no infer runs now";
  EXPECT_EQ(count_of(headless_test::read_log(root_), "auto-tag model loaded"), 1u)
      << "the deferred call loaded nothing";
}

TEST_F(TagSuggestion, AnInferStartingMidSuggestionDefersIt) {
  // The wide model as the tag model too: its suggestion takes a while.
  const fs::path wide = make_model("wide", 768, 4096);
  auto a = answers({set_model("generation", wide), set_model("tag", wide), unlock(), flag("set_ai_enabled", true),
                    flag("set_auto_tag_enabled", true), call("notes|note_create", {{"plaintext", "# Ferry"}})});
  const json note = a[5]["ok"];
  ASSERT_TRUE(note.is_string()) << a[5].dump();
  // The sentence is 31 characters, so the loop stops at 49 copies, 1519 characters: a long prompt
  // keeps the suggestion busy while the infer is posted.
  std::string text;
  while (text.size() < 1500) text += "Harbour tides and ferry times. ";

  providers_test::AsyncHeadless host(root_, {});
  ASSERT_TRUE(host.send(unlock()).contains("ok"));
  host.post(async(suggest(note, text), 1));
  // Once the model is loaded the suggestion is past its first checks.
  for (int i = 0; i < 500 && headless_test::read_log(root_).find("auto-tag model loaded") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Posted any earlier, the infer could be met by the suggestion's first checks, which is the case
  // of the test before. One new token keeps the infer itself short.
  host.post(async(call("local-inference|infer", {{"prompt", "The quick brown fox naps today"}, {"maxNewTokens", 1}}), 2));
  // The suggestion started first and still gives way: the infer is answered in full.
  EXPECT_EQ(host.async_answer(1)["error"], "Deferred") << headless_test::read_log(root_);
  EXPECT_TRUE(host.async_answer(2).contains("ok"));
  EXPECT_EQ(headless_test::read_log(root_).find("Harbour"), std::string::npos);
}

TEST_F(TagSuggestion, TheModelGoesAfterTenIdleMinutesAndWhenTaggingIsSwitchedOff) {
  const fs::path tag = make_model("tag");
  // The vault stays unlocked through the quarter hour the clock is moved.
  auto a = answers({set_model("tag", tag), unlock(), flag("set_ai_enabled", true), flag("set_auto_tag_enabled", true),
                    call("notes|note_create", {{"plaintext", "# Walk"}}),
                    call("prefs|set_auto_lock_timeout", {{"seconds", 3600}})});
  const json note = a[4]["ok"];
  ASSERT_TRUE(note.is_string()) << a[4].dump();
  const std::string text = "Hill walk, boots, rain";
  // The log grows over the whole test, so both counters give totals so far, not the number since
  // the last look.
  auto loads = [&] { return count_of(headless_test::read_log(root_), "auto-tag model loaded"); };
  auto passes = [&](std::string_view released) {
    return count_of(headless_test::read_log(root_),
                    "tag model idle release stage=\"tag_model_idle_release\" released=\"" + std::string(released) + "\"");
  };

  // With the manual clock, idle time passes only through advance(). The prefs module logs at debug
  // level, so the last check, that the release job leaves no line, covers debug lines too.
  providers_test::AsyncHeadless host(root_, {"ZUVO_TEST_CLOCK=manual", "ZUVO_LOG=info,zuvo_desktop_lib::plugins::prefs=debug"});
  ASSERT_TRUE(host.send(unlock()).contains("ok"));
  // Time 0 on the host's clock. This suggestion's idle pass falls due at 600 s, and the one made
  // at 300 s has its own at 900 s.
  ASSERT_TRUE(host.send(suggest(note, text)).contains("ok"));
  EXPECT_EQ(loads(), 1u);
  // A second suggestion five minutes later: the first one's pass finds the
  // model in recent use, the second one's releases it.
  ASSERT_TRUE(host.send(advance(300'000)).contains("ok"));
  ASSERT_TRUE(host.send(suggest(note, text)).contains("ok"));
  EXPECT_EQ(loads(), 1u);
  ASSERT_TRUE(host.send(advance(300'000)).contains("ok"));
  // At 600 s the first pass runs and finds the model used 300 s ago, so it logs released="false"
  // and keeps it.
  EXPECT_EQ(passes("false"), 1u) << headless_test::read_log(root_);
  EXPECT_EQ(passes("true"), 0u);
  // Brings the clock to 899.999 s, 599,999 ms after the last use; the next millisecond makes it
  // exactly 600 s and the second pass releases the model.
  ASSERT_TRUE(host.send(advance(299'999)).contains("ok"));
  EXPECT_EQ(passes("true"), 0u) << "a millisecond short of ten minutes";
  ASSERT_TRUE(host.send(advance(1)).contains("ok"));
  EXPECT_EQ(passes("true"), 1u);
  // The clock is not moved after this, so no further idle pass falls due and a third load can come
  // only from switching tagging off.
  ASSERT_TRUE(host.send(suggest(note, text)).contains("ok"));
  EXPECT_EQ(loads(), 2u) << "loaded again after the release";
  // Switching it on while on starts no release.
  ASSERT_TRUE(host.send(flag("set_auto_tag_enabled", true)).contains("ok"));
  ASSERT_TRUE(host.send(suggest(note, text)).contains("ok"));
  EXPECT_EQ(loads(), 2u);

  // Switching automatic tagging off drops the model too, in a job nobody
  // waits for and that logs nothing: a suggestion may still find the model
  // until the job has run, after which one loads it again.
  ASSERT_TRUE(host.send(flag("set_auto_tag_enabled", false)).contains("ok"));
  // Refused at the switch, whether or not the release job has run yet.
  EXPECT_EQ(host.send(suggest(note, text))["error"], "NotReady");
  ASSERT_TRUE(host.send(flag("set_auto_tag_enabled", true)).contains("ok"));
  // Each round may still be served by the old model; the first one after the job has dropped it
  // makes the third load and ends the loop.
  for (int i = 0; i < 500 && loads() < 3; ++i) ASSERT_TRUE(host.send(suggest(note, text)).contains("ok"));
  EXPECT_EQ(loads(), 3u) << headless_test::read_log(root_);
  EXPECT_EQ(headless_test::read_log(root_).find("tag_models_release"), std::string::npos);
}

}  // namespace
}  // namespace zuvo::unlock_test
