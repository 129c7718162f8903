// fuzz-deps: zuvo_core
// Note records of both forms and the frontmatter readers. The first byte
// picks the reader: raw bytes as a "ZU01" or "NC05" record under a fixed
// key; the rest sealed as a "ZU01" Markdown record or as an "NC05" document
// under that key and opened again (the plaintext must come back unchanged,
// and the document then goes through the CRDT reader); or the rest as a
// note's text for the frontmatter, title and body readers.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/plugins/notes/frontmatter.h"
#include "core/plugins/notes/record.h"

namespace {

using namespace zuvo;
using namespace zuvo::notes;

constexpr std::array<uint8_t, 32> kItemsKey = {0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x6b,
                                               0x6c, 0x6d, 0x6e, 0x6f, 0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76,
                                               0x77, 0x78, 0x79, 0x7a, 0x7b, 0x7c, 0x7d, 0x7e, 0x7f, 0x80};
constexpr std::array<uint8_t, 32> kContentKey = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6,
                                                 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22};
constexpr ItemsKeyIdBytes kItemsKeyId = {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18,
                                         0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f, 0x20};
constexpr NoteId kNote = {0x01, 0x8f, 0x00, 0x00, 0x00, 0x00, 0x70, 0x00,
                          0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x42};
constexpr std::array<uint8_t, 24> kWrapNonce = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
constexpr std::array<uint8_t, 24> kContentNonce = {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
                                                   2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2};

bool same(const SecretBytes& a, ByteView b) {
  return a.size() == b.size() && (b.empty() || std::memcmp(a.view().data(), b.data(), b.size()) == 0);
}

void read_text(std::string_view text) {
  const FrontmatterSplit split = split_frontmatter(text);
  if (split.body_offset > text.size()) std::abort();
  if (split.frontmatter) {
    (void)frontmatter_value(*split.frontmatter, "title");
    (void)frontmatter_value(*split.frontmatter, "folder");
  }
  (void)split_frontmatter_h1(text);
  (void)note_body(text);
  (void)extract_title(text);
  (void)note_deleted_at(text);
  (void)lossy_utf8(text);
  (void)replace_reserved_file_name_chars(text);
  if (auto q = frontmatter_scalar(text)) (void)frontmatter_value("title: " + *q, "title");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ByteView in(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0: {
      (void)decode_note(in, kNote, kItemsKey, kItemsKeyId);
      if (auto doc = decode_crdt_note_blob(in, kNote, kItemsKey, kItemsKeyId)) (void)note_doc_text(doc->view());
      (void)has_nc05_magic(in);
      break;
    }
    case 1: {
      auto record = encode_note_blob_v1(kItemsKey, kItemsKeyId, kNote, kContentKey, kWrapNonce, kContentNonce, in);
      if (!record) break;
      auto opened = decode_note(*record, kNote, kItemsKey, kItemsKeyId);
      if (!opened || !same(opened->plaintext, in)) std::abort();
      break;
    }
    case 2: {
      auto record = encode_crdt_note_blob(kItemsKey, kItemsKeyId, kNote, kContentKey, kWrapNonce, kContentNonce, in);
      if (!record) break;
      auto doc = decode_crdt_note_blob(*record, kNote, kItemsKey, kItemsKeyId);
      if (!doc || !same(*doc, in)) std::abort();
      if (auto t = note_doc_text(doc->view())) read_text(*t);
      break;
    }
    default: read_text(text); break;
  }
  return 0;
}
