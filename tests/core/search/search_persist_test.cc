// Tests of the search persist decisions and records.
#include <gtest/gtest.h>

#include "core/plugins/notes/search_sync_core/persist_plan.h"
#include "core/search/persist/search_snapshot.h"
#include "core/search/search_fixtures.h"
#include "protocol/utf8.h"

namespace zuvo::search {
namespace {

using testing::FixedDetector;
using testing::hex_id;
using testing::view_of;

// Live indexing, replay and the from-scratch index all use this one detector, so a mismatch
// between two views cannot come from language detection.
const FixedDetector kEnglish("en");

// Gives each version of a note its own recognisable nonce, so a manifest comparison shows which
// version of the note was recorded last.
wire::Nonce nonce_of(std::uint8_t b) {
  wire::Nonce n;
  n.fill(b);
  return n;
}

struct Note {
  std::string title, body;
  std::vector<AttachmentText> texts;
};

// Builds the expected index for the replay test. The map yields notes by ascending id, while the
// replay adds n4 before it rewrites n3, so the comparison through view_of must not depend on the
// order of indexing.
SearchIndex index_from_scratch(const std::map<std::string, Note>& notes) {
  SearchIndex index;
  for (const auto& [id, n] : notes) {
    index_document(index, {id, n.title, n.body}, kEnglish);
    index_attachment_texts(index, id, n.texts, kEnglish);
  }
  return index;
}

TEST(SearchPersist, SnapshotPlusDeltaChainEqualsFullReindex) {
  std::map<std::string, Note> notes = {
      {"n1", {"Caf\u00E9 plans", "Meeting at the caf\u00E9 on Monday with the running club", {}}},
      {"n2", {"Stra\u00DFe", "Die Stra\u00DFen sind heute sehr voll und laut geworden", {}}},
      {"n3", {"Receipts", "scanned", {{hex_id('b'), "scan.png", "total \u00FCber 12 euro"}}}},
  };
  SearchIndex live = index_from_scratch(notes);
  Manifest manifest = {{"n1", nonce_of(1)}, {"n2", nonce_of(2)}, {"n3", nonce_of(3)}};
  // The snapshot has to be encoded before notes changes below, because it stands for the state
  // that the three records start from.
  const SecretBytes snapshot = encode_search_snapshot_plaintext(manifest, live);

  // Three records of changes after the snapshot.
  const std::vector<std::vector<DeltaOp>> records = {
      {DeltaUpsert{"n1", nonce_of(11), "Caf\u00E9 plans", "Moved to Tuesday, na\u00EFve plan", {}}},
      {DeltaRemove{"n2"},
       DeltaUpsert{"n4", nonce_of(4), "New", "fresh words here and more words there", {}}},
      {DeltaUpsert{"n3", nonce_of(13), "Receipts", "scanned again",
                   {{hex_id('c'), "other.png", "r\u00E9sum\u00E9 attached"}}}},
  };
  std::vector<SecretBytes> encoded;
  for (const auto& ops : records) encoded.push_back(encode_search_delta_ops(ops));

  // The same changes are made by hand to the plain notes. An upsert carries the whole note, so n3
  // ends with only the hex_id('c') attachment and the hex_id('b') one from the snapshot must
  // disappear.
  notes["n1"] = {"Caf\u00E9 plans", "Moved to Tuesday, na\u00EFve plan", {}};
  notes.erase("n2");
  notes["n4"] = {"New", "fresh words here and more words there", {}};
  notes["n3"] = {"Receipts", "scanned again", {{hex_id('c'), "other.png", "r\u00E9sum\u00E9 attached"}}};

  auto loaded = decode_search_snapshot_plaintext(snapshot.view());
  ASSERT_TRUE(loaded.has_value());
  // Checking the decoded snapshot before any record is applied separates a codec failure from a
  // replay failure.
  EXPECT_EQ(view_of(loaded->index), view_of(live));
  for (const auto& record : encoded) {
    auto ops = decode_search_delta_ops(record.view());
    ASSERT_TRUE(ops.has_value());
    apply_search_delta_ops(loaded->index, loaded->manifest, *ops, kEnglish);
  }
  EXPECT_EQ(view_of(loaded->index), view_of(index_from_scratch(notes)));
  // Each upsert brings its nonce into the manifest: n1 goes from 1 to 11, n3 from 3 to 13, n4
  // appears with 4, and the removal takes n2 out.
  EXPECT_EQ(loaded->manifest,
            (Manifest{{"n1", nonce_of(11)}, {"n3", nonce_of(13)}, {"n4", nonce_of(4)}}));
  // The hydrated index answers like a fresh one.
  EXPECT_EQ(folded_pass(loaded->index, "resume").size(), 1u);
  // The word occurs only in the body that the first record gave n1, so this hit proves that
  // replayed text is searchable and not merely listed.
  EXPECT_EQ(exact_pass(loaded->index, "tuesday").front().key, "n1");
}

TEST(SearchPersist, AliasesAreRebuiltNotTrusted) {
  SearchIndex index;
  index_document(index, {"a", "", "na\u00EFve caf\u00E9 plain"}, kEnglish);
  // The view must be taken before the two edits below. They add an alias that no text produced and
  // drop one that the text needs, and decoding has to undo both by deriving the ~ terms again.
  const auto expected = view_of(index);
  index.terms["~stale"][0] = {0, 5};
  index.terms.erase("~cafe");
  const auto bytes = encode_search_snapshot_plaintext({}, index);
  auto loaded = decode_search_snapshot_plaintext(bytes.view());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(view_of(loaded->index), expected);
}

TEST(SearchPersist, DecodingFailures) {
  SearchIndex index;
  index_document(index, {"a", "t", "b"}, kEnglish);
  const auto good = encode_search_snapshot_plaintext({{"a", nonce_of(1)}}, index);
  Bytes bytes(good.view().begin(), good.view().end());

  // Truncation anywhere fails; one trailing byte more is ignored.
  for (std::size_t n = 0; n + 1 < bytes.size(); ++n)
    EXPECT_FALSE(decode_search_snapshot_plaintext(ByteView(bytes.data(), n)).has_value()) << n;
  Bytes trailing = bytes;
  trailing.push_back(7);
  EXPECT_TRUE(decode_search_snapshot_plaintext(trailing).has_value());

  Bytes version = bytes;
  // The version is addressed from the end of the encoding, since the manifest and index data in
  // front of it vary in length.
  version[version.size() - 2] = 2;
  EXPECT_EQ(decode_search_snapshot_plaintext(version).error(), wire::DecodeError::BadVersion);

  // Invalid UTF-8 in the manifest's note id ("a" at offset 2).
  Bytes utf8 = bytes;
  // The byte 0xFF occurs in no valid UTF-8 sequence, so the id fails whatever follows it.
  utf8[2] = 0xFF;
  EXPECT_EQ(decode_search_snapshot_plaintext(utf8).error(), wire::DecodeError::InvalidUtf8);

  // The bytes read as a count of one op followed by variant tag 2, which names neither an upsert
  // nor a removal.
  EXPECT_EQ(decode_search_delta_ops(Bytes{1, 2}).error(), wire::DecodeError::UnknownVariant);
  // Ten-byte count with a tenth byte above 1.
  EXPECT_EQ(decode_search_delta_ops(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02})
                .error(),
            wire::DecodeError::OverlongVarint);
  // A huge claimed count with no elements fails without reserving for it.
  EXPECT_EQ(decode_search_delta_ops(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}).error(),
            wire::DecodeError::UnexpectedEnd);
}

