/*
 * Checks a Qwen2 decoder against logits that numpy computed for small generated GGUF files, and
 * checks which calls and files it refuses. The suite set-up runs a Python generator once into a
 * directory that the tests share; they only read from it, and changes are made on copies in
 * memory. The main test loads each listed model and feeds one prompt through the key-value cache
 * in several ways, comparing each answer with the stored row for that position. The other tests
 * cover cache positions and broken files.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "ml/gguf/gguf.h"
#include "ml/models/qwen2.h"
#include "ml/thread_pool.h"

namespace zuvo::ml::gguf {
namespace {

using qwen2::Qwen2Model;

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing reference file shows up
// later, in the caller's size check.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Qwen2Forward : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The process id keeps runs at the same time
  // apart, and anything left under that name is removed before the generator writes.
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("zuvo-qwen2-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const std::string cmd = "/usr/bin/python3 " + std::string(ZUVO_SOURCE_DIR) + "/tests/ml/gguf/make_qwen2.py " + dir_.string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }
  static fs::path dir_;
};
// The static member is only declared in the class, so it needs this definition outside it.
fs::path Qwen2Forward::dir_;

// `ref` holds one row of `vocab` values per prompt position, and `got` only the row asked for.
// With a vocabulary of 10, position 4 is compared with values 40 to 49. The caller must make sure
// that `ref` reaches that far.
void expect_logits(const std::vector<float>& got, const std::vector<double>& ref, size_t position, size_t vocab,
                   const std::string& what) {
  ASSERT_EQ(got.size(), vocab);
  double worst = 0, largest = 0;
  for (size_t i = 0; i < vocab; ++i) {
    worst = std::max(worst, std::fabs(got[i] - ref[position * vocab + i]));
    largest = std::max(largest, std::fabs(ref[position * vocab + i]));
  }
  EXPECT_LT(worst, 1e-4) << what << " at position " << position;
  // The tolerance is absolute, so reference logits near zero would let almost anything pass; at
  // least one must be larger than 0.5 in size.
  EXPECT_GT(largest, 0.5) << what << ": logits too small to tell";
}

// Every stored type, tied and untied: the prompt at once, then one token a
// step on the cache, then a restart at 0, each within 1e-4 of numpy.
TEST_F(Qwen2Forward, LogitsAgreeWithNumpyForEveryStoredType) {
  // The prompt is stored as raw 4-byte ids, copied as they are in the machine's byte order.
  const std::string pb = read_file(dir_ / "prompt.u32");
  std::vector<uint32_t> prompt(pb.size() / 4);
  std::memcpy(prompt.data(), pb.data(), pb.size());
  std::istringstream names(read_file(dir_ / "models.txt"));
  ThreadPool pool(2);
  int models = 0;
  for (std::string name; std::getline(names, name);) {
    SCOPED_TRACE(name);
    ++models;
    auto file = open_file(dir_ / (name + ".gguf"));
    ASSERT_TRUE(file) << file.error().message;
    auto model = Qwen2Model::from_gguf(*file, &pool);
    ASSERT_TRUE(model) << model.error().message;
    // The model has to go on working without the open file, since all the forward calls come after
    // this.
    file->close();
    const size_t vocab = static_cast<size_t>(model->config().n_vocab);
    const std::string rb = read_file(dir_ / (name + ".logits"));
    std::vector<double> ref(rb.size() / 8);
    std::memcpy(ref.data(), rb.data(), rb.size());
    // One row for each prompt position: this keeps the indexing in expect_logits inside `ref`.
    ASSERT_EQ(ref.size(), prompt.size() * vocab);

    // Five ids fill positions 0 to 4, and the answer is the row of the last one, 4.
    auto first = model->forward(std::span(prompt.data(), 5), 0);
    ASSERT_TRUE(first) << first.error().message;
    expect_logits(*first, ref, 4, vocab, "prefill");
    // Position p equals the number of ids already cached, so each step continues exactly where the
    // last one ended.
    for (size_t p = 5; p < prompt.size(); ++p) {
      auto next = model->forward(std::span(prompt.data() + p, 1), static_cast<int64_t>(p));
      ASSERT_TRUE(next) << next.error().message;
      expect_logits(*next, ref, p, vocab, "step");
    }
    // The cache now holds the whole prompt. Starting again at 0 must give row 2 as if the later
    // entries were not there.
    auto again = model->forward(std::span(prompt.data(), 3), 0);
    ASSERT_TRUE(again) << again.error().message;
    expect_logits(*again, ref, 2, vocab, "restart");
  }
  // Without this count, an empty or short models.txt would pass the loop unnoticed.
  EXPECT_EQ(models, 19);
}

// The context is 64 long, so valid positions run from 0 to 63. The calls build on each other: 63
// ids fill 0 to 62, which makes 63 the next free position.
TEST_F(Qwen2Forward, CacheAndContextLimitsFail) {
  auto file = open_file(dir_ / "F32.gguf");
  ASSERT_TRUE(file);
  auto model = Qwen2Model::from_gguf(*file, nullptr);
  ASSERT_TRUE(model) << model.error().message;
  EXPECT_EQ(model->config().context_length, 64);
  EXPECT_EQ(model->config().n_head_kv, 2);
  std::vector<uint32_t> ids(64, 5);
  EXPECT_FALSE(model->forward(std::span(ids.data(), 1), 1));  // nothing cached yet
  ASSERT_TRUE(model->forward(std::span(ids.data(), 63), 0));
  EXPECT_TRUE(model->forward(std::span(ids.data(), 1), 63));   // the last position
  EXPECT_FALSE(model->forward(std::span(ids.data(), 1), 64));  // past the context
  // 64 ids starting at 1 would end at position 64, one past the last.
  EXPECT_FALSE(model->forward(std::span(ids.data(), 65 - 1), 1));
  // Position 0 is valid for a restart, so only the id itself can make this call fail.
  const uint32_t bad = 300;
  EXPECT_FALSE(model->forward(std::span(&bad, 1), 0));
}

// A file of another architecture, or lacking a tensor, or holding one of a
// type not kept, is refused when the weights are built.
TEST_F(Qwen2Forward, OtherFilesFailToBuild) {
  const std::string bytes = read_file(dir_ / "Q8_0.gguf");
  // Each replacement is as long as the text it replaces, so length prefixes and data offsets in
  // the file stay right and the container still parses.
  auto patch = [&](const std::string& from, const std::string& to) {
    std::string b = bytes;
    const size_t at = b.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    b.replace(at, from.size(), to);
    return b;
  };
  struct Case {
    const char* what;
    std::string bytes;
    const char* message;
  };
  // The explicit length 13 covers the 8-byte string length and five letters; without it the
  // literal would end at its first zero byte.
  const std::vector<Case> cases = {
      // "general.architecture" is the first value: a five-letter other name.
      {"llama file", patch(std::string("\x05\0\0\0\0\0\0\0qwen2", 13), std::string("\x05\0\0\0\0\0\0\0llama", 13)), "architecture"},
      {"missing tensor", patch("blk.1.ffn_up.weight", "blk.1.ffn_xx.weight"), "blk.1.ffn_up.weight"},
      {"missing key", patch("qwen2.block_count", "qwen2.block_cnunt"), "block_count"},
  };
  for (const Case& c : cases) {
    // Reading must succeed here, so that the refusal comes from the model build and names what is
    // wrong.
    auto f = read_bytes(std::span(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()));
    ASSERT_TRUE(f) << c.what << ": " << f.error().message;
    auto m = Qwen2Model::from_gguf(*f, nullptr);
    ASSERT_FALSE(m) << c.what;
    EXPECT_NE(m.error().message.find(c.message), std::string::npos) << c.what << ": " << m.error().message;
  }
  // A kept name of a type not kept: the embedding's type number becomes Q8_1's.
  {
    auto f = read_bytes(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    ASSERT_TRUE(f);
    // The type is changed after parsing, so it is from_gguf that meets it and not the file reader.
    File changed = std::move(*f);
    for (auto& t : changed.tensors)
      if (t.name == "token_embd.weight") t.type = 9;
    auto m = Qwen2Model::from_gguf(changed, nullptr);
    ASSERT_FALSE(m);
    EXPECT_NE(m.error().message.find("unsupported type"), std::string::npos) << m.error().message;
  }
}

}  // namespace
}  // namespace zuvo::ml::gguf
