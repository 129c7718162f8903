/*
 * Tests the GGUF reader on files assembled byte by byte, then the quantised kernels on files
 * written by a Python script. The builder appends fields in file order and checks nothing, so the
 * same calls produce a good file or one with a chosen fault. Bad files must fail at the stage that
 * first can see the fault. The quantised tests compare each row with stored reference values and
 * run the available dot products over it.
 */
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

// A little-endian GGUF builder for hand-made good and bad files.
struct Builder {
  std::vector<uint8_t> b;
  // Copies the value's bytes in host order, so the output is little-endian only on a little-endian
  // machine. The type sets the width: pod<uint8_t>(1) adds one byte, while a plain pod(1) adds
  // four.
  template <typename T>
  Builder& pod(T v) {
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    b.insert(b.end(), p, p + sizeof v);
    return *this;
  }
  // A string is a 64-bit length followed by its bytes, with no terminator.
  Builder& str(const std::string& s) {
    pod<uint64_t>(s.size());
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  // The counts are only declared: the caller must append that many keys and then that many
  // tensors, or the file is a bad one. The whole header takes 4 + 4 + 8 + 8 = 24 bytes.
  Builder& header(uint64_t tensors, uint64_t kvs, uint32_t version = 3) {
    b.insert(b.end(), {'G', 'G', 'U', 'F'});
    return pod(version).pod(tensors).pod(kvs);
  }
  Builder& kv_u32(const std::string& k, uint32_t v) { return str(k).pod<uint32_t>(4).pod(v); }
  // The offset counts from the start of the tensor data, not of the file, so it doesn't change
  // when keys are added.
  Builder& tensor(const std::string& name, std::vector<uint64_t> dims, uint32_t type, uint64_t offset) {
    str(name).pod<uint32_t>(static_cast<uint32_t>(dims.size()));
    for (uint64_t d : dims) pod(d);
    return pod(type).pod(offset);
  }
  // Call it after the last tensor entry, as the data starts at the next multiple of the alignment:
  // 70 bytes grow to 96, and 96 stay as they are.
  Builder& pad(size_t align = 32) {
    while (b.size() % align) b.push_back(0);
    return *this;
  }
  Builder& zeros(size_t n) {
    b.insert(b.end(), n, 0);
    return *this;
  }
};

// Two f32 tensors, one metadata key of each kind the loader reads.
std::vector<uint8_t> good_file(uint32_t version = 3) {
  Builder w;
  w.header(2, 4, version).kv_u32("qwen2.block_count", 2);
  w.str("general.architecture").pod<uint32_t>(8).str("qwen2");
  w.str("qwen2.rope.freq_base").pod<uint32_t>(6).pod(1000000.0f);
  // An array is written as type 9, the element type, a 64-bit count and then the bare items, which
  // carry no type of their own.
  w.str("tokens").pod<uint32_t>(9).pod<uint32_t>(8).pod<uint64_t>(2).str("a").str("bc");
  // Tensor a holds 8*2 floats, or 64 bytes, which is why b starts at 64. The file ends with b's
  // last byte; padding after it could let a shortened file still read well and so upset
  // EveryTruncationFails.
  w.tensor("a", {8, 2}, 0, 0).tensor("b", {4}, 0, 64).pad();
  for (int i = 0; i < 16; ++i) w.pod(static_cast<float>(i));
  for (int i = 0; i < 4; ++i) w.pod(static_cast<float>(-i));
  return w.b;
}

TEST(GgufReader, ReadsMetadataAndTensorsOfBothVersions) {
  for (uint32_t version : {2u, 3u}) {
    const auto bytes = good_file(version);
    auto f = read_bytes(bytes);
    ASSERT_TRUE(f) << f.error().message;
    EXPECT_EQ(f->version, version);
    EXPECT_EQ(f->u32("qwen2.block_count"), 2u);
    EXPECT_EQ(f->string("general.architecture"), "qwen2");
    EXPECT_EQ(f->f32("qwen2.rope.freq_base"), 1000000.0f);
    // A key that exists with another type yields nothing from the typed getter, just as an absent
    // key would.
    EXPECT_FALSE(f->u32("general.architecture"));
    const Value* toks = f->find("tokens");
    ASSERT_TRUE(toks && toks->count == 2);
    EXPECT_EQ(toks->item(1).s, "bc");
    const TensorInfo* b = f->tensor("b");
    ASSERT_TRUE(b);
    auto data = f->tensor_bytes(*b);
    ASSERT_TRUE(data);
    float v[4];
    std::memcpy(v, data->data(), 16);
    EXPECT_EQ(v[3], -3.0f);
    EXPECT_EQ(f->tensor("a")->elements, 16u);
  }
}

// Arrays are kept as their stored bytes; each item reads back with its type.
TEST(GgufReader, ArrayItemsReadBackWithTheirTypes) {
  Builder w;
  w.header(0, 5);
  // -2 shows that the sign survives widening, and 300 that both bytes of an item are read.
  w.str("i16").pod<uint32_t>(9).pod<uint32_t>(3).pod<uint64_t>(2).pod<int16_t>(-2).pod<int16_t>(300);
  w.str("f32").pod<uint32_t>(9).pod<uint32_t>(6).pod<uint64_t>(1).pod(1.5f);
  w.str("u64").pod<uint32_t>(9).pod<uint32_t>(10).pod<uint64_t>(1).pod<uint64_t>(uint64_t{1} << 40);
  w.str("bool").pod<uint32_t>(9).pod<uint32_t>(7).pod<uint64_t>(2).pod<uint8_t>(1).pod<uint8_t>(0);
  // The inner array brings its own element type and count, written on the next line, ahead of its
  // two items.
  w.str("nest").pod<uint32_t>(9).pod<uint32_t>(9).pod<uint64_t>(1);
  w.pod<uint32_t>(1).pod<uint64_t>(2).pod<int8_t>(-7).pod<int8_t>(7);
  auto f = read_bytes(w.b);
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(f->find("i16")->item(0).i, -2);
  EXPECT_EQ(f->find("i16")->item(1).i, 300);
  EXPECT_EQ(f->find("f32")->item(0).f, 1.5);
  EXPECT_EQ(f->find("u64")->item(0).u, uint64_t{1} << 40);
  EXPECT_EQ(f->find("bool")->item(0).u, 1u);
  EXPECT_EQ(f->find("bool")->item(1).u, 0u);
  const Value inner = f->find("nest")->item(0);
  ASSERT_EQ(inner.count, 2u);
  EXPECT_EQ(inner.item(0).i, -7);
  EXPECT_EQ(inner.item(1).type, ValueType::I8);

  Builder bad;
  // The second bool is stored as 2. It must be refused while the file is read, not later when the
  // item is fetched.
  bad.header(0, 1).str("bool").pod<uint32_t>(9).pod<uint32_t>(7).pod<uint64_t>(2).pod<uint8_t>(1).pod<uint8_t>(2);
  auto b = read_bytes(bad.b);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().stage, stage_name(Stage::Metadata));
}