// Values must be read back in the order they were written, as the stream holds no types or names.
// The 300 is written by the general varint call and read as 32-bit: the encoding is the same and
// only the accepted range differs.
TEST(SearchPersist, WireIntegers) {
  wire::Writer w;
  w.varint(0);
  w.varint(300);
  w.varint(UINT64_MAX);
  w.zigzag(-1);
  // Zigzag maps -1 to 1 and INT64_MIN to UINT64_MAX, so this value also exercises the longest,
  // ten-byte varint.
  w.zigzag(INT64_MIN);
  const auto bytes = w.finish();
  wire::Reader r(bytes.view());
  EXPECT_EQ(r.varint64().value(), 0u);
  EXPECT_EQ(r.varint32().value(), 300u);
  EXPECT_EQ(r.varint64().value(), UINT64_MAX);
  EXPECT_EQ(r.zigzag().value(), -1);
  EXPECT_EQ(r.zigzag().value(), INT64_MIN);
  // Nothing left over shows that every read consumed exactly the bytes its write produced.
  EXPECT_EQ(r.remaining(), 0u);
  // A 32-bit field with a fifth byte of 16 or more is over-long.
  const Bytes big{0xFF, 0xFF, 0xFF, 0xFF, 0x10};
  wire::Reader r32(big);
  // Four bytes supply 28 bits, so the fifth may add only bits 28 to 31, at most 0x0F. Here 0x10
  // would set bit 32.
  EXPECT_EQ(r32.varint32().error(), wire::DecodeError::OverlongVarint);
  // In turn: an overlong form of U+0000, the surrogate U+D800, and the valid four-byte U+1F600.
  EXPECT_FALSE(is_valid_utf8("\xC0\x80"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));
  EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x98\x80"));
}

