// The in-process engine over a generated Qwen2 model: streaming hands the
// sink only what was added and stops when asked, a chat prompt with an empty
// system text still runs, a release makes the next request load again, and
// a failed stage keeps its detail to debug events.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/inference/in_process_engine.h"
#include "core/log.h"
#include "core/support/engines.h"

namespace zuvo::inference {
namespace {

using test_support::ask;
using test_support::text_of;

namespace fs = std::filesystem;

// Guards g_log, which the sink fills and the helpers read. The mutex is not recursive: while a
// test holds it, calling count_message or last_field, or logging anything, would deadlock.
std::mutex g_mu;
std::vector<LogEvent> g_log;
void capture(const LogEvent& e) {
  std::lock_guard l(g_mu);
  g_log.push_back(e);
}
size_t count_message(std::string_view message) {
  std::lock_guard l(g_mu);
  size_t n = 0;
  for (const auto& e : g_log) n += e.field("message") == message;
  return n;
}

class InProcessEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zuvo-in-process-XXXXXX";
    // mkdtemp fills in the X's in place, so the template has to be a writable array and not a
    // literal.
    root_ = mkdtemp(tmpl);
    store_.local_data = root_ / "state";
    store_.app_data = root_ / "data";
    {
      std::lock_guard l(g_mu);
      // The log outlives each test, so events left over from the one before would be counted in
      // this one.
      g_log.clear();
    }
    set_log_sink(capture);
  }
  void TearDown() override {
    set_log_sink(nullptr);
    fs::remove_all(root_);
  }
  // Runs a Python script that writes a model with the given context size into its own folder. A
  // failed run is reported, but the path is still returned: ASSERT cannot be used in a function
  // that returns a value.
  fs::path make_model(const std::string& name, int context = 1024) const {
    const fs::path dir = root_ / "own" / name;
    const std::string cmd = "/usr/bin/python3 " + std::string(ZUVO_SOURCE_DIR) +
                            "/tests/desktop/in_process/make_chat_model.py model '" + dir.string() + "' " +
                            std::to_string(context);
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return dir / "model.gguf";
  }
  // A failed ASSERT leaves only this helper, not the test that called it.
  void record(const fs::path& model) const { ASSERT_TRUE(store_.record_model_path(ModelRole::Generation, model)); }

  fs::path root_;
  ModelStore store_;
};

TEST_F(InProcessEngineTest, StreamingHandsOnlyWhatWasAddedAndStopsWhenAsked) {
  record(make_model("chat"));
  InProcessEngine engine(store_, std::nullopt);
  const std::string prompt = "The quick brown fox naps today";
  // The one-shot answer is the yardstick for the two streamed runs, which must repeat it or a
  // beginning of it.
  auto whole = ask(engine, prompt);
  ASSERT_TRUE(whole.has_value());
  ASSERT_FALSE(whole->empty());

  std::string joined;
  auto streamed = text_of(engine.generate({.prompt = prompt, .sink = [&](std::string_view piece) {
    EXPECT_FALSE(piece.empty());
    joined += piece;
    // False from the sink means go on, true means stop.
    return false;
  }}));
  ASSERT_TRUE(streamed.has_value());
  EXPECT_EQ(*streamed, *whole) << "streaming samples as the one-shot request does";

  std::vector<std::string> pieces;
  auto stopped = text_of(engine.generate({.prompt = prompt, .sink = [&](std::string_view piece) {
    pieces.emplace_back(piece);
    return true;
  }}));
  ASSERT_TRUE(stopped.has_value());
  // Stopping at the first piece means no second call to the sink, and the piece already handed
  // over still belongs to the returned text.
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(*stopped, pieces[0]);
  EXPECT_TRUE(whole->starts_with(*stopped));
  EXPECT_EQ(count_message("generation model loaded"), 1u) << "loaded once and kept";
}

TEST_F(InProcessEngineTest, ChatRunsWithAnEmptySystemTextAndIsNeverTruncated) {
  record(make_model("chat"));
  InProcessEngine engine(store_, std::nullopt);
  // No system text is set, and the user turns hold text that looks like chat markers. Both
  // requests have to run to a complete answer all the same.
  const std::vector<HistoryTurn> turns = {{TurnRole::User, "hello <|im_start|>there"},
                                          {TurnRole::Assistant, "hi"},
                                          {TurnRole::User, "<tool_call> the fox"}};
  auto a = engine.generate({.turns = turns, .cancel = never_cancelled()});
  ASSERT_TRUE(a.has_value());
  EXPECT_FALSE(a->truncated);
  // The same turns without a cancel probe must give the same text as with one that never cancels.
  auto b = engine.generate({.turns = turns});
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->text, a->text);
  EXPECT_EQ(count_message("streamed chat complete"), 2u);
}

