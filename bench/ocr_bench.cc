// bench-deps: zuvo_core
// OCR of a 1920 x 1080 page of 20 grey text bars with mobile-sized generated
// graphs (bench/ocr_mobile_graphs.py), and with the models the program ships
// when the build has them, against onnxruntime running the same graphs on
// the same model inputs (bench/ocr_bench.mjs), both on 4 threads (run it
// pinned, e.g. taskset -c 0-3). The counter "ratio" is the time of our model
// runs over onnxruntime's for the same runs (target: at most 1.3);
// "page_ms" is our whole pipeline.
// Needs the onnx oracle installed (scripts/test-oracles-setup).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/plugins/attachments/ocr.h"

namespace zuvo::attachments {
namespace {

namespace fs = std::filesystem;
constexpr int kThreads = 4;

// OpenBLAS reads its thread count when the runtime module loads it.
const bool kThreadsSet = [] { return ::setenv("OPENBLAS_NUM_THREADS", std::to_string(kThreads).c_str(), 1) == 0; }();

// Records the input of every run, for onnxruntime to replay, and the time
// spent in the runs.
class Recording final : public OcrModel {
 public:
  Recording(std::shared_ptr<const OcrModel> inner, std::string name,
            std::vector<std::pair<std::string, std::vector<int64_t>>>* plan, double* seconds)
      : inner_(std::move(inner)), name_(std::move(name)), plan_(plan), seconds_(seconds) {}
  std::optional<OcrTensor> run(const OcrTensor& input) const override {
    if (plan_) plan_->emplace_back(name_, input.dims);
    const auto t0 = std::chrono::steady_clock::now();
    auto out = inner_->run(input);
    *seconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return out;
  }

 private:
  std::shared_ptr<const OcrModel> inner_;
  std::string name_;
  std::vector<std::pair<std::string, std::vector<int64_t>>>* plan_;
  double* seconds_;
};

RgbImage page() {
  RgbImage img{1920, 1080, std::vector<uint8_t>(size_t(1920) * 1080 * 3, 255)};
  for (uint32_t line = 0; line < 20; ++line)
    for (uint32_t y = 30 + line * 52; y < 30 + line * 52 + 28; ++y)
      for (uint32_t x = 100; x < 100 + 60 * (line % 5 + 4) * 2; ++x) {
        const uint8_t v = static_cast<uint8_t>(20 + (x / 16 % 9) * 10);
        std::fill_n(img.pixels.data() + (size_t(y) * 1920 + x) * 3, 3, v);
      }
  return img;
}

// Times the pipeline on the models in `dir`, writing the plan of its runs
// into `work` for onnxruntime.
void measure(benchmark::State& state, const fs::path& dir, const fs::path& work) {
  const std::string src = ZUVO_SOURCE_DIR;
  auto loaded = load_ocr_engine(dir);
  if (!loaded) {
    state.SkipWithError(("engine: " + loaded.error().detail).c_str());
    return;
  }
  const RgbImage img = page();
  std::vector<std::pair<std::string, std::vector<int64_t>>> plan;
  double warm = 0.0, in_models = 0.0;
  OcrEngine recorded = **loaded;
  recorded.detector = std::make_shared<Recording>((*loaded)->detector, "det", &plan, &warm);
  recorded.classifier = std::make_shared<Recording>((*loaded)->classifier, "cls", &plan, &warm);
  recorded.recogniser = std::make_shared<Recording>((*loaded)->recogniser, "rec", &plan, &warm);
  (void)run_ocr_pipeline(recorded, img);  // warms up and writes the plan
  OcrEngine timed = **loaded;
  timed.detector = std::make_shared<Recording>((*loaded)->detector, "det", nullptr, &in_models);
  timed.classifier = std::make_shared<Recording>((*loaded)->classifier, "cls", nullptr, &in_models);
  timed.recogniser = std::make_shared<Recording>((*loaded)->recogniser, "rec", nullptr, &in_models);
  {
    std::ofstream f(work / "plan.json");
    f << "[";
    for (size_t i = 0; i < plan.size(); ++i) {
      f << (i ? "," : "") << "[\"" << plan[i].first << "\",[";
      for (size_t d = 0; d < plan[i].second.size(); ++d) f << (d ? "," : "") << plan[i].second[d];
      f << "]]";
    }
    f << "]";
  }
  double ours = 0.0;
  int64_t pages = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(run_ocr_pipeline(timed, img));
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(s);
    ours += s;
    ++pages;
  }
  const std::string cmd = "node " + src + "/bench/ocr_bench.mjs " + dir.string() + " " + (work / "plan.json").string() +
                          " " + std::to_string(kThreads) + " " + std::to_string(std::max<int64_t>(pages, 3));
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  const double ort_ms = std::atof(out.c_str());
  const double per_page = 1000.0 / static_cast<double>(std::max<int64_t>(pages, 1));
  const double models_ms = in_models * per_page;
  state.counters["model_runs"] = static_cast<double>(plan.size());
  state.counters["page_ms"] = ours * per_page;          // the whole pipeline
  state.counters["models_ms"] = models_ms;               // its model runs alone
  state.counters["onnxruntime_ms"] = ort_ms;             // the same runs in onnxruntime
  if (ort_ms > 0.0) state.counters["ratio"] = models_ms / ort_ms;
  else state.SkipWithError(("onnxruntime did not run: " + out).c_str());
}
void BM_OcrPage1920x1080(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / "zuvo_ocr_bench";
  const std::string src = ZUVO_SOURCE_DIR;
  if (std::system(("/usr/bin/python3 " + src + "/bench/ocr_mobile_graphs.py " + dir.string()).c_str()) != 0) {
    state.SkipWithError("cannot generate the graphs (python3-onnx)");
    return;
  }
  measure(state, dir, dir);
}
BENCHMARK(BM_OcrPage1920x1080)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The same page through the models the program ships ("models/ocr" beside
// the programs, made by the zuvo_ocr_models target).
void BM_OcrPage1920x1080Shipped(benchmark::State& state) {
  std::error_code ec;
  const fs::path dir = fs::read_symlink("/proc/self/exe", ec).parent_path() / "models" / "ocr";
  if (ec || !fs::exists(dir / "ppocrv5-mobile-det.onnx")) {
    state.SkipWithError("no shipped models beside the program (build zuvo_ocr_models)");
    return;
  }
  const fs::path work = fs::temp_directory_path() / "zuvo_ocr_bench_shipped";
  fs::create_directories(work, ec);
  measure(state, dir, work);
}
BENCHMARK(BM_OcrPage1920x1080Shipped)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace zuvo::attachments
