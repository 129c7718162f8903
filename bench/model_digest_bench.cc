// bench-deps: zuvo_desktop_lib
// The digest of a downloaded model: the SHA-256 of a 353,370,112-byte file
// (the tag model's size) through the shared file hasher, against coreutils'
// sha256sum on the same file in the same run (counters "sha256sum_ms" and
// "ratio", our time over theirs; both digests must agree). The file is
// read once before timing so both find it in the page cache.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "desktop/runtime/files.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kModelBytes = 353'370'112;

struct ModelFile {
  fs::path dir = fs::temp_directory_path() / ("zuvo-digest-bench-" + std::to_string(::getpid()));
  fs::path path = dir / "model.gguf";
  ModelFile() {
    fs::create_directories(dir);
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 rng(353370112);
    std::vector<uint64_t> chunk(1 << 17);
    for (uint64_t written = 0; written < kModelBytes;) {
      for (auto& w : chunk) w = rng();
      const uint64_t n = std::min<uint64_t>(kModelBytes - written, chunk.size() * sizeof(uint64_t));
      out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(n));
      written += n;
    }
  }
  ~ModelFile() { fs::remove_all(dir); }
};
ModelFile& model() {
  static ModelFile m;
  return m;
}

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// sha256sum's digest and wall time in milliseconds.
std::pair<std::string, double> sha256sum(const fs::path& file) {
  const fs::path out = model().dir / "sum.txt";
  const auto start = std::chrono::steady_clock::now();
  if (std::system(("sha256sum '" + file.string() + "' > '" + out.string() + "'").c_str()) != 0) std::abort();
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::ifstream in(out);
  std::string digest;
  in >> digest;
  return {digest, ms};
}

void BM_Sha256ModelFile(benchmark::State& state) {
  const fs::path file = model().path;
  auto warm = sha256sum(file);
  double theirs = 0;
  for (int i = 0; i < 3; ++i) theirs += sha256sum(file).second;
  theirs /= 3;
  double ours = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto digest = zuvo::desktop::sha256_file(file);
    ours += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!digest || hex(*digest) != warm.first) {
      std::fprintf(stderr, "the digests differ\n");
      std::abort();
    }
  }
  ours /= static_cast<double>(state.iterations());
  state.counters["sha256sum_ms"] = theirs;
  state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kModelBytes));
}
BENCHMARK(BM_Sha256ModelFile)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
