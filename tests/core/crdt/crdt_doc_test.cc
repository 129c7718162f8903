// Tests of the note document over the CRDT.
#include "core/plugins/live/crdt_doc.h"

#include <gtest/gtest.h>

#include "core/task.h"

namespace zuvo::live {
namespace {

// Repeats one byte through the whole id; the seeding test below relies on this when it expects 16
// bytes of 1.
crdt::ActorId actor_of(uint8_t fill) {
  crdt::ActorId a;
  a.fill(fill);
  return a;
}

// Going through saved bytes tests the stored form and not just the object in memory. A failed load
// throws from value() and so fails the test.
crdt::Document load(const Bytes& b) { return crdt::Document::load(b).value(); }

TEST(CrdtNoteDoc, SeededTextsReadBack) {
  // Text must come back byte for byte, including multi-byte UTF-8; normalising or trimming it
  // would fail here. The empty text still has a text object and one change.
  for (std::string text : {std::string(), std::string("# Title\n\nbody\n"),
                           std::string("---\nupdated: 2024-01-01T00:00:00Z\n---\n\xc3\xa9 \xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9 e\xcc\x81\n")}) {
    Bytes saved = seed_crdt_doc(text, actor_of(1), 1700000000000).value();
    crdt::Document doc = load(saved);
    EXPECT_TRUE(crdt_text_object(doc).has_value());
    EXPECT_EQ(read_crdt_text(doc), text);
    auto changes = doc.changes();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].time, 1700000000000);
    EXPECT_EQ(changes[0].actor, Bytes(16, 1));
  }
}