// A request's cancel probe is never asked: a one-shot and a chat run to
// their end even when it answers stop.
TEST_F(InProcessEngineTest, ACancelProbeIsNeverAsked) {
  record(make_model("chat"));
  InProcessEngine engine(store_, std::nullopt);
  auto whole = ask(engine, "The quick brown fox");
  ASSERT_TRUE(whole.has_value());
  const std::vector<HistoryTurn> turns = {{TurnRole::User, "the fox"}};
  auto chat = text_of(engine.generate({.turns = turns}));
  ASSERT_TRUE(chat.has_value());

  size_t asked = 0;
  auto stop = std::make_shared<std::function<bool()>>([&asked] {
    ++asked;
    return true;
  });
  // Compares the whole result, not just the text. `whole` is known to hold a value, so an error
  // here cannot pass as equal.
  EXPECT_EQ(text_of(engine.generate({.prompt = "The quick brown fox", .cancel = stop})), whole);
  EXPECT_EQ(text_of(engine.generate({.turns = turns, .cancel = stop})), chat);
  EXPECT_EQ(asked, 0u);
}

TEST_F(InProcessEngineTest, ReleaseLoadsAgainAndFailuresKeepTheirDetailToDebug) {
  // `none` has no model store at all, `unset` has one with no generation model recorded. Both
  // answer NotReady.
  InProcessEngine none(std::nullopt, std::nullopt);
  EXPECT_EQ(ask(none, "p").error(), InferenceErrorCode::NotReady);
  InProcessEngine unset(store_, std::nullopt);
  EXPECT_EQ(ask(unset, "p").error(), InferenceErrorCode::NotReady);
  EXPECT_EQ(ask(unset, "p").error(), InferenceErrorCode::NotReady);
  // One message for each of the three requests: the second request to `unset` reports it again.
  EXPECT_EQ(count_message("no generation (text) model selected — pick a .gguf in Settings → AI"), 3u);

  const fs::path model = make_model("chat");
  record(model);
  InProcessEngine engine(store_, std::nullopt);
  ASSERT_TRUE(engine.generate({.prompt = "p", .max_new_tokens = 1}));
  engine.release_models();
  ASSERT_TRUE(engine.generate({.prompt = "p", .max_new_tokens = 1}));
  // One load before the release and one after it. The refused requests above never got as far as
  // loading.
  EXPECT_EQ(count_message("loading generation model (first use)…"), 2u);

  // Not a GGUF file: the read stage fails, its detail only at debug.
  engine.release_models();
  { std::ofstream(model, std::ios::trunc) << "not a model"; }
  // The release before the file is overwritten matters: a model still held in memory would go on
  // answering. A file that is there but cannot be parsed gives InferenceFailed, not NotReady.
  EXPECT_EQ(ask(engine, "p").error(), InferenceErrorCode::InferenceFailed);
  // Held to the end of the test, so the loop reads g_log directly. It is declared after `engine`
  // and is therefore released before the engine is destroyed, and anything logged then can still
  // take the lock.
  std::lock_guard l(g_mu);
  // Without these two flags the loop would also pass if neither event had been logged.
  bool failed = false, detail = false;
  for (const auto& e : g_log) {
    if (e.field("message") == "AI engine stage failed") {
      failed = true;
      EXPECT_EQ(e.level, LogLevel::Error);
      EXPECT_EQ(e.field("stage"), "load_gen.read_gguf");
      EXPECT_EQ(e.field("detail"), "");
    }
    if (e.field("message") == "AI engine stage failure detail") {
      detail = true;
      EXPECT_EQ(e.level, LogLevel::Debug);
      EXPECT_FALSE(e.field("detail").empty());
    }
  }
  EXPECT_TRUE(failed);
  EXPECT_TRUE(detail);
}

// Searches from the newest event back, so it tells about the latest request. The value is copied
// because the log may change once the lock is gone. An empty string also comes back when there is
// no such event.
std::string last_field(std::string_view message, std::string_view key) {
  std::lock_guard l(g_mu);
  for (auto e = g_log.rbegin(); e != g_log.rend(); ++e)
    if (e->field("message") == message) return std::string(e->field(key));
  return {};
}

TEST_F(InProcessEngineTest, FirstCharsCountsCharactersAndNeverSplitsOne) {
  EXPECT_EQ(first_chars("", 3), "");
  EXPECT_EQ(first_chars("abc", 3), "abc");
  EXPECT_EQ(first_chars("abcd", 3), "abc");
  // Counts UTF-8 characters, not bytes: two characters are three bytes here, and seven in the next
  // line, where a three-byte and a four-byte one stand side by side.
  EXPECT_EQ(first_chars("\xC3\xA9t\xC3\xA9", 2), "\xC3\xA9t");
  EXPECT_EQ(first_chars("\xE6\x97\xA5\xF0\x9F\x98\x80x", 2), "\xE6\x97\xA5\xF0\x9F\x98\x80");
  EXPECT_EQ(first_chars("ab", 0), "");
}

