// Change chunks that parse but are not in the one encoding their ops have.
// A saved document rebuilds every change from its ops, so such a change would
// hash differently after a save; it must be refused when it arrives.
#include "crdt/change.h"
#include "crdt/document.h"
#include "crdt/encoding.h"

#include <gtest/gtest.h>

#include <utility>

namespace zuvo::crdt {
namespace {

// Builds change contents by hand and feeds them to Document as framed chunks. The canonical
// encoder's output is split into columns, one column is replaced or added to make a variant, and
// the contents are put together again. Canonical contents must load and keep their heads through a
// save. Every variant must be refused with the same error whether it is loaded plain, loaded
// deflated or applied to a document with a history of its own.
const Bytes kActorA(16, 0xaa);
const Bytes kActorB(16, 0xbb);

// A change by A with no deps, seq 1 and start op 1; `others` is its table of
// further actors and `cols` its columns, written as given.
Bytes change_contents(const std::vector<Bytes>& others,
                      const std::vector<std::pair<uint32_t, Bytes>>& cols) {
  Bytes out;
  put_uleb(out, 0);
  put_uleb(out, kActorA.size());
  out.insert(out.end(), kActorA.begin(), kActorA.end());
  put_uleb(out, 1);
  put_uleb(out, 1);
  put_leb(out, 0);
  put_uleb(out, 0);
  put_uleb(out, others.size());
  for (const Bytes& a : others) {
    put_uleb(out, a.size());
    out.insert(out.end(), a.begin(), a.end());
  }
  put_uleb(out, cols.size());
  // All codes and lengths come before any column data, and the data follows in the same order, so
  // the lengths alone tell where each column begins.
  for (const auto& [code, data] : cols) {
    put_uleb(out, code);
    put_uleb(out, data.size());
  }
  for (const auto& c : cols) out.insert(out.end(), c.second.begin(), c.second.end());
  return out;
}

// The columns of a canonical change that makes "text" and types "ab" into it.
std::vector<std::pair<uint32_t, Bytes>> typing_columns() {
  ChangeOps ops(3);
  ops[0].key = "text";
  ops[0].action = kMakeText;
  for (size_t i = 1; i < 3; ++i) {
    ops[i].obj = {1, 0};
    // Each insertion names the element it goes after. "a" refers to 0, the start of the text, and
    // "b" to 2, the id that "a" gets below.
    ops[i].elem = {i == 1 ? 0u : 2u, 0};
    ops[i].insert = true;
    ops[i].value = {kString, std::string(1, char('a' + i - 1))};
  }
  for (size_t i = 0; i < 3; ++i) ops[i].id = {1 + i, 0};
  ChangeHeader h;
  h.seq = 1;
  h.start_op = 1;
  const WipedBytes encoded = encode_change_contents(h, ops, {kActorA}, 0);
  const Bytes contents(encoded.begin(), encoded.end());
  Bytes header = change_contents({}, {});
  // The contents of a change without columns end in a one-byte count of zero. What is left has the
  // length of the encoded change's header, so the reader starts at the column count.
  header.pop_back();  // the column count
  Reader r(ByteView(contents).subspan(header.size()));
  Columns cols = Columns::read_meta(r).value();
  size_t budget = 0;
  cols.read_data(r, false, budget).value();
  std::vector<std::pair<uint32_t, Bytes>> out;
  for (uint32_t code : {col::kObjActor, col::kObjCtr, col::kKeyActor, col::kKeyCtr, col::kKeyStr,
                        col::kInsert, col::kAction, col::kValMeta, col::kVal, col::kPredGroup,
                        col::kPredActor, col::kPredCtr}) {
    ByteView d = cols.get(code);
    if (!d.empty()) out.push_back({code, Bytes(d.begin(), d.end())});
  }
  // Proves that the list of codes above misses no column and that the hand-written header matches
  // the encoder's. Without this a variant could differ from the canonical change in more than its
  // one altered column.
  EXPECT_EQ(change_contents({}, out), contents);
  return out;
}

// Replaces the column if it is present, else inserts it before the first higher code so that the
// codes stay in ascending order. The columns come in by value, so the caller's set is unchanged.
std::vector<std::pair<uint32_t, Bytes>> with(std::vector<std::pair<uint32_t, Bytes>> cols,
                                             uint32_t code, Bytes data) {
  for (auto& c : cols)
    if (c.first == code) {
      c.second = std::move(data);
      return cols;
    }
  auto at = std::find_if(cols.begin(), cols.end(), [&](const auto& c) { return c.first > code; });
  cols.insert(at, {code, std::move(data)});
  return cols;
}

// Its actor is neither A nor B, so a change by A with seq 1 cannot be taken for a repeat of one it
// already holds.
Document typed_document() {
  ActorId other;
  other.fill(0x11);
  Document d = Document::create(other);
  d.put_text_object().value();
  d.splice_text(0, 0, "kept").value();
  d.commit(1);
  return d;
}

TEST(CrdtNonCanonical, CanonicalChangesStillLoadAndSurviveASave) {
  for (const Bytes& contents : {change_contents({}, {}), change_contents({}, typing_columns())}) {
    Document d = Document::load(frame_chunk(kChangeChunk, contents)).value();
    Document again = Document::load(d.save()).value();
    EXPECT_EQ(again.heads(), d.heads());
    // Compares whole results, so a change that makes no text must lack it both before and after
    // the save.
    EXPECT_EQ(again.text(), d.text());
  }
}

TEST(CrdtNonCanonical, EveryVariantIsRefusedAndChangesNothing) {
  const auto typing = typing_columns();
  ByteView action = [&]() -> ByteView {
    for (const auto& c : typing)
      if (c.first == col::kAction) return c.second;
    return {};
  }();
  ASSERT_FALSE(action.empty());
  const struct {
    const char* name;
    Bytes contents;
  } cases[] = {
      {"no ops, an unused actor", change_contents({kActorB}, {})},
      {"ops, an unused actor", change_contents({kActorB}, typing)},
      {"no ops, a column of an unknown kind", change_contents({}, {{240, {0x01, 0x07}}})},
      {"ops, a successor column no op reads", change_contents({}, with(typing, col::kSuccGroup, {0x03, 0x00}))},
      {"ops, actions as a literal run of repeats",
       change_contents({}, with(typing, col::kAction, {0x7d, uint8_t(kMakeText), uint8_t(kSet), uint8_t(kSet)}))},
      {"ops, a column of an unknown kind", change_contents({}, with(typing, 240, {0x01, 0x07}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A variant equal to the canonical change would rightly load and would test nothing.
    ASSERT_NE(c.contents, change_contents({}, typing));
    // Whatever parses must be canonical: refused alone, compressed, or applied.
    auto alone = Document::load(frame_chunk(kChangeChunk, c.contents));
    if (alone) {
      auto again = Document::load(alone->save());
      ADD_FAILURE() << "a non-canonical change was accepted; after a save it "
                    << (again ? "loads" : error_message(again.error()));
      continue;
    }
    EXPECT_EQ(alone.error(), CrdtError::NonCanonical);
    Bytes packed{kChunkMagic.begin(), kChunkMagic.end()};
    Bytes deflated = deflate_raw(c.contents);
    ChangeHash h{};
    (void)frame_chunk(kChangeChunk, c.contents, &h);
    // The checksum is that of the uncompressed chunk, which is why the contents are framed above
    // just for their hash.
    packed.insert(packed.end(), h.begin(), h.begin() + 4);
    packed.push_back(kCompressedChangeChunk);
    put_uleb(packed, deflated.size());
    packed.insert(packed.end(), deflated.begin(), deflated.end());
    EXPECT_EQ(Document::load(packed).error(), CrdtError::NonCanonical);

    Document d = typed_document();
    Bytes saved = d.save();
    EXPECT_EQ(d.apply_changes(frame_chunk(kChangeChunk, c.contents)).error(),
              CrdtError::NonCanonical);
    // Comparing the saved bytes catches a change that was taken in part before it was refused.
    EXPECT_EQ(d.save(), saved);
  }
}

}  // namespace
}  // namespace zuvo::crdt
