// Saved bytes with change chunks appended after the document chunk: they
// load as the document that made them, and the length of the document chunk
// they begin with is told apart from what follows.
#include <gtest/gtest.h>

#include <string>

#include "crdt/document.h"

namespace zuvo::crdt {
namespace {

Document seeded(std::string_view text) {
  ActorId a;
  a.fill(7);
  Document d = Document::create(a);
  d.put_text_object().value();
  d.splice_text(0, 0, text).value();
  d.commit(1);
  return d;
}

TEST(AppendedChanges, LoadAsTheDocumentThatMadeThem) {
  Document doc = seeded("# Title\nfirst line\n");
  Bytes stored = doc.save();
  const size_t compact = stored.size();
  EXPECT_EQ(leading_document_chunk_size(stored), compact);
  for (int i = 0; i < 20; ++i) {
    doc.update_text("# Title " + std::to_string(i) + "\nfirst line\nline " + std::to_string(i) + "\n").value();
    const auto hash = doc.commit(100 + i);
    ASSERT_TRUE(hash);
    const auto chunk = doc.change_bytes(*hash);
    ASSERT_TRUE(chunk);
    stored.insert(stored.end(), chunk->begin(), chunk->end());
  }
  EXPECT_EQ(leading_document_chunk_size(stored), compact);
  auto loaded = Document::load(stored);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->text().value(), doc.text().value());
  EXPECT_EQ(loaded->heads(), doc.heads());
  EXPECT_EQ(loaded->changes().size(), 21u);
  // Saved whole again, the history is the one saving the document gives.
  EXPECT_EQ(loaded->save(), doc.save());
}

TEST(AppendedChanges, NoLeadingDocumentChunk) {
  Document doc = seeded("text");
  const Bytes saved = doc.save();
  const Bytes change = doc.last_local_change().value();
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"a change chunk", change},
      {"a document chunk cut short", Bytes(saved.begin(), saved.end() - 1)},
      {"only the chunk header", Bytes(saved.begin(), saved.begin() + 9)},
      {"another magic", [&] {
         Bytes b = saved;
         b[0] ^= 1;
         return b;
       }()},
  };
  for (const Case& c : cases) EXPECT_EQ(leading_document_chunk_size(c.bytes), 0u) << c.name;
}

}  // namespace
}  // namespace zuvo::crdt
