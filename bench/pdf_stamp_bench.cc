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

#include "desktop/plugins/pdf_export/footer.h"

namespace {

std::vector<std::uint8_t> document(int pages) {
  std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                   "<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman >>",
                                   "<< /Font << /F1 3 0 R >> >>"};
  std::string kids;
  for (int i = 0; i < pages; ++i) {
    const int page = static_cast<int>(objs.size()) + 1;
    kids += std::to_string(page) + " 0 R ";
    objs.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources 4 0 R /Contents " +
                   std::to_string(page + 1) + " 0 R >>");
    std::string text;
    for (int line = 0; line < 40; ++line)
      text += "BT /F1 11 Tf 72 " + std::to_string(740 - line * 16) + " Td (Line " + std::to_string(line) +
              " of page " + std::to_string(i + 1) + ", some ordinary words of a note) Tj ET\n";
    objs.push_back("<< /Length " + std::to_string(text.size()) + " >>\nstream\n" + text + "\nendstream");
  }
  objs[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objs.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
  }
  const size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t o : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return std::vector<std::uint8_t>(out.begin(), out.end());
}

const std::vector<std::uint8_t>& two_hundred_pages() {
  static const auto doc = document(200);
  return doc;
}

void BM_StampFooter200Pages(benchmark::State& state) {
  const auto& doc = two_hundred_pages();
  for (auto _ : state) {
    auto out = zuvo::desktop::pdf_export::stamp_footer(doc, "Quarterly planning notes");
    if (!out) state.SkipWithError("stamping failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_StampFooter200Pages)->Unit(benchmark::kMillisecond);

void BM_QpdfRewriteUnchanged200Pages(benchmark::State& state) {
  const auto& doc = two_hundred_pages();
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