TEST(SearchPersist, HeaderAndFingerprint) {
  Bytes sealed(40, 0);
  // Distinct byte values make the hash depend on exactly which bytes are covered. They form no
  // real sealed snapshot, yet the fingerprint is still computed.
  for (std::size_t i = 0; i < sealed.size(); ++i) sealed[i] = static_cast<std::uint8_t>(i);
  const auto fp = header_fingerprint(sealed);
  ASSERT_TRUE(fp.has_value());
  Bytes tail_changed = sealed;
  tail_changed[39] ^= 1;
  EXPECT_EQ(header_fingerprint(tail_changed), fp);  // only the 34-byte header counts
  // One byte short of the 34-byte header gives no fingerprint instead of a hash over less data.
  EXPECT_FALSE(header_fingerprint(ByteView(sealed.data(), 33)).has_value());
  // SHA-256 of the bytes 0..33: 14cdbf171499f86bd18b262243d66906...
  const Fingerprint want{0x14, 0xcd, 0xbf, 0x17, 0x14, 0x99, 0xf8, 0x6b,
                         0xd1, 0x8b, 0x26, 0x22, 0x43, 0xd6, 0x69, 0x06};
  EXPECT_EQ(*fp, want);

  // Sequence 0 is refused; the first log gets sequence 1, as the choice table in the last test
  // shows.
  EXPECT_FALSE(search_delta_header(*fp, 0).has_value());
  // Eight different bytes make the byte order visible: h[6] holds the highest, 1, and h[13] the
  // lowest, 8, so the sequence is big-endian. The 16-byte fingerprint follows at 14, which ends
  // the header at 30, the offset expected for a new log.
  const auto h = search_delta_header(*fp, 0x0102030405060708).value();
  EXPECT_EQ(std::string(h.begin(), h.begin() + 4), "ZUS2");
  EXPECT_EQ(h[4], 1);
  EXPECT_EQ(h[5], 1);
  EXPECT_EQ(h[6], 1);
  EXPECT_EQ(h[13], 8);
  EXPECT_TRUE(std::equal(fp->begin(), fp->end(), h.begin() + 14));
}

