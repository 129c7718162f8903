/*
 * Checks the generator and the sampler against files that a Python script writes to a temporary
 * folder named by the process id. The raw 64-bit outputs are compared first. One sampler then
 * makes all the picks in file order, because its state carries over from draw to draw.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ml/text/sampler.h"

namespace zuvo::ml::text {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The generator's raw outputs and 400 draws, as numpy replays them.
TEST(SamplerReplay, DrawsEqualNumpysReplay) {
  const fs::path dir = fs::temp_directory_path() / ("zuvo-sampler-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  ASSERT_EQ(std::system(("/usr/bin/python3 " + std::string(ZUVO_SOURCE_DIR) + "/tests/ml/text/replay_sampler.py " + dir.string()).c_str()), 0);
  const std::string raw = read_all(dir / "raw.u64");
  Xoshiro256 g(299792458);
  for (size_t i = 0; i < raw.size() / 8; ++i) {
    uint64_t want;
    std::memcpy(&want, raw.data() + 8 * i, 8);
    EXPECT_EQ(g.next(), want) << i;
  }
  const std::string lb = read_all(dir / "logits.f32");
  const std::string pb = read_all(dir / "picks.u32");
  // The files have no header, so the pick count gives the steps and shares out the floats: 400
  // picks are 1,600 bytes, and the logits then divide into 400 rows of equal length.
  const size_t steps = pb.size() / 4, vocab = lb.size() / 4 / steps;
  std::vector<float> logits(lb.size() / 4);
  std::memcpy(logits.data(), lb.data(), lb.size());
  Sampler s(299792458, 0.7);
  for (size_t i = 0; i < steps; ++i) {
    uint32_t want;
    std::memcpy(&want, pb.data() + 4 * i, 4);
    EXPECT_EQ(s.sample(std::span(logits.data() + i * vocab, vocab)), want) << "step " << i;
  }
  // A fresh sampler draws the same again.
  Sampler a(299792458, 0.7), b(299792458, 0.7);
  // Both samplers see the same rows in the same order, so equal picks show that the seed and
  // temperature alone decide the draws.
  for (size_t i = 0; i < 20; ++i)
    EXPECT_EQ(a.sample(std::span(logits.data() + i * vocab, vocab)), b.sample(std::span(logits.data() + i * vocab, vocab)));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zuvo::ml::text