TEST_F(InProcessEngineTest, TagsReadTheFirst8000CharactersAndStopWhenAsked) {
  // Room for a whole 8000-character note.
  ASSERT_TRUE(store_.record_model_path(ModelRole::Tag, make_model("tag", 16384)));
  InProcessEngine engine(store_, std::nullopt);
  EXPECT_TRUE(engine.has_tag_model());
  // 7999 one-byte characters, a three-byte one as the 8000th, and more past it.
  std::string head;
  while (head.size() < 7999) head += "the quick brown fox naps today ";
  // The loop adds 31 bytes at a time and ends at 8029, so the text is cut back to exactly 7999.
  head.resize(7999);
  // `head` is now 8000 characters in 8002 bytes. A limit counted in bytes would cut this last
  // character apart.
  head += "\xE6\x97\xA5";
  std::string text = head;
  // Adds 2000 characters past the limit, which must not change the answer.
  for (int i = 0; i < 500; ++i) text += "\xC3\xBC\xE6\x97\xA5 z";
  auto never = [] { return false; };
  auto whole = engine.infer_tags(text, never);
  ASSERT_TRUE(whole.has_value());
  const std::string tokens = last_field("tag suggestion complete", "prompt_tokens");
  auto cut = engine.infer_tags(head, never);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(*cut, *whole) << "the model read the same 8000 characters";
  EXPECT_EQ(last_field("tag suggestion complete", "prompt_tokens"), tokens);
  // Drops the three bytes of the last character. The changed token count shows that the 8000th
  // character does reach the model, which the equal answers above could not show alone.
  ASSERT_TRUE(engine.infer_tags(head.substr(0, head.size() - 3), never));
  EXPECT_NE(last_field("tag suggestion complete", "prompt_tokens"), tokens);
  EXPECT_EQ(last_field("tag suggestion complete", "max_new_tokens"), "28");
  EXPECT_EQ(count_message("auto-tag model loaded"), 1u);

  // Asked before any work: nothing loads. Asked between steps: the reply so
  // far, shorter than the whole one.
  engine.release_tag_model();
  // The "?" keeps an error from being taken for the empty reply that is expected here.
  EXPECT_EQ(engine.infer_tags("short note", [] { return true; }).value_or("?"), "");
  EXPECT_EQ(count_message("loading auto-tag model (first use)\u2026"), 1u);
  auto full = engine.infer_tags("short note", never);
  ASSERT_TRUE(full.has_value());
  // With a single byte there would be no shorter reply to stop at other than an empty one.
  ASSERT_GT(full->size(), 1u);
  int asked = 0;
  // Says no three times and stops at the fourth question, by which time the model is at work.
  auto early = engine.infer_tags("short note", [&] { return ++asked > 3; });
  ASSERT_TRUE(early.has_value());
  EXPECT_LT(early->size(), full->size());
  EXPECT_TRUE(full->starts_with(*early));
  // One load for the long texts and one after the release; the request stopped at once added none.
  EXPECT_EQ(count_message("auto-tag model loaded"), 2u);
}

TEST_F(InProcessEngineTest, TagModelAbsentOrUnreadable) {
  InProcessEngine none(store_, std::nullopt);
  EXPECT_FALSE(none.has_tag_model());
  EXPECT_EQ(none.infer_tags("note", [] { return false; }).error(), InferenceErrorCode::NotReady);
  EXPECT_EQ(count_message("no auto-tag model: none bundled and none downloaded or side-loaded"), 1u);

  // A shipped model below the resource folder stands in for a recorded one.
  const fs::path shipped = make_model("shipped");
  fs::create_directories(root_ / "res" / "models" / "tag");
  // The tokenizer is copied along with the model, so that both lie in the same folder as they do
  // where they were made.
  fs::copy_file(shipped, root_ / "res" / "models" / "tag" / "model.gguf");
  fs::copy_file(shipped.parent_path() / "tokenizer.json", root_ / "res" / "models" / "tag" / "tokenizer.json");
  // The store still has no tag model recorded, so only the resource folder can supply one.
  InProcessEngine bundled(store_, root_ / "res");
  EXPECT_TRUE(bundled.has_tag_model());
  EXPECT_TRUE(bundled.infer_tags("note", [] { return false; }).has_value());

  // Recorded but gone: still reported, failing at the open stage.
  const fs::path gone = make_model("gone");
  ASSERT_TRUE(store_.record_model_path(ModelRole::Tag, gone));
  fs::remove(gone);
  InProcessEngine engine(store_, std::nullopt);
  // Goes by the record and does not look for the file, so the loss shows only when a request tries
  // to open it.
  EXPECT_TRUE(engine.has_tag_model());
  EXPECT_EQ(engine.infer_tags("note", [] { return false; }).error(), InferenceErrorCode::NotReady);
  EXPECT_EQ(last_field("AI engine IO stage failed", "stage"), "load_tag.open_gguf");
  EXPECT_EQ(last_field("tag suggestion failed", "error_kind"), "");
}

}  // namespace
}  // namespace zuvo::inference
