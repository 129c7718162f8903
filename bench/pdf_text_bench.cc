// bench-deps: zuvo_core
// The text layer of a 200-page document, against pdftotext reading the same
// file (the target: at most 1.5 times its time). Both run in this process's
// run; the baseline's time includes starting the program.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench/pdf_document.h"
#include "core/plugins/attachments/extract.h"

namespace {

void BM_TextLayer200Pages(benchmark::State& state) {
  const auto& doc = pdf_bench::two_hundred_pages();
  for (auto _ : state) {
    auto t = zuvo::attachments::extract_attachment_text("application/pdf", "", zuvo::ByteView(doc.data(), doc.size()));
    if (t.status != zuvo::attachments::ExtractionStatus::Ok) state.SkipWithError("no text layer read");
    benchmark::DoNotOptimize(t.text.data());
  }
}
BENCHMARK(BM_TextLayer200Pages)->Unit(benchmark::kMillisecond);

void BM_Pdftotext200Pages(benchmark::State& state) {
  const auto& doc = pdf_bench::two_hundred_pages();
  const auto path = std::filesystem::temp_directory_path() / ("zuvo-pdf-bench-" + std::to_string(::getpid()) + ".pdf");
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(doc.data()),
                                              static_cast<std::streamsize>(doc.size()));
  const std::string cmd = "pdftotext -q " + path.string() + " -";
  for (auto _ : state) {
    std::string text;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[65536];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
      ::pclose(p);
    }
    if (text.empty()) state.SkipWithError("pdftotext gave nothing");
    benchmark::DoNotOptimize(text.data());
  }
  std::filesystem::remove(path);
}
BENCHMARK(BM_Pdftotext200Pages)->Unit(benchmark::kMillisecond);

}  // namespace
