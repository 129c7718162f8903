// bench-deps: zuvo_desktop_lib PkgConfig::QPDF
// Stamping the footer into a 200-page document, against the library
// loading and rewriting the same document unchanged (the floor the stamper
// stands on: everything beyond it is the footer's own work).
#define POINTERHOLDER_TRANSITION 4
#include <benchmark/benchmark.h>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/pdf_document.h"
#include "desktop/plugins/pdf_export/footer.h"

namespace {

void BM_StampFooter200Pages(benchmark::State& state) {
  const auto& doc = pdf_bench::two_hundred_pages();
  for (auto _ : state) {
    auto out = zuvo::desktop::pdf_export::stamp_footer(doc, "Quarterly planning notes");
    if (!out) state.SkipWithError("stamping failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_StampFooter200Pages)->Unit(benchmark::kMillisecond);

void BM_QpdfRewriteUnchanged200Pages(benchmark::State& state) {
  const auto& doc = pdf_bench::two_hundred_pages();
  for (auto _ : state) {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    pdf.processMemoryFile("doc", reinterpret_cast<const char*>(doc.data()), doc.size());
    QPDFWriter writer(pdf);
    writer.setOutputMemory();
    writer.setDecodeLevel(qpdf_dl_none);
    writer.setCompressStreams(false);
    writer.write();
    benchmark::DoNotOptimize(writer.getBufferSharedPointer());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_QpdfRewriteUnchanged200Pages)->Unit(benchmark::kMillisecond);

}  // namespace