// Every prefix of a good file fails without reading past its end.
TEST(GgufReader, EveryTruncationFails) {
  const auto bytes = good_file();
  for (size_t n = 0; n < bytes.size(); ++n)
    EXPECT_FALSE(read_bytes(std::span(bytes.data(), n))) << n;
}

TEST(GgufReader, BadFilesFailAtTheirStage) {
  struct Case {
    const char* what;
    Stage stage;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases;
  // The builder is taken by value because the chained calls return a reference to a temporary that
  // is gone at the end of the statement. Each file should hold a single fault, or an earlier check
  // may answer in place of the one meant.
  auto add = [&](const char* what, Stage s, Builder w) { cases.push_back({what, s, std::move(w.b)}); };
  {
    Builder w;
    w.b = {'G', 'G', 'U', 'X', 3, 0, 0, 0};
    w.zeros(16);
    add("magic", Stage::Header, w);
  }
  add("version 1", Stage::Header, Builder().header(0, 0, 1));
  add("version 4", Stage::Header, Builder().header(0, 0, 4));
  add("tensor count", Stage::Header, Builder().header(kMaxTensors + 1, 0));
  add("key count", Stage::Header, Builder().header(0, kMaxKeys + 1));
  add("key past the end", Stage::Metadata, Builder().header(0, 1).pod<uint64_t>(1000).str("x"));
  add("key over the cap", Stage::Metadata, Builder().header(0, 1).pod<uint64_t>(kMaxKeyBytes + 1).zeros(64));
  // Adding this length to the read position would wrap around, so it has to be compared with the
  // bytes left.
  add("string past the end", Stage::Metadata, Builder().header(0, 1).str("k").pod<uint32_t>(8).pod<uint64_t>(UINT64_MAX));
  add("value type", Stage::Metadata, Builder().header(0, 1).str("k").pod<uint32_t>(13).pod<uint32_t>(0));
  add("bool value", Stage::Metadata, Builder().header(0, 1).str("k").pod<uint32_t>(7).pod<uint8_t>(2));
  // The count claims 2^20 four-byte items, or 4 MiB, with only 8 bytes behind it.
  add("array count", Stage::Metadata,
      Builder().header(0, 1).str("k").pod<uint32_t>(9).pod<uint32_t>(4).pod<uint64_t>(1u << 20).zeros(8));
  // The count is 0, so the unknown element type must be refused even though no item is ever read.
  add("array element type", Stage::Metadata,
      Builder().header(0, 1).str("k").pod<uint32_t>(9).pod<uint32_t>(40).pod<uint64_t>(0));
  // One array inside another is accepted, as the test above shows; a third level is not.
  add("arrays nested", Stage::Metadata,
      Builder().header(0, 1).str("k").pod<uint32_t>(9).pod<uint32_t>(9).pod<uint64_t>(1).pod<uint32_t>(9).pod<uint64_t>(1)
          .pod<uint32_t>(4).pod<uint64_t>(0));
  add("repeated key", Stage::Metadata, Builder().header(0, 2).kv_u32("k", 1).kv_u32("k", 2));
  // 48 is a multiple of 16 but not a power of two.
  add("alignment", Stage::Metadata, Builder().header(0, 1).kv_u32("general.alignment", 48));
  add("rank 0", Stage::Directory, Builder().header(1, 0).tensor("t", {}, 0, 0).pad().zeros(64));
  add("rank 5", Stage::Directory, Builder().header(1, 0).tensor("t", {1, 1, 1, 1, 1}, 0, 0).pad().zeros(64));
  add("zero dim", Stage::Directory, Builder().header(1, 0).tensor("t", {0}, 0, 0).pad().zeros(64));
  // The product is 2^90, which wraps to 0 in 64 bits, so the overflow has to be caught while
  // multiplying.
  add("element overflow", Stage::Directory,
      Builder().header(1, 0).tensor("t", {1u << 30, 1u << 30, 1u << 30}, 0, 0).pad().zeros(64));
  add("unknown type", Stage::Directory, Builder().header(1, 0).tensor("t", {4}, 99, 0).pad().zeros(64));
  // Type 8 packs 32 values to a block, so 48 values would need one and a half blocks.
  add("unfinished block", Stage::Directory, Builder().header(1, 0).tensor("t", {48}, 8, 0).pad().zeros(64));
  add("unaligned", Stage::Directory, Builder().header(1, 0).tensor("t", {4}, 0, 4).pad().zeros(64));
  // The second tensor starts at 32, clear of the first one's 16 bytes, which leaves the repeated
  // name as the only fault.
  add("repeated tensor", Stage::Directory,
      Builder().header(2, 0).tensor("t", {4}, 0, 0).tensor("t", {4}, 0, 32).pad().zeros(64));
  add("past the end", Stage::Data, Builder().header(1, 0).tensor("t", {64}, 0, 0).pad().zeros(64));
  // 2^30 is a multiple of 32, so the offset passes the alignment check and fails only against the
  // file's size.
  add("offset past the end", Stage::Data, Builder().header(1, 0).tensor("t", {4}, 0, 1u << 30).pad().zeros(64));
  // The first tensor covers bytes 0 to 63 and the second 32 to 95. Both fit in the 128 bytes of
  // data, so only the overlap is wrong.
  add("overlap", Stage::Data,
      Builder().header(2, 0).tensor("t", {16}, 0, 0).tensor("u", {16}, 0, 32).pad().zeros(128));
  for (const Case& c : cases) {
    auto f = read_bytes(c.bytes);
    ASSERT_FALSE(f) << c.what;
    EXPECT_EQ(f.error().stage, stage_name(c.stage)) << c.what << ": " << f.error().message;
  }
}

TEST(GgufReader, OpenFailureCarriesItsErrno) {
  auto f = open_file("/nonexistent/model.gguf");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind, ErrorKind::Unopened);
  EXPECT_EQ(f.error().stage, stage_name(Stage::Open));
  EXPECT_EQ(f.error().sys_errno, ENOENT);
}