TEST(SearchPersist, DeltaOpsFromPendingChanges) {
  // The fixtures disagree on purpose: b is indexed but missing from the manifest, c has an
  // attachment in the index and a manifest entry, and z is in neither.
  SearchIndex index;
  index_document(index, {"b", "", "x"}, kEnglish);
  index_attachment_texts(index, "c", {{hex_id('d'), "t", "y"}}, kEnglish);
  const Manifest manifest = {{"a", nonce_of(1)}, {"c", nonce_of(3)}};
  auto entry = [](std::string id, bool content, std::optional<std::vector<AttachmentText>> texts,
                  bool removed) {
    PendingEntry e;
    e.note_id = std::move(id);
    if (content) {
      e.title = "T";
      e.body = "B";
    }
    // An empty list and nullopt differ: the first says the note has no attachment texts, the
    // second that they are unknown.
    e.attachment_texts = std::move(texts);
    e.removed = removed;
    return e;
  };
  // Removal, a note not on disk (no op), an upsert.
  auto ops = build_delta_ops({entry("a", true, std::vector<AttachmentText>{}, false),
                              entry("b", true, std::nullopt, false), entry("z", false, std::nullopt, true)},
                             manifest, index);
  ASSERT_TRUE(ops.has_value());
  // Three entries give two ops because b has no nonce in the manifest. The removal of z needs none
  // and is written although the manifest does not list z.
  ASSERT_EQ(ops->size(), 2u);
  EXPECT_EQ(std::get<DeltaUpsert>((*ops)[0]).nonce, nonce_of(1));
  EXPECT_EQ(std::get<DeltaRemove>((*ops)[1]).note_id, "z");
  // Attachment texts only, or unknown texts while the index holds some: full snapshot.
  EXPECT_FALSE(build_delta_ops({entry("a", false, std::vector<AttachmentText>{}, false)}, manifest, index));
  // The index holds an attachment text for c that an upsert with unknown texts could not carry, so
  // no op list is returned at all. The earlier b also had unknown texts but was merely skipped.
  EXPECT_FALSE(build_delta_ops({entry("c", true, std::nullopt, false)}, manifest, index));
}

TEST(SearchPersist, AppendOrSnapshotChoice) {
  using Mode = PersistChoice::Mode;
  const Fingerprint fp{1}, other{2};
  // The length 262'143 is one byte under the point where a log beside a 1000-byte snapshot is
  // folded.
  const DeltaStatus status{fp, 4, 262'143};
  struct Case {
    const char* name;
    PersistInputs in;
    PersistChoice want;
  };
  // Inputs are snapshot fingerprint, payload size, log status, whether a log exists, and snapshot
  // length; results are mode, sequence and write offset. A full snapshot takes the next sequence,
  // 4 to 5, or 1 without a status. In the file cap case 30'000'000 + 4'000'000 is still below the
  // 40'000'000-byte snapshot, so the cap on the log decides, not the snapshot's size.
  const std::vector<Case> cases = {
      {"appends below the limit", {fp, 100, status, true, 1000}, {Mode::Append, 4, 262'143}},
      {"folds at the limit", {fp, 100, DeltaStatus{fp, 4, 262'144}, true, 1000}, {Mode::FullSnapshot, 5, 0}},
      {"limit follows a bigger snapshot", {fp, 100, DeltaStatus{fp, 4, 300'000}, true, 400'000},
       {Mode::Append, 4, 300'000}},
      {"payload too big", {fp, 4'194'237, status, true, 1000}, {Mode::FullSnapshot, 5, 0}},
      {"file cap", {fp, 4'000'000, DeltaStatus{fp, 4, 30'000'000}, true, 40'000'000},
       {Mode::FullSnapshot, 5, 0}},
      {"foreign log", {fp, 100, DeltaStatus{other, 4, 30}, true, 1000}, {Mode::FullSnapshot, 5, 0}},
      {"log vanished", {fp, 100, status, false, 1000}, {Mode::FullSnapshot, 5, 0}},
      {"no status, no log", {fp, 100, std::nullopt, false, 1000}, {Mode::NewLog, 1, 30}},
      {"no status, a log exists", {fp, 100, std::nullopt, true, 1000}, {Mode::FullSnapshot, 1, 0}},
      {"no snapshot", {std::nullopt, 100, status, true, std::nullopt}, {Mode::FullSnapshot, 5, 0}},
      {"no payload", {fp, std::nullopt, status, true, 1000}, {Mode::FullSnapshot, 5, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_search_persist(c.in), c.want) << c.name;
}

}  // namespace
}  // namespace zuvo::search
