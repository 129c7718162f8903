// scripts/whisper-to-gguf on a small random-weight checkpoint written in the
// published Transformers layout: the converted folder is accepted for
// transcription and transcribes as numpy does over the stored weights; a
// folder that is not such a checkpoint is refused with a sentence.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/inference/model_store.h"
#include "ml/gguf/gguf.h"
#include "ml/models/whisper.h"
#include "ml/text/tokenizer.h"

namespace zuvo::ml::whisper {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes. A file that can't be opened gives an empty string rather than
// an error, so a missing output shows up only when its contents are parsed or compared.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The trailing space is part of the command: script paths are appended directly after it.
const std::string kPython = "/usr/bin/python3 ";
const std::string kSource = ZUVO_SOURCE_DIR;

// Gives each test a fresh folder holding a generated checkpoint, and runs the converter on it as a
// separate process.
class WhisperConvert : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folders; a
    // leftover under a reused id is removed first.
    dir_ = fs::temp_directory_path() / ("zuvo-whisper-convert-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs without its
    // checkpoint.
    ASSERT_EQ(std::system((kPython + kSource + "/tests/core/whisperconvert/make_checkpoint.py " + dir_.string()).c_str()), 0);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The converter's exit code; its message in `said`.
  int convert(const fs::path& checkpoint, const fs::path& out, std::string* said = nullptr) const {
    const fs::path log = dir_ / "convert.log";
    // Both output streams go to the log, which each run overwrites, so `said` holds the messages
    // of this run alone.
    const int rc = std::system((kPython + kSource + "/scripts/whisper-to-gguf " + checkpoint.string() + " " +
                                out.string() + " > " + log.string() + " 2>&1").c_str());
    if (said) *said = read_file(log);
    // std::system returns a wait status, not the exit code: on Linux an exit with 1 arrives as
    // 256. A run ended by a signal has no exit code and is reported as -1.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }
  fs::path dir_;
};

TEST_F(WhisperConvert, TheConvertedCheckpointTranscribesAsNumpyDoes) {
  const fs::path out = dir_ / "converted";
  std::string said;
  // Everything below reads from the converted folder, so a failed conversion ends the test here
  // and prints the converter's message.
  ASSERT_EQ(convert(dir_ / "checkpoint", out, &said), 0) << said;
  EXPECT_TRUE(inference::check_model_for_role(inference::ModelRole::Transcription, out / "model.gguf"));

  auto cfg = parse_whisper_config(read_file(out / "config.json"));
  ASSERT_TRUE(cfg) << cfg.error().message;
  auto file = gguf::open_file(out / "model.gguf");
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ(file->string("general.architecture"), "whisper");
  EXPECT_EQ(file->tensor("proj_out.weight"), nullptr) << "the tied output projection is the token embedding";
  auto model = WhisperModel::from_gguf(*file, *cfg);
  ASSERT_TRUE(model) << model.error().message;
  auto tok = text::Tokenizer::from_file(out / "tokenizer.json");
  ASSERT_TRUE(tok);
  auto special = whisper_special_tokens(*tok);
  ASSERT_TRUE(special);
  // The samples are bare 32-bit floats without a header, four bytes each, so 64000 bytes would
  // make 16000 samples. They are copied as they stand, in the machine's own byte order.
  const std::string bytes = read_file(dir_ / "samples.f32");
  std::vector<float> samples(bytes.size() / 4);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
  std::vector<std::vector<uint32_t>> ids;
  // The text is only checked for success. What is compared with the reference is `ids`, which
  // receives one list of token ids per audio window.
  auto text = whisper_decode_audio(*model, *tok, *special, *cfg, whisper_mel_filters(cfg->num_mel_bins), nullptr,
                                   samples, nullptr, &ids);
  ASSERT_TRUE(text) << text.error().stage << ": " << text.error().message;
  const auto ref = nlohmann::json::parse(read_file(dir_ / "reference.json"));
  // The window counts must agree before the loop indexes both sides by the same w.
  ASSERT_EQ(ids.size(), ref["windows"].size());
  for (size_t w = 0; w < ids.size(); ++w)
    EXPECT_EQ(ids[w], ref["windows"][w].get<std::vector<uint32_t>>()) << "window " << w;
}

// Each case spoils a new copy of the good checkpoint in one way, so a refusal can be put down to
// that single change.
TEST_F(WhisperConvert, AFolderThatIsNoWhisperCheckpointIsRefused) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*spoil)(const fs::path& ckpt);
    const char* sentence;
  };
  const Case cases[] = {
      {"no tokenizer.json", [](const fs::path& c) { fs::remove(c / "tokenizer.json"); }, "tokenizer.json is missing"},
      {"another model type",
       [](const fs::path& c) {
         // The config is read completely before the output stream below opens, since opening it
         // empties the same file. That stream is a temporary, so it is flushed and closed before
         // the converter starts.
         auto j = nlohmann::json::parse(read_file(c / "config.json"));
         j["model_type"] = "llama";
         std::ofstream(c / "config.json") << j.dump();
       },
       "describes a llama model, not Whisper"},
      {"a config without d_model",
       [](const fs::path& c) {
         auto j = nlohmann::json::parse(read_file(c / "config.json"));
         j.erase("d_model");
         std::ofstream(c / "config.json") << j.dump();
       },
       "config.json lacks d_model"},
      {"weights that are no safetensors file",
       [](const fs::path& c) { std::ofstream(c / "model.safetensors", std::ios::trunc) << "\xff\xff\xff\xff\xff\xff\xff\x7f{}"; },
       "is not a safetensors file"},
      {"no weights", [](const fs::path& c) { fs::remove(c / "model.safetensors"); }, "holds no model.safetensors"},
  };
  for (const Case& c : cases) {
    const fs::path ckpt = dir_ / "spoiled";
    // The copy of the previous case has to go first: fs::copy without options fails on files that
    // already exist.
    fs::remove_all(ckpt);
    fs::copy(dir_ / "checkpoint", ckpt);
    c.spoil(ckpt);
    std::string said;
    EXPECT_EQ(convert(ckpt, dir_ / "out-spoiled", &said), 1) << c.what;
    // Python also exits with 1 on an uncaught exception, so the exit code alone can't tell a
    // refusal from a crash; the expected sentence can.
    EXPECT_NE(said.find(c.sentence), std::string::npos) << c.what << ": " << said;
    // The output folder is shared by the cases and not cleared in between, so a model written by
    // one case would fail the later ones as well.
    EXPECT_FALSE(fs::exists(dir_ / "out-spoiled" / "model.gguf")) << c.what;
  }
}

}  // namespace
}  // namespace zuvo::ml::whisper
