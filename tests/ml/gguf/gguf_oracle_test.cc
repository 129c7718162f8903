/*
 * Builds GGUF files with two Python scripts, has an outside parser write what it reads from them
 * as JSON, and holds the reader's version, metadata and tensor directory to that JSON. The files
 * live in a temporary folder named after the process id, which is removed at the end and on a
 * skip, but stays after a failed assertion.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "ml/gguf/gguf.h"

namespace zuvo::ml::gguf {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Arrays are compared item by item through recursion, so nested ones work too. The default branch
// takes the unsigned types, while a bool is also held in the unsigned field and is tested for
// non-zero.
void expect_value(const Value& v, const json& want, const std::string& key) {
  switch (v.type) {
    case ValueType::String: EXPECT_EQ(v.s, want.get<std::string>()) << key; break;
    case ValueType::Bool: EXPECT_EQ(v.u != 0, want.get<bool>()) << key; break;
    case ValueType::F32: case ValueType::F64: EXPECT_EQ(v.f, want.get<double>()) << key; break;
    case ValueType::I8: case ValueType::I16: case ValueType::I32: case ValueType::I64:
      EXPECT_EQ(v.i, want.get<int64_t>()) << key;
      break;
    case ValueType::Array:
      // A failed ASSERT leaves only this call, not the test; it is fatal here so that the loop
      // can't index past the expected items.
      ASSERT_EQ(v.count, want.size()) << key;
      for (size_t i = 0; i < v.count; ++i) expect_value(v.item(i), want[i], key);
      break;
    default: EXPECT_EQ(v.u, want.get<uint64_t>()) << key; break;
  }
}

// Our test models and quantised files, as @huggingface/gguf reads them.
TEST(GgufOracle, FilesParseAsTheReferenceParserReadsThem) {
  const fs::path dir = fs::temp_directory_path() / ("zuvo-gguf-oracle-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string src = ZUVO_SOURCE_DIR;
  ASSERT_EQ(std::system(("/usr/bin/python3 " + src + "/tests/ml/gguf/make_quant.py " + dir.string()).c_str()), 0);
  fs::create_directories(dir / "models");
  ASSERT_EQ(std::system(("/usr/bin/python3 " + src + "/tests/ml/gguf/make_qwen2.py " + (dir / "models").string() + " Q8_0 Q4_K").c_str()), 0);
  std::string files;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().extension() == ".gguf") files += " " + e.path().string();
  const fs::path out = dir / "parsed.json";
  const std::string cmd = "sh " + src + "/tests/oracles/run " + src + "/tests/oracles/gguf @huggingface/gguf parse.mjs " +
                          out.string() + files + " > " + (dir / "oracle.log").string() + " 2>&1";
  const int rc = std::system(cmd.c_str());
  // Exit status 77 is the runner's sign that the parser isn't installed. The folder has to go
  // first, because GTEST_SKIP returns from the test.
  if (WIFEXITED(rc) && WEXITSTATUS(rc) == 77) {
    fs::remove_all(dir);
    GTEST_SKIP() << "oracle not installed";
  }
  ASSERT_EQ(rc, 0) << contents(dir / "oracle.log");
  const json parsed = json::parse(contents(out));
  EXPECT_EQ(parsed.size(), 17u);  // 13 stored types, 2 models tied and untied
  for (const auto& [path, want] : parsed.items()) {
    SCOPED_TRACE(path);
    auto f = open_file(path);
    ASSERT_TRUE(f) << f.error().message;
    EXPECT_EQ(f->version, want["version"].get<uint32_t>());
    // The 64-bit counts, offsets and dimensions come as decimal strings, since a JavaScript number
    // is exact only up to 2^53.
    EXPECT_EQ(f->metadata.size(), std::stoull(want["kv_count"].get<std::string>()));
    for (const auto& [key, value] : want["metadata"].items()) {
      const Value* v = f->find(key);
      ASSERT_TRUE(v) << key;
      expect_value(*v, value, key);
    }
    const uint64_t data = std::stoull(want["tensorDataOffset"].get<std::string>());
    EXPECT_EQ(f->data_offset, data);
    ASSERT_EQ(f->tensors.size(), want["tensors"].size());
    for (size_t i = 0; i < f->tensors.size(); ++i) {
      const TensorInfo& t = f->tensors[i];
      const json& w = want["tensors"][i];
      EXPECT_EQ(t.name, w["name"].get<std::string>());
      EXPECT_EQ(t.type, w["dtype"].get<uint32_t>()) << t.name;
      // The reader gives offsets from the start of the file, the parser from the start of the
      // tensor data. With data at 320, a parsed offset of 64 must match 384.
      EXPECT_EQ(t.offset, data + std::stoull(w["offset"].get<std::string>())) << t.name;
      ASSERT_EQ(t.dims.size(), w["shape"].size()) << t.name;
      for (size_t d = 0; d < t.dims.size(); ++d) EXPECT_EQ(t.dims[d], std::stoull(w["shape"][d].get<std::string>()));
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zuvo::ml::gguf