std::vector<uint8_t> slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The script runs once for the whole suite, and its files are shared through the static folder, so
// tests here should only read them.
class QuantKernels : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("zuvo-quant-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const std::string cmd = "/usr/bin/python3 " + std::string(ZUVO_SOURCE_DIR) + "/tests/ml/gguf/make_quant.py " + dir_.string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }
  static fs::path dir_;
};
fs::path QuantKernels::dir_;

// numpy's dequantisation of the same blocks, bit for bit; the fused dots,
// scalar and AVX2, within the type's tolerance of the exact dot of those values.
TEST_F(QuantKernels, DequantisationEqualsNumpyAndDotsAgree) {
  const auto xb = slurp(dir_ / "x.f32");
  std::vector<float> x(xb.size() / 4);
  std::memcpy(x.data(), xb.data(), xb.size());
  const char* names[] = {"F32", "F16", "BF16", "Q8_0", "Q4_0", "Q4_1", "Q5_0", "Q5_1",
                         "Q2_K", "Q3_K", "Q4_K", "Q5_K", "Q6_K"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    auto file = open_file(dir_ / (std::string(name) + ".gguf"));
    ASSERT_TRUE(file) << file.error().message;
    auto w = read_quant_tensor(*file, "w");
    ASSERT_TRUE(w) << w.error().message;
    EXPECT_EQ(quant_type_name(w->type), name);
    ASSERT_EQ(w->cols, static_cast<int64_t>(x.size()));
    const auto deq = slurp(dir_ / (std::string(name) + ".deq"));
    const auto dots = slurp(dir_ / (std::string(name) + ".dot"));
    // The .deq file holds the rows one after another as 32-bit floats, and the .dot file holds one
    // double per row.
    ASSERT_EQ(deq.size(), static_cast<size_t>(w->rows * w->cols * 4));
    std::vector<float> row(static_cast<size_t>(w->cols));
    for (int64_t r = 0; r < w->rows; ++r) {
      w->dequantize(r, row.data());
      EXPECT_EQ(std::memcmp(row.data(), deq.data() + r * w->cols * 4, row.size() * 4), 0) << "row " << r;
      double ref;
      std::memcpy(&ref, dots.data() + r * 8, 8);
      double scale = 0;
      // The tolerance follows the sum of absolute products, because rounding error grows with the
      // terms and not with their total. Terms of 100 and -100 cancel to 0 but still allow about
      // 0.002.
      for (size_t i = 0; i < row.size(); ++i) scale += std::fabs(static_cast<double>(row[i]) * x[i]);
      const double tol = 1e-5 * scale + 1e-6;
      EXPECT_NEAR(dot_row_scalar(w->type, w->row(r), x.data(), w->cols), ref, tol) << "scalar row " << r;
      // Without this check the call would stop the process with an illegal instruction on a
      // processor that lacks AVX2.
      if (avx2_available()) {
        EXPECT_NEAR(dot_row_avx2(w->type, w->row(r), x.data(), w->cols), ref, tol) << "avx2 row " << r;
      }
      EXPECT_NEAR(w->row_dot(r, x.data()), ref, tol);
      // One sum is kept per 32 values of x, so the row length has to be a multiple of 32 for the
      // sums to cover it.
      std::vector<double> sums(x.size() / 32);
      sums_of_32(x.data(), w->cols, sums.data());
      EXPECT_NEAR(dot_row_summed(w->type, w->row(r), x.data(), sums.data(), w->cols), ref, tol) << "summed row " << r;
    }
  }
}

TEST(QuantTypes, OtherStoredTypesFailAtBuild) {
  for (uint32_t type : {9u, 15u, 24u, 28u}) {  // Q8_1, Q8_K, I8, F64
    const auto ts = type_size(type);
    ASSERT_TRUE(ts);
    Builder w;
    // 256 is a multiple of each type's block length, so dividing first loses nothing: F64, with
    // one 8-byte value per block, gets 256/1*8 = 2048 bytes.
    w.header(1, 0).tensor("w", {256}, type, 0).pad().zeros(256 / ts->block_values * ts->block_bytes);
    auto f = read_bytes(w.b);
    // The file itself must read well, so that the refusal below comes from building the tensor and
    // not from parsing.
    ASSERT_TRUE(f) << f.error().message;
    auto t = read_quant_tensor(*f, "w");
    ASSERT_FALSE(t);
    EXPECT_NE(t.error().message.find("unsupported type"), std::string::npos);
  }
  EXPECT_FALSE(read_quant_tensor(*read_bytes(good_file()), "missing"));
}

}  // namespace
}  // namespace zuvo::ml::gguf
