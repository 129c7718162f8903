// The decoder's kept self-attention keys and values: whatever sequence
// follows whatever came before (longer, shorter, branching, repeated, after
// another window's encoder pass, with the keep switched off), the logits are
// those of a pass over the whole sequence, and greedy transcription keeps
// numpy's ids.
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

namespace zuvo::ml::whisper {
namespace {

namespace fs = std::filesystem;

// Two Python scripts, run once before the first test, write the models into a directory that every
// test shares. The first test then drives one model object through an ordered list of steps,
// decoding each sequence twice, with the keep and as a whole pass, and compares the logits. The
// second test runs the full transcription path and compares token ids with a JSON reference. The
// order of the steps matters, because each one is judged against what the steps before it left
// kept.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Copies the bytes into floats in the host's byte order, so no unaligned read takes place. Up to
// three trailing bytes are dropped: a 10-byte file gives 2 floats. A file that can't be opened
// reads as an empty string and so gives an empty vector.
std::vector<float> read_f32(const fs::path& p) {
  const std::string b = read_file(p);
  std::vector<float> v(b.size() / 4);
  std::memcpy(v.data(), b.data(), v.size() * 4);
  return v;
}

class DecodeCache : public ::testing::Test {
 protected:
  // The process id in the name keeps runs side by side apart, and remove_all clears what an
  // earlier process with the same id may have left.
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("zuvo-whisper-cache-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const std::string cmd =
        "/usr/bin/python3 " + std::string(ZUVO_SOURCE_DIR) + "/tests/ml/whisper/make_whisper.py " + dir_.string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const std::string deep = "/usr/bin/python3 " + std::string(ZUVO_SOURCE_DIR) +
                             "/tests/ml/whispercache/make_deep_whisper.py " + (dir_ / "deep").string();
    ASSERT_EQ(std::system(deep.c_str()), 0);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }
  static fs::path dir_;
};
fs::path DecodeCache::dir_;

double worst_difference(const std::vector<float>& a, const std::vector<float>& b) {
  EXPECT_EQ(a.size(), b.size());
  double worst = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) worst = std::max(worst, double(std::fabs(a[i] - b[i])));
  return worst;
}

// Three decoder layers: above the first, kept keys and values depend on the
// window's audio features.
TEST_F(DecodeCache, LogitsEqualAWholePassAfterAnyEarlierSequence) {
  auto cfg = parse_whisper_config(read_file(dir_ / "deep" / "config.json"));
  ASSERT_TRUE(cfg);
  ASSERT_EQ(cfg->decoder_layers, 3u);
  auto file = gguf::open_file(dir_ / "deep" / "model.gguf");
  ASSERT_TRUE(file);
  auto model = WhisperModel::from_gguf(*file, *cfg);
  ASSERT_TRUE(model) << model.error().message;
  auto samples = read_f32(dir_ / "samples.f32");
  // Pads with silence or cuts to exactly two windows, so that window 1 always has frames to
  // encode.
  samples.resize(2 * kWindowSamples, 0.0f);
  const auto mel = log_mel_spectrogram(samples, whisper_mel_filters(cfg->num_mel_bins), cfg->num_mel_bins, nullptr);
  const int64_t frames = 2 * kWindowFrames;
  model->encode(mel.data(), frames);

  // 16 positions, the decoder's whole context.
  const std::vector<uint32_t> seq{257, 258, 262, 263, 72, 101, 108, 108, 111, 32, 119, 111, 114, 108, 100, 33};
  auto prefix = [&](size_t n) { return std::vector<uint32_t>(seq.begin(), seq.begin() + static_cast<long>(n)); };
  // Agrees with seq at positions 0 to 5, has 65 in place of 108 at position 6, and the same ids
  // again at 7 to 9. Those later positions attend to position 6, so nothing kept from there on may
  // be used, equal ids or not.
  std::vector<uint32_t> branched = prefix(10);
  branched[6] = 65;
  struct Step {
    const char* what;
    std::vector<uint32_t> tokens;
    int window;  // the window encoded before this step, or -1 for the same
    bool keep = true;
  };
  std::vector<Step> steps;
  for (size_t n = 1; n <= seq.size(); ++n) steps.push_back({"one position longer", prefix(n), -1});
  steps.push_back({"the same sequence again", seq, -1});
  steps.push_back({"shorter than the one before", prefix(7), -1});
  steps.push_back({"branching at position 6", branched, -1});
  steps.push_back({"back on the first branch", prefix(12), -1});
  // The tokens equal those of the step before and only the audio differs, so a keep that compared
  // tokens alone would answer with the old window's values.
  steps.push_back({"after the next window's encoder pass", prefix(12), 1});
  steps.push_back({"after window 0 again", prefix(5), 0});
  steps.push_back({"longer after it", prefix(14), -1});
  steps.push_back({"with the keep off", prefix(15), -1, false});
  steps.push_back({"with the keep on again", prefix(16), -1, true});
  int window = 0;
  bool keep = true;
  for (const Step& s : steps) {
    if (s.window >= 0) {
      window = s.window;
      // The pointer moves by whole windows while the second argument stays the full spectrogram's
      // length, so for window 1 it is not the number of frames left.
      model->encode(mel.data() + window * kWindowFrames, frames);
    }
    // The assignment inside the call updates the tracker too. As the tracker starts at true, the
    // steps before the keep-off one run with the model's own default.
    if (s.keep != keep) model->set_self_attention_cache(keep = s.keep);
    // Both calls use the same model, so a whole pass also runs between any two cached ones and
    // must not upset what is kept.
    auto cached = model->decode_cached(s.tokens);
    auto whole = model->decode(s.tokens);
    ASSERT_TRUE(cached && whole) << s.what;
    EXPECT_LT(worst_difference(*cached, *whole), 1e-4) << s.what << " (" << s.tokens.size() << " tokens)";
  }
  // Outside the context or the vocabulary it fails, and the keep is not trusted after.
  std::vector<uint32_t> too_long = seq;
  too_long.push_back(1);
  EXPECT_FALSE(model->decode_cached(too_long));
  std::vector<uint32_t> bad = prefix(4);
  // Valid ids run from 0 to vocab_size - 1, so this is the first one outside.
  bad.push_back(cfg->vocab_size);
  EXPECT_FALSE(model->decode_cached(bad));
  auto after = model->decode_cached(prefix(9));
  ASSERT_TRUE(after);
  EXPECT_LT(worst_difference(*after, *model->decode(prefix(9))), 1e-4);
}

// numpy's greedy ids of both windows, with the keep on and off.
TEST_F(DecodeCache, GreedyIdsEqualNumpysWithAndWithoutTheKeep) {
  auto cfg = parse_whisper_config(read_file(dir_ / "config.json"));
  auto file = gguf::open_file(dir_ / "model.gguf");
  auto tok = text::Tokenizer::from_file(dir_ / "tokenizer.json");
  ASSERT_TRUE(cfg && file && tok);
  auto special = whisper_special_tokens(*tok);
  ASSERT_TRUE(special);
  const auto ref = nlohmann::json::parse(read_file(dir_ / "reference.json"));
  const auto samples = read_f32(dir_ / "samples.f32");
  const auto filters = whisper_mel_filters(cfg->num_mel_bins);
  for (bool keep : {true, false}) {
    // A new model for each setting, so nothing kept in the first run can help the second.
    auto model = WhisperModel::from_gguf(*file, *cfg);
    ASSERT_TRUE(model);
    model->set_self_attention_cache(keep);
    std::vector<std::vector<uint32_t>> ids;
    auto text = whisper_decode_audio(*model, *tok, *special, *cfg, filters, nullptr, samples, nullptr, &ids);
    ASSERT_TRUE(text) << text.error().message;
    ASSERT_EQ(ids.size(), 2u);
    for (size_t w = 0; w < 2; ++w)
      EXPECT_EQ(ids[w], ref["windows"][w].get<std::vector<uint32_t>>()) << "window " << w << (keep ? "" : " (keep off)");
  }
}

}  // namespace
}  // namespace zuvo::ml::whisper