TEST(CrdtNoteDoc, HeadsOfASeededDocument) {
  crdt::Document doc = load(seed_crdt_doc("x", actor_of(2), 0).value());
  auto heads = crdt_heads(doc);
  ASSERT_EQ(heads.size(), 1u);
  // 64 lower-case hex digits, that is 32 bytes per head.
  EXPECT_EQ(heads[0].size(), 64u);
  EXPECT_EQ(heads[0].find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(CrdtNoteDoc, HeadsAreSortedText) {
  crdt::Document a = load(seed_crdt_doc("shared", actor_of(3), 1).value());
  // b starts from a's saved bytes, so both hold the same seeded change. Each then edits under its
  // own actor without seeing the other's edit, which leaves two heads after the merge.
  crdt::Document b = load(a.save());
  a.set_actor(actor_of(4));
  b.set_actor(actor_of(5));
  replace_crdt_text(a, "shared by a", 2).value();
  replace_crdt_text(b, "b shared", 3).value();
  a.merge(b).value();
  auto heads = crdt_heads(a);
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_LT(heads[0], heads[1]);
  // One edit appended " by a" and the other put "b " in front. Both survive around a single
  // "shared", which shows that a replacement changes only the differing parts; rewriting the whole
  // text would not merge like this.
  EXPECT_EQ(read_crdt_text(a), "b shared by a");
}

TEST(CrdtNoteDoc, DocumentWithoutTextReadsAsNoText) {
  crdt::Document doc = crdt::Document::create(actor_of(6));
  EXPECT_FALSE(crdt_text_object(doc).has_value());
  // nullopt means there is no text object, as distinct from an empty note, which reads as "".
  EXPECT_EQ(read_crdt_text(doc), std::nullopt);
  EXPECT_EQ(replace_crdt_text(doc, "x", 1).error(), crdt::CrdtError::NoTextObject);
  EXPECT_TRUE(crdt_heads(doc).empty());
}

TEST(CrdtNoteDoc, ReplaceCommitsOneChange) {
  crdt::Document doc = load(seed_crdt_doc("line one\nline two\n", actor_of(7), 1).value());
  // The seed's own actor is set again, so the edit continues its sequence: the seed is number 1
  // and the replacement number 2.
  doc.set_actor(actor_of(7));
  replace_crdt_text(doc, "line one\nline 2\n", 5).value();
  EXPECT_EQ(read_crdt_text(doc), "line one\nline 2\n");
  EXPECT_EQ(doc.changes().size(), 2u);
  EXPECT_EQ(doc.changes()[1].seq, 2u);
  EXPECT_EQ(doc.changes()[1].time, 5);
}

// Stand-ins for the record sealers: the plaintext tagged with the kind.
struct FakeSealError {
  int kind;
};
// Ignores the key and both ids and cannot fail, so the tests can read the sealed document straight
// after the 4-byte tag.
Result<Bytes, FakeSealError> fake_nc05(const Key32&, std::span<const uint8_t, 16>, std::span<const uint8_t, 16>,
                                       ByteView plaintext) {
  Bytes out = {'N', 'C', '0', '5'};
  out.insert(out.end(), plaintext.begin(), plaintext.end());
  return out;
}
// The 16-byte limit exists to provoke an error: the 8-byte text below passes, 17 letters fail with
// kind 7.
Result<Bytes, FakeSealError> fake_zu01(const Key32&, std::span<const uint8_t, 16>, std::span<const uint8_t, 16>,
                                       ByteView plaintext) {
  if (plaintext.size() > 16) return std::unexpected(FakeSealError{7});
  Bytes out = {'Z', 'U', '0', '1'};
  out.insert(out.end(), plaintext.begin(), plaintext.end());
  return out;
}

// Fields not set here keep their defaults, which is enough because the fake sealers ignore the key
// and the ids.
NoteEncodeJob job_for(std::string text, bool crdt) {
  NoteEncodeJob job;
  job.text = std::move(text);
  job.actor_id = actor_of(8);
  job.time = 1234;
  job.crdt = crdt;
  return job;
}

TEST(CrdtNoteDoc, EncodeJobPicksTheRecord) {
  auto zu = encode_note_blob_task(job_for("plain \xc3\xa9", false), fake_nc05, fake_zu01).value();
  EXPECT_EQ(std::string(zu.begin(), zu.end()), "ZU01plain \xc3\xa9");
  auto nc = encode_note_blob_task(job_for("crdt \xc3\xa9", true), fake_nc05, fake_zu01).value();
  ASSERT_EQ(std::string(nc.begin(), nc.begin() + 4), "NC05");
  // Past the tag lies a whole saved document, not the plain text; it carries the job's time in its
  // first change.
  crdt::Document doc = load(Bytes(nc.begin() + 4, nc.end()));
  EXPECT_EQ(read_crdt_text(doc), "crdt \xc3\xa9");
  EXPECT_EQ(doc.changes()[0].time, 1234);
  // The seal error passes through.
  EXPECT_EQ(encode_note_blob_task(job_for(std::string(17, 'x'), false), fake_nc05, fake_zu01).error().kind, 7);
}

TEST(CrdtNoteDoc, SeedingBreachEndsTheBlockingJob) {
  // The byte ff never occurs in valid UTF-8, so the text cannot be seeded. Called directly, this
  // is an ordinary error value.
  EXPECT_EQ(seed_crdt_doc("\xff", actor_of(9), 0).error(), CrdtSeedError::SeedNoteText);
  EXPECT_EQ(message(CrdtSeedError::SeedNoteText), "seed note text");
  // Inside the encode job the same text ends in a panic. The empty hook must be in place before
  // the job starts.
  set_panic_hook([](std::string_view) {});
  auto job = [j = job_for("\xff", true)]() mutable {
    return encode_note_blob_task(std::move(j), fake_nc05, fake_zu01);
  };
  // get() waits for the job to end, so the hook is not reset while the job may still need it. The
  // caller receives an empty outcome.
  auto outcome = run_blocking(std::move(job), asio::use_future).get();
  EXPECT_FALSE(outcome.has_value());
  set_panic_hook(nullptr);
}

}  // namespace
}  // namespace zuvo::live
