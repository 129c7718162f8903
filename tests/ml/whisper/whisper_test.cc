/*
 * Runs the Whisper code on a model that a Python script generates and compares the results with
 * reference files from the same script. The filters and the log-mel values are compared directly;
 * recordings then go through whisper_decode_audio, which hands each window's text to a sink and
 * its ids to an output vector. The model keeps the window it last worked on, so the order of runs
 * matters where a test queries it afterwards. The last test feeds in configs, a tokenizer and a
 * model shape that have to be refused.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ml/gguf/gguf.h"
#include "ml/models/whisper.h"
#include "ml/text/tokenizer.h"
#include "ml/thread_pool.h"

namespace zuvo::ml::whisper {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Copies whole floats only: 10 bytes would give 2 floats, and the 2 bytes left over are ignored.
// The bytes are taken in the machine's own order.
std::vector<float> read_f32(const fs::path& p) {
  const std::string b = read_file(p);
  std::vector<float> v(b.size() / 4);
  std::memcpy(v.data(), b.data(), v.size() * 4);
  return v;
}

class WhisperReference : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("zuvo-whisper-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const std::string cmd =
        "/usr/bin/python3 " + std::string(ZUVO_SOURCE_DIR) + "/tests/ml/whisper/make_whisper.py " + dir_.string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // Holds together what whisper_decode_audio takes besides the pool, the samples and the outputs.
  struct Loaded {
    WhisperConfig cfg;
    WhisperModel model;
    text::Tokenizer tok;
    WhisperSpecialTokens special;
    std::vector<float> filters;
  };
  // The order follows the dependencies: the config shapes the model and sets the number of mel
  // bins, and the special tokens are looked up in the loaded tokenizer. Each call builds a new
  // model, so no test sees a window left by another.
  static Loaded load() {
    auto cfg = parse_whisper_config(read_file(dir_ / "config.json"));
    EXPECT_TRUE(cfg) << cfg.error().message;
    auto file = gguf::open_file(dir_ / "model.gguf");
    EXPECT_TRUE(file) << file.error().message;
    auto model = WhisperModel::from_gguf(*file, *cfg);
    EXPECT_TRUE(model) << model.error().message;
    auto tok = text::Tokenizer::from_file(dir_ / "tokenizer.json");
    EXPECT_TRUE(tok);
    auto special = whisper_special_tokens(*tok);
    EXPECT_TRUE(special);
    auto filters = whisper_mel_filters(cfg->num_mel_bins);
    return Loaded{*cfg, std::move(*model), std::move(*tok), *special, std::move(filters)};
  }
  static fs::path dir_;
};
fs::path WhisperReference::dir_;

TEST_F(WhisperReference, FilterbankAndLogMelEqualNumpys) {
  const auto filters = whisper_mel_filters(80);
  const auto ref = read_f32(dir_ / "filters.f32");
  ASSERT_EQ(filters.size(), ref.size());
  // The filters have to match exactly, while the spectrogram computed from them below is allowed a
  // small difference.
  for (size_t i = 0; i < ref.size(); ++i) ASSERT_EQ(filters[i], ref[i]) << i;

  auto samples = read_f32(dir_ / "samples.f32");
  // Pads the recording with silence to whole windows: 480,001 samples grow to 960,000, which gives
  // the two windows of frames expected below.
  samples.resize(2 * kWindowSamples, 0.0f);
  const auto mel_ref = read_f32(dir_ / "mel.f32");
  ThreadPool pool(4);
  const auto mel = log_mel_spectrogram(samples, filters, 80, &pool);
  ASSERT_EQ(mel.size(), mel_ref.size());
  ASSERT_EQ(mel.size(), 80u * 2 * kWindowFrames);
  double worst = 0;
  // Keeps the largest difference, so a failure reports how far off the worst value is.
  for (size_t i = 0; i < mel.size(); ++i) worst = std::max(worst, static_cast<double>(std::fabs(mel[i] - mel_ref[i])));
  EXPECT_LT(worst, 2e-5);
}

// 480,001 samples: two windows, each with numpy's greedy ids after its
// detected language, the texts on the sink in order and joined.
TEST_F(WhisperReference, GreedyIdsPerWindowEqualNumpys) {
  Loaded m = load();
  const auto ref = nlohmann::json::parse(read_file(dir_ / "reference.json"));
  const auto samples = read_f32(dir_ / "samples.f32");
  ASSERT_EQ(samples.size(), static_cast<size_t>(kWindowSamples + 1));
  ThreadPool pool(2);
  std::vector<std::string> segments;
  std::vector<std::vector<uint32_t>> ids;
  auto text = whisper_decode_audio(m.model, m.tok, m.special, m.cfg, m.filters, &pool, samples,
                                   [&](const std::string& s) {
                                     segments.push_back(s);
                                     // Returning false asks for the next window; the sink further
                                     // down returns true to stop.
                                     return false;
                                   },
                                   &ids);
  ASSERT_TRUE(text) << text.error().stage << ": " << text.error().message;
  ASSERT_EQ(ids.size(), 2u);
  std::string joined;
  for (size_t w = 0; w < 2; ++w) {
    // The ids are compared before any text, so a wrong token shows even where two id lists would
    // decode to the same string.
    EXPECT_EQ(ids[w], ref["windows"][w].get<std::vector<uint32_t>>()) << "window " << w;
    auto t = m.tok.decode(ref["windows"][w].get<std::vector<uint32_t>>(), true);
    ASSERT_TRUE(t);
    if (!t->empty()) joined += *t;
  }
  EXPECT_EQ(*text, joined);
  EXPECT_EQ(segments.size(), 2u);

  // A sink that stops on the first window ends with that window's text.
  ids.clear();
  // This run also prepares the language check below. The full run ended on the second window;
  // stopping here after the first leaves that one in the model.
  auto first = whisper_decode_audio(m.model, m.tok, m.special, m.cfg, m.filters, &pool, samples,
                                    [](const std::string&) { return true; }, &ids);
  ASSERT_TRUE(first);
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(*first, segments[0]);

  // The model still holds window 0: its language is numpy's.
  const uint32_t sot[] = {m.special.sot};
  // Given only the start token, the decoder scores what follows it, which is where the language
  // token stands.
  auto logits = m.model.decode(sot);
  ASSERT_TRUE(logits);
  uint32_t lang = m.special.languages.front().second;
  // Picks the highest score among the language ids only. On a tie the later entry wins, because it
  // replaces the current one unless it is strictly lower: scores 2, 5, 5 select the third.
  for (const auto& l : m.special.languages)
    if (!((*logits)[l.second] < (*logits)[lang])) lang = l.second;
  EXPECT_EQ(lang, ref["language"].get<uint32_t>());
  EXPECT_EQ(m.special.languages.size(), 3u);
}

TEST_F(WhisperReference, WindowCountFollowsTheSampleCount) {
  Loaded m = load();
  auto samples = read_f32(dir_ / "samples.f32");
  struct Case {
    size_t n;
    size_t windows;
  } cases[] = {{0, 0}, {1, 1}, {static_cast<size_t>(kWindowSamples), 1}, {static_cast<size_t>(kWindowSamples) + 1, 2}};
  // The count is the sample count divided by 480,000 and rounded up: 0 gives 0, 1 and 480,000 give
  // 1, and 480,001 gives 2. One model serves all four cases, so each run also follows on from the
  // state of the one before. The null pool covers decoding without worker threads.
  for (const Case& c : cases) {
    std::vector<std::vector<uint32_t>> ids;
    int calls = 0;
    auto text = whisper_decode_audio(m.model, m.tok, m.special, m.cfg, m.filters, nullptr,
                                     std::span(samples.data(), c.n), [&](const std::string&) {
                                       ++calls;
                                       return false;
                                     },
                                     &ids);
    ASSERT_TRUE(text) << c.n;
    EXPECT_EQ(ids.size(), c.windows) << c.n;
    for (const auto& w : ids) {
      EXPECT_GE(w.size(), 1u) << "eot is barred at the first step";
      // A window may use at most half of the decoder's positions; a config with 16 would allow 8
      // ids.
      EXPECT_LE(w.size(), m.cfg.max_target_positions / 2);
      for (uint32_t id : w) EXPECT_LT(id, 256u) << "special and timestamp tokens are suppressed";
    }
    if (c.n == 0) {
      // With no samples there is no window, so the sink must not be called even with an empty
      // text.
      EXPECT_EQ(calls, 0);
    }
  }
}

TEST_F(WhisperReference, BadConfigsTokenizersAndFilesFail) {
  struct Case {
    const char* json;
    bool ok;
  } cases[] = {{R"({"num_mel_bins":80,"max_source_positions":1500,"d_model":64,"encoder_attention_heads":4,
                   "encoder_layers":1,"vocab_size":280,"max_target_positions":16,"decoder_attention_heads":4,
                   "decoder_layers":1})", true},
               {R"({"num_mel_bins":80,"max_source_positions":1500,"d_model":64,"encoder_attention_heads":4,
                   "encoder_layers":1,"max_target_positions":16,"decoder_attention_heads":4,"decoder_layers":1})",
                false},
               {R"({"num_mel_bins":-1})", false},
               {R"({"num_mel_bins":80} x)", false},
               {"[]", false}};
  // The first config is complete and the second differs from it only in lacking vocab_size. The
  // others have a negative count, text after the closing brace, and an array in place of an
  // object.
  for (const Case& c : cases) {
    auto cfg = parse_whisper_config(c.json);
    EXPECT_EQ(cfg.has_value(), c.ok) << c.json;
    if (cfg) {
      // The accepted config does not name suppress_tokens, so the list has to default to empty.
      EXPECT_TRUE(cfg->suppress_tokens.empty());
    }
  }

  // Without "<|endoftext|>" the special tokens fail at their stage.
  auto doc = nlohmann::json::parse(read_file(dir_ / "tokenizer.json"));
  // Relies on <|endoftext|> being the first added token in the generated file; the exact message
  // checked below would differ if another one were removed. The definition still loads, so the
  // failure belongs to the special-token lookup.
  doc["added_tokens"].erase(doc["added_tokens"].begin());
  auto tok = text::Tokenizer::from_json(doc.dump());
  ASSERT_TRUE(tok);
  auto special = whisper_special_tokens(*tok);
  ASSERT_FALSE(special);
  EXPECT_EQ(special.error().stage, "transcribe.tokens");
  EXPECT_EQ(special.error().message, "tokenizer missing <|endoftext|>");

  // A Qwen2-shaped or truncated tensor directory is not a Whisper model.
  auto cfg = parse_whisper_config(read_file(dir_ / "config.json"));
  ASSERT_TRUE(cfg);
  // Changed after parsing, so the config itself is accepted and the file still opens. Only the
  // match between d_model and the stored tensors is broken, and from_gguf has to notice it.
  cfg->d_model = 32;
  auto file = gguf::open_file(dir_ / "model.gguf");
  ASSERT_TRUE(file);
  EXPECT_FALSE(WhisperModel::from_gguf(*file, *cfg));
}

}  // namespace
}  // namespace zuvo::ml::whisper
