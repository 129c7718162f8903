#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "ml/gguf/gguf.h"
#include "ml/models/qwen2.h"
#include "ml/thread_pool.h"

namespace zuvo::ml::gguf {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

constexpr size_t kSteps = 8;
// llama.cpp rounds the activations of its quantised products to 8 bits (per
// 256 values with the K types, where its logits move furthest) and keeps its
// cache in halves: two best logits closer than this decide nothing.
constexpr float kTie = 0.1f;
constexpr float kTieKLow = 1.0f;  // Q2_K, Q3_K, Q5_K

// Greedy ids of our Qwen2 decoder on every generated file, as llama.cpp
// (through node-llama-cpp, same file, two threads) gives them. llama.cpp
// ends at a control token, where ours must pick one too.
TEST(LlamaOracle, GreedyIdsEqualLlamaCppsOnTheSameFiles) {
  const fs::path dir = fs::temp_directory_path() / ("zuvo-llama-oracle-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string src = ZUVO_SOURCE_DIR;
  ASSERT_EQ(std::system(("/usr/bin/python3 " + src + "/tests/ml/gguf/make_qwen2.py " + dir.string()).c_str()), 0);
  const std::string pb = slurp(dir / "prompt.u32");
  std::vector<uint32_t> prompt(pb.size() / 4);
  std::memcpy(prompt.data(), pb.data(), pb.size());
  std::string ids_arg;
  for (uint32_t t : prompt) ids_arg += (ids_arg.empty() ? "" : ",") + std::to_string(t);
  std::vector<std::string> names;
  std::string files;
  std::istringstream list(slurp(dir / "models.txt"));
  for (std::string name; std::getline(list, name);) {
    names.push_back(name);
    files += " " + (dir / (name + ".gguf")).string();
  }
  const fs::path out = dir / "greedy.json";
  const std::string cmd = "sh " + src + "/tests/oracles/run " + src + "/tests/oracles/llama node-llama-cpp greedy.mjs " +
                          out.string() + " " + std::to_string(kSteps) + " 2 " + ids_arg + files + " > " +
                          (dir / "oracle.log").string() + " 2>&1";
  const int rc = std::system(cmd.c_str());
  if (WIFEXITED(rc) && WEXITSTATUS(rc) == 77) {
    fs::remove_all(dir);
    GTEST_SKIP() << "oracle not installed";
  }
  ASSERT_EQ(rc, 0) << slurp(dir / "oracle.log");
  const auto want = nlohmann::json::parse(slurp(out));

  ThreadPool pool(2);
  size_t total_agreed = 0;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const fs::path path = dir / (name + ".gguf");
    auto file = open_file(path);
    ASSERT_TRUE(file) << file.error().message;
    auto model = qwen2::Qwen2Model::from_gguf(*file, &pool);
    ASSERT_TRUE(model) << model.error().message;
    const auto expected = want.at(path.string()).get<std::vector<uint32_t>>();
    ASSERT_FALSE(expected.empty());
    // Ours follows llama.cpp's ids; at each step its best id must be
    // llama.cpp's unless the two best logits make a tie.
    const float tie = name.starts_with("Q2_K") || name.starts_with("Q3_K") || name.starts_with("Q5_K") ? kTieKLow : kTie;
    auto logits = model->forward(prompt, 0);
    ASSERT_TRUE(logits) << logits.error().message;
    size_t agreed = 0;
    for (size_t i = 0; i <= expected.size() && i < kSteps; ++i) {
      std::vector<float> sorted = *logits;
      std::partial_sort(sorted.begin(), sorted.begin() + 2, sorted.end(), std::greater<float>());
      const uint32_t best = static_cast<uint32_t>(std::max_element(logits->begin(), logits->end()) - logits->begin());
      const bool clear = sorted[0] - sorted[1] >= tie;
      if (i == expected.size()) {
        if (clear) {
          EXPECT_GE(best, 297u) << "llama.cpp stopped where ours gives no control token";
        }
        break;
      }
      if (best == expected[i]) {
        ++agreed;
      } else if (clear) {
        ADD_FAILURE() << "step " << i << ": ours " << best << ", llama.cpp " << expected[i];
      }
      const uint32_t one[] = {expected[i]};
      logits = model->forward(one, static_cast<int64_t>(prompt.size() + i));
      ASSERT_TRUE(logits) << logits.error().message;
    }
    total_agreed += agreed;
  }
  EXPECT_GE(total_agreed, names.size() * kSteps * 3 / 4);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zuvo::ml::gguf
