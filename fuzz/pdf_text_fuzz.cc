// fuzz-deps: zuvo_core
// The PDF readers of attachments on arbitrary bytes, through the document
// module: the text layer (each page measured before the text library reads
// it, the text read to its cap), the page images a scan offers OCR, and the
// extraction record built from them. Every input ends within the module's
// bounds; an image handed over carries the pixels its size names.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/plugins/attachments/doc_text.h"
#include "core/plugins/attachments/extract.h"

namespace {

// A document the module must read: without it every input would only
// exercise the module's absence.
const char kProbe[] =
    "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 "
    ">>\nendobj\n3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Resources << /Font << /F1 4 0 R >> "
    ">> /Contents 5 0 R >>\nendobj\n4 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>\nendobj\n5 0 "
    "obj\n<< /Length 36 >>\nstream\nBT /F1 12 Tf 20 100 Td (probe) Tj ET\nendstream\nendobj\ntrailer\n<< /Root 1 0 R "
    ">>\n%%EOF\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zuvo;
  using namespace zuvo::attachments;
  static const bool loaded = [] {
    auto t = read_pdf_text(ByteView(reinterpret_cast<const uint8_t*>(kProbe), sizeof kProbe - 1), 1 << 20);
    if (!t || t->find("probe") == std::string::npos) {
      std::fprintf(stderr, "the document module did not read its probe document\n");
      std::abort();
    }
    return true;
  }();
  (void)loaded;
  const ByteView bytes(data, size);
  constexpr size_t kCap = 64 * 1024;
  (void)read_pdf_text(bytes, kCap);
  auto image = [](const PdfPageImage& img) {
    const uint64_t px = uint64_t(img.width) * img.height;
    if (img.kind == PdfPageImage::Kind::Grey && img.bytes.size() != px) std::abort();
    if (img.kind == PdfPageImage::Kind::Rgb && img.bytes.size() != px * 3) std::abort();
  };
  (void)read_pdf_page_images(bytes, 50, 96, image, [] { return false; });
  ExtractedText t = extract_attachment_text("application/pdf", "", bytes);
  if (t.text.size() > EXTRACTED_TEXT_CAP) std::abort();
  return 0;
}
