// Model files and tokenizer definitions made to take gigabytes or minutes:
// each goes through its real loader in a child process, which must end in
// the loader's error within the deadline and without its peak resident
// memory rising more than 256 MiB above where it started.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "ml/gguf/gguf.h"
#include "ml/models/qwen2.h"
#include "ml/models/whisper.h"
#include "ml/onnx/model.h"
#include "ml/text/tokenizer.h"
#include "ml/thread_pool.h"

namespace zuvo::ml {
namespace {

namespace fs = std::filesystem;

constexpr long kMaxRiseKb = 256 * 1024;
constexpr auto kDeadline = std::chrono::seconds(10);

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A field of /proc/self/status in kB ("VmRSS", "VmHWM").
long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') return std::stol(line.substr(n + 1));
  return -1;
}

struct Outcome {
  bool finished = false;  // within the deadline
  bool failed = false;    // the loader answered an error
  long rise_kb = -1;      // peak resident memory above the start
  std::string message;
};

// Runs `load` in a child; it answers the loader's error message, or "" when
// everything loaded.
Outcome in_child(const std::function<std::string()>& load) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Peak memory counts from here: the high-water mark restarts at the
    // current resident size.
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long start = status_kb("VmRSS");
#ifndef __SANITIZE_ADDRESS__
    // A loader that regresses fails its allocation here instead of taking
    // the machine's memory (the sanitizer's shadow leaves no room for this).
    const rlim_t room = static_cast<rlim_t>(status_kb("VmSize") + 2 * 1024 * 1024) * 1024;
    const rlimit cap{room, room};
    ::setrlimit(RLIMIT_AS, &cap);
#endif
    std::string why;
    try {
      why = load();
    } catch (const std::exception& e) {
      why = std::string("threw: ") + e.what();
      (void)!::write(fds[1], "T", 1);  // an exception is not an answer
    }
    const long rise = status_kb("VmHWM") - start;
    const std::string report = (why.empty() ? "ok " : "error ") + std::to_string(rise) + " " + why;
    (void)!::write(fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  Outcome o;
  std::string got;
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) {
      o.finished = true;
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  if (!o.finished) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(fds[0]);
  if (!o.finished || !WIFEXITED(status) || got.empty() || got[0] == 'T') {
    o.finished = o.finished && WIFEXITED(status);
    o.message = got;
    return o;
  }
  const size_t sp1 = got.find(' '), sp2 = got.find(' ', sp1 + 1);
  o.failed = got.compare(0, sp1, "error") == 0;
  o.rise_kb = std::stol(got.substr(sp1 + 1, sp2 - sp1 - 1));
  o.message = sp2 == std::string::npos ? "" : got.substr(sp2 + 1);
  return o;
}

void expect_bounded_error(const std::string& name, const std::function<std::string()>& load) {
  const Outcome o = in_child(load);
  EXPECT_TRUE(o.finished) << name << " did not end within the deadline " << o.message;
  EXPECT_TRUE(o.failed) << name << " gave no error " << o.message;
  EXPECT_GE(o.rise_kb, 0) << name;
  EXPECT_LT(o.rise_kb, kMaxRiseKb) << name << " rose " << o.rise_kb << " kB: " << o.message;
}

fs::path fresh_dir(const std::string& name) {
  const fs::path d = fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

const fs::path kCorpus = fs::path(ZUVO_SOURCE_DIR) / "fuzz" / "corpus";

// ConstantOfShape asking for 40 GB or an element count past int64, Pad with
// pads that make negative or huge dimensions, and the operators after such a
// Pad: each run ends in the interpreter's error.
TEST(HostileModels, OnnxModelsAskingForTooMuchEndInARunError) {
  size_t seen = 0;
  for (const auto& e : fs::directory_iterator(kCorpus / "onnx_model_fuzz")) {
    const std::string name = e.path().filename().string();
    if (name.rfind("onnx_", 0) != 0) continue;
    ++seen;
    expect_bounded_error(name, [path = e.path()]() -> std::string {
      // Run as the program runs a model: on a pool, OpenBLAS on one thread
      // (its own threads spin against a loaded machine's other work).
      ThreadPool pool(1);
      auto model = onnx::load_model_file(path, &pool);
      if (!model) return model.error().message;
      auto out = model->run(Tensor::filled({1, 3, 8, 16}, 0.5f));
      return out ? "" : out.error().message;
    });
  }
  EXPECT_GT(seen, 0u) << "the hostile models are missing from the corpus";
}

// A GGUF builder writing straight to a file, so the test itself holds little.
struct GgufWriter {
  std::ofstream out;
  uint64_t at = 0;
  explicit GgufWriter(const fs::path& p) : out(p, std::ios::binary) {}
  template <typename T>
  void pod(T v) {
    out.write(reinterpret_cast<const char*>(&v), sizeof v);
    at += sizeof v;
  }
  void str(const std::string& s) {
    pod<uint64_t>(s.size());
    out.write(s.data(), static_cast<std::streamsize>(s.size()));
    at += s.size();
  }
  void zeros(uint64_t n) {
    const std::vector<char> z(1 << 16, 0);
    for (uint64_t left = n; left;) {
      const uint64_t k = std::min<uint64_t>(left, z.size());
      out.write(z.data(), static_cast<std::streamsize>(k));
      left -= k;
    }
    at += n;
  }
  void header(uint64_t tensors, uint64_t kvs) {
    out.write("GGUF", 4);
    at += 4;
    pod<uint32_t>(3);
    pod(tensors);
    pod(kvs);
  }
};

// A 16 MiB array of one-byte items, and 65,536 tensors with long names that
// share a prefix: both read in bounded memory and time, and the model build
// then fails on what the file lacks.
TEST(HostileModels, GgufFilesWithHugeArraysOrManyTensorsEndInABuildError) {
  const fs::path dir = fresh_dir("zuvo-hostile-gguf");
  {
    GgufWriter w(dir / "u8_array.gguf");
    w.header(0, 1);
    w.str("x");
    w.pod<uint32_t>(9);
    w.pod<uint32_t>(0);
    w.pod<uint64_t>(uint64_t{1} << 24);
    w.zeros(uint64_t{1} << 24);
  }
  {
    GgufWriter w(dir / "many_tensors.gguf");
    constexpr uint64_t n = 1 << 16;
    w.header(n, 0);
    char name[80];
    for (uint64_t i = 0; i < n; ++i) {
      std::snprintf(name, sizeof name, "blk.0.attn_q.weight.padding_padding_padding_padding_%06u", static_cast<unsigned>(i));
      w.str(name);
      w.pod<uint32_t>(1);
      w.pod<uint64_t>(1);
      w.pod<uint32_t>(0);
      w.pod<uint64_t>(i * 32);
    }
    w.zeros((32 - w.at % 32) % 32 + n * 32);
  }
  for (const char* file : {"u8_array.gguf", "many_tensors.gguf"}) {
    expect_bounded_error(file, [path = dir / file]() -> std::string {
      auto f = gguf::open_file(path);
      if (!f) return f.error().message;
      auto model = qwen2::Qwen2Model::from_gguf(*f, nullptr);
      return model ? "" : "the model does not build";
    });
  }
  fs::remove_all(dir);
}

// A config.json naming 2^24 layers beside a model of one tensor: the build
// fails before making the layers.
TEST(HostileModels, WhisperConfigNamingMoreLayersThanTheFileEndsInABuildError) {
  const std::string both = slurp(kCorpus / "whisper_load_fuzz" / "config-names-2-24-layers.bin");
  const size_t nul = both.find('\0');
  ASSERT_NE(nul, std::string::npos);
  const fs::path dir = fresh_dir("zuvo-hostile-whisper");
  std::ofstream(dir / "config.json", std::ios::binary) << both.substr(0, nul);
  std::ofstream(dir / "model.gguf", std::ios::binary) << both.substr(nul + 1);
  expect_bounded_error("whisper", [&dir]() -> std::string {
    auto cfg = whisper::parse_whisper_config(slurp(dir / "config.json"));
    if (!cfg) return cfg.error().message;
    auto f = gguf::open_file(dir / "model.gguf");
    if (!f) return f.error().message;
    auto model = whisper::WhisperModel::from_gguf(*f, *cfg);
    if (!model) return model.error().message;
    (void)whisper::whisper_mel_filters(cfg->num_mel_bins);
    return "";
  });
  fs::remove_all(dir);
}

// Pre-tokenizer patterns that backtrack exponentially: they load, and
// encoding 200 bytes, or ten times as many, fails on the pattern instead of
// running for minutes.
TEST(HostileModels, BacktrackingTokenizerPatternsEndInAnEncodeError) {
  const std::string text = slurp(fs::path(ZUVO_SOURCE_DIR) / "tests" / "ml" / "hostile" / "text_200.txt");
  ASSERT_EQ(text.size(), 200u);
  std::string longer;
  for (int i = 0; i < 10; ++i) longer += text;
  for (const char* file : {"tokenizer_redos_20.json", "tokenizer_redos_26.json"})
    for (const std::string* t : std::initializer_list<const std::string*>{&text, &longer}) {
      const std::string name = std::string(file) + " on " + std::to_string(t->size()) + " bytes";
      expect_bounded_error(name, [path = kCorpus / "tokenizer_json_fuzz" / file, t]() -> std::string {
        auto tok = text::Tokenizer::from_file(path);
        if (!tok) return tok.error().message;
        auto ids = tok->encode(*t, false);
        if (ids) return "";
        // The pattern must be what fails, not a later step on its words.
        if (ids.error().message.find("pattern") == std::string::npos) return "";
        return ids.error().message;
      });
    }
}

}  // namespace
}  // namespace zuvo::ml
