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

#include "core/inference/onboard_engine.h"
#include "core/log.h"

namespace zuvo::inference {
namespace {

namespace fs = std::filesystem;

// Guards g_log, which the log sink writes and the tests read.
std::mutex g_mu;
std::vector<LogEvent> g_log;
void capture(const LogEvent& e) {
  std::lock_guard l(g_mu);
  g_log.push_back(e);
}
// Counts exact matches of the whole message, so a changed log text shows up as a wrong count.
size_t count_message(std::string_view message) {
  std::lock_guard l(g_mu);
  size_t n = 0;
  for (const auto& e : g_log) n += e.field("message") == message;
  return n;
}

class OnboardEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zuvo-onboard-XXXXXX";
    root_ = mkdtemp(tmpl);
    store_.local_data = root_ / "state";
    store_.app_data = root_ / "data";
    {
      // Cleared before the sink is set, so each test counts from zero.
      std::lock_guard l(g_mu);
      g_log.clear();
    }
    set_log_sink(capture);
  }
  void TearDown() override {
    // The sink goes first, so nothing logged after the test lands in g_log.
    set_log_sink(nullptr);
    fs::remove_all(root_);
  }
  fs::path make_model(const std::string& name) const {
    const fs::path dir = root_ / "own" / name;
    const std::string cmd = "/usr/bin/python3 " + std::string(ZUVO_SOURCE_DIR) +
                            "/tests/desktop/onboard/make_chat_model.py model '" + dir.string() + "' 1024";
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot
    // be used in a function that returns one.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return dir / "model.gguf";
  }
  // A failed ASSERT leaves only this helper; the test that called it runs on.
  void record(const fs::path& model) const { ASSERT_TRUE(store_.record_model_path(ModelRole::Generation, model)); }

  fs::path root_;
  ModelStore store_;
};

TEST_F(OnboardEngine, StreamingHandsOnlyWhatWasAddedAndStopsWhenAsked) {
  record(make_model("chat"));
  InProcessEngine engine(store_, std::nullopt);
  const std::string prompt = "The quick brown fox naps today";
  // The one-shot answer is the yardstick for both streams below. It must not be empty, or the sink
  // would have no piece to stop on.
  auto whole = engine.infer(prompt);
  ASSERT_TRUE(whole.has_value());
  ASSERT_FALSE(whole->empty());

  std::string joined;
  // Returning false from the sink asks for more; returning true, as the second stream does, ends
  // the generation.
  auto streamed = engine.infer_stream(prompt, [&](std::string_view piece) {
    EXPECT_FALSE(piece.empty());
    joined += piece;
    return false;
  });
  ASSERT_TRUE(streamed.has_value());
  EXPECT_EQ(*streamed, *whole) << "streaming samples as the one-shot request does";

  std::vector<std::string> pieces;
  auto stopped = engine.infer_stream(prompt, [&](std::string_view piece) {
    pieces.emplace_back(piece);
    return true;
  });
  ASSERT_TRUE(stopped.has_value());
  // Stopping takes effect at once: one piece arrives, and the returned text is that piece alone, a
  // prefix of the full answer.
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(*stopped, pieces[0]);
  EXPECT_TRUE(whole->starts_with(*stopped));
  EXPECT_EQ(count_message("generation model loaded"), 1u) << "loaded once and kept";
}

TEST_F(OnboardEngine, ChatRunsWithAnEmptySystemTextAndIsNeverTruncated) {
  record(make_model("chat"));
  InProcessEngine engine(store_, std::nullopt);
  // The user texts contain chat control markers on purpose, so the prompt has to cope with them as
  // ordinary message content.
  const std::vector<HistoryTurn> turns = {{TurnRole::User, "hello <|im_start|>there"},
                                          {TurnRole::Assistant, "hi"},
                                          {TurnRole::User, "<tool_call> the fox"}};
  auto a = engine.chat_with_truncation("", turns, nullptr, never_cancelled());
  ASSERT_TRUE(a.has_value());
  EXPECT_FALSE(a->truncated);
  auto b = engine.chat("", turns, nullptr, never_cancelled());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*b, a->text);
  // One event for each of the two calls, logged although no sink was given.
  EXPECT_EQ(count_message("streamed chat complete"), 2u);
}

TEST_F(OnboardEngine, ReleaseLoadsAgainAndFailuresKeepTheirDetailToDebug) {
  // No store at all, while unset below has a store without a marker. Both answer NotReady.
  InProcessEngine none(std::nullopt, std::nullopt);
  EXPECT_EQ(none.infer("p").error(), InferenceErrorCode::NotReady);
  InProcessEngine unset(store_, std::nullopt);
  EXPECT_EQ(unset.infer("p").error(), InferenceErrorCode::NotReady);
  EXPECT_EQ(unset.infer("p").error(), InferenceErrorCode::NotReady);
  // One from none and two from unset: the message is logged at each refusal, not just the first.
  EXPECT_EQ(count_message("no generation (text) model selected — pick a .gguf in Settings → AI"), 3u);

  const fs::path model = make_model("chat");
  record(model);
  InProcessEngine engine(store_, std::nullopt);
  ASSERT_TRUE(engine.infer_limited("p", 1));
  engine.release_models();
  ASSERT_TRUE(engine.infer_limited("p", 1));
  // Two loads for two requests, because of the release between them. Without it the kept model
  // would have served the second.
  EXPECT_EQ(count_message("loading generation model (first use)…"), 2u);

  // Not a GGUF file: the read stage fails, its detail only at debug.
  engine.release_models();
  { std::ofstream(model, std::ios::trunc) << "not a model"; }
  // The marker still names an existing file, so this is a failed stage and not NotReady. The
  // release before it forces the file to be read again.
  EXPECT_EQ(engine.infer("p").error(), InferenceErrorCode::InferenceFailed);
  // Taken only after the last engine call: capture locks the same mutex, and std::mutex must not
  // be locked twice by one thread.
  std::lock_guard l(g_mu);
  // The checks in the loop run only for matching events, so these flags prove that both events
  // were logged at all.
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

}  // namespace
}  // namespace zuvo::inference
