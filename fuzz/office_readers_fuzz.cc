// fuzz-deps: zuvo_core
// The office readers of attachments on arbitrary bytes, with the ZIP layer
// of the document module under them: a document's flat text and blocks, a
// spreadsheet's rows and flat text, and entries read to a cap. Each keeps
// to its limits whatever the archive declares, and opens the archive once.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/plugins/attachments/doc_text.h"
#include "core/plugins/attachments/office.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zuvo;
  using namespace zuvo::attachments;
  const ByteView bytes(data, size);
  if (auto entries = read_zip_entries(bytes, {"word/document.xml", "xl/sharedStrings.xml", "[Content_Types].xml"}, 4096)) {
    if (entries->size() != 3) std::abort();
    for (const auto& entry : *entries)
      if (entry && entry->size() > 4096) std::abort();
  }
  if (auto text = read_docx_text(bytes); text && text->size() > kArchiveEntryCap) std::abort();
  if (read_docx_blocks(bytes, 50).size() > 50) std::abort();
  const auto rows = read_xlsx_rows(bytes, 1000);
  if (rows.size() > 1000) std::abort();
  for (const auto& row : rows)
    if (row.size() > 256) std::abort();
  constexpr size_t kCap = 256 * 1024;
  // The cap is passed by at most the cell that crossed it (within one
  // entry), and each cell adds at most one separator to its text.
  if (auto text = read_xlsx_text(bytes, kCap); text && text->size() > 2 * (kCap + kArchiveEntryCap)) std::abort();
  return 0;
}
