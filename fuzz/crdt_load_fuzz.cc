// fuzz-deps: zuvo_crdt
// Loads arbitrary bytes as a saved document, and again as chunk contents
// framed with a valid checksum (first byte: chunk type) so that mutations
// reach the column decoders. Whatever loads must read, save and load again
// with the same text and heads, and its text read without loading must be
// the loaded text.
#include <cstdint>
#include <cstdlib>

#include "crdt/document.h"
#include "crdt/saved_text.h"

namespace {

void check(zuvo::ByteView bytes) {
  using namespace zuvo::crdt;
  auto doc = Document::load(bytes);
  if (!doc) return;
  auto text = doc->text();
  (void)doc->changes();
  const zuvo::Bytes saved = doc->save();
  auto again = Document::load(saved);
  if (!again || again->heads() != doc->heads() || again->text() != text) abort();
  if (saved_document_text(bytes) != text || saved_document_text(saved) != text) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check(zuvo::ByteView(data, size));
  if (size > 0 && data[0] <= zuvo::crdt::kCompressedChangeChunk)
    check(zuvo::crdt::frame_chunk(data[0], zuvo::ByteView(data + 1, size - 1)));
  return 0;
}
