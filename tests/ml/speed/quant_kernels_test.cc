// The vector dots of every kept type against the scalar reference and numpy,
// at the row lengths of a 0.5B Qwen2 (896 wide, 4864 in the feed-forward's
// down projection): long rows catch a kernel that drifts or misplaces one value.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ml/gguf/gguf.h"
#include "ml/quant/quant.h"

namespace zuvo::ml::gguf {
namespace {

using namespace quant;

namespace fs = std::filesystem;

std::vector<uint8_t> read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ModelSizeKernels : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zuvo-quant-sizes-" + std::to_string(::getpid()) + "-" + std::to_string(GetParam()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const std::string cmd = "/usr/bin/python3 " + std::string(ZUVO_SOURCE_DIR) + "/tests/ml/gguf/make_quant.py " +
                            dir_.string() + " 6 " + std::to_string(GetParam());
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// Every type whose blocks divide the row: the fast expansion a prompt's
// products use equals the reference bit for bit, and each row's dot five ways: the
// scalar reference, the AVX2 kernel, the chosen one, the one given the
// sums of x and the one over x prepared for many rows, each within the type's tolerance of numpy's float64 dot of the
// same dequantised values, and the AVX2 one within it of the scalar one.
TEST_P(ModelSizeKernels, VectorDotsAgreeWithScalarAndNumpy) {
  const int cols = GetParam();
  const auto xb = read_all(dir_ / "x.f32");
  ASSERT_EQ(xb.size(), static_cast<size_t>(cols) * 4);
  std::vector<float> x(static_cast<size_t>(cols));
  std::memcpy(x.data(), xb.data(), xb.size());
  std::vector<double> sums(x.size() / 32);
  sums_of_32(x.data(), cols, sums.data());
  PreparedInput prepared;
  prepare_input(x.data(), cols, prepared);
  const char* names[] = {"F32", "F16", "BF16", "Q8_0", "Q4_0", "Q4_1", "Q5_0", "Q5_1",
                         "Q2_K", "Q3_K", "Q4_K", "Q5_K", "Q6_K"};
  int checked = 0;
  for (const char* name : names) {
    SCOPED_TRACE(name);
    auto file = open_file(dir_ / (std::string(name) + ".gguf"));
    const auto type = [&] {
      for (uint32_t t = 0; t <= 30; ++t)
        if (auto q = supported_quant_type(t); q && quant_type_name(*q) == name) return *q;
      return QuantType::F32;
    }();
    if (cols % static_cast<int>(quant_type_size(type).block_values) != 0) {
      EXPECT_FALSE(fs::exists(dir_ / (std::string(name) + ".gguf")));
      continue;
    }
    ASSERT_TRUE(file) << file.error().message;
    auto w = read_quant_tensor(*file, "w");
    ASSERT_TRUE(w) << w.error().message;
    ASSERT_EQ(w->type, type);
    ASSERT_EQ(w->cols, cols);
    const auto deq = read_all(dir_ / (std::string(name) + ".deq"));
    const auto dots = read_all(dir_ / (std::string(name) + ".dot"));
    ASSERT_EQ(deq.size(), static_cast<size_t>(w->rows * cols * 4));
    ASSERT_EQ(dots.size(), static_cast<size_t>(w->rows * 8));
    std::vector<float> row(static_cast<size_t>(cols));
    for (int64_t r = 0; r < w->rows; ++r) {
      w->dequantize(r, row.data());
      ASSERT_EQ(std::memcmp(row.data(), deq.data() + r * cols * 4, row.size() * 4), 0) << "row " << r;
      std::vector<float> fast(row.size(), -1.0f);
      dequantize_row_fast(type, w->row(r), fast.data(), cols);
      EXPECT_EQ(std::memcmp(fast.data(), row.data(), row.size() * 4), 0) << "fast expansion, row " << r;
      double ref;
      std::memcpy(&ref, dots.data() + r * 8, 8);
      double magnitude = 0;
      for (size_t i = 0; i < row.size(); ++i) magnitude += std::fabs(static_cast<double>(row[i]) * x[i]);
      const double tol = 1e-5 * magnitude + 1e-6;
      const float scalar = dot_row_scalar(type, w->row(r), x.data(), cols);
      EXPECT_NEAR(scalar, ref, tol) << "scalar row " << r;
      EXPECT_NEAR(w->row_dot(r, x.data()), ref, tol) << "chosen row " << r;
      EXPECT_NEAR(dot_row_summed(type, w->row(r), x.data(), sums.data(), cols), ref, tol) << "summed row " << r;
      EXPECT_NEAR(dot_row_prepared(type, w->row(r), prepared), ref, tol) << "prepared row " << r;
      if (avx2_available()) {
        const float vec = dot_row_avx2(type, w->row(r), x.data(), cols);
        EXPECT_NEAR(vec, ref, tol) << "avx2 row " << r;
        EXPECT_NEAR(vec, scalar, tol) << "avx2 against scalar, row " << r;
      }
    }
    ++checked;
  }
  // 896 holds the 32-value blocks only; 4864 = 19 x 256 holds every type.
  EXPECT_EQ(checked, cols % 256 == 0 ? 13 : 8);
}

INSTANTIATE_TEST_SUITE_P(QwenRowLengths, ModelSizeKernels, ::testing::Values(896, 4864));

}  // namespace
}  // namespace zuvo::ml::gguf
