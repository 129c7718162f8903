// A new note's document encoded straight from its text is byte for byte the
// document built op by op and saved: the stored form does not depend on the
// path that made it.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "crdt/document.h"

namespace zuvo::crdt {
namespace {

// These tests hold save_new_text_document to the result of an ordinary Document that is created,
// spliced, committed and saved. The built helper makes that reference, and both sides get the same
// actor, text and time, since the saved bytes are compared whole. Text comes from fixed strings or
// from mixed_text, whose seeds make it repeatable. Refused input must give the same error on both
// paths, and a last test edits two loaded copies and merges them.
ActorId actor_of(uint8_t fill) {
  ActorId a;
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(fill + i);
  return a;
}

// The order matters: the text object must exist before the splice, and the splice must come before
// commit, which closes it into one change at the given time. An error from either step is returned
// instead of bytes, so the ill-formed text test can compare it.
Result<Bytes, CrdtError> built(const ActorId& actor, std::string_view text, int64_t time) {
  Document d = Document::create(actor);
  if (auto o = d.put_text_object(); !o) return std::unexpected(o.error());
  TRY_VOID(d.splice_text(0, 0, text));
  d.commit(time);
  return d.save();
}

// Runs of one to four byte code points, line breaks and combining marks.
std::string mixed_text(size_t code_points, uint32_t seed) {
  static const char* kSamples[] = {"a", "Z", " ", "\n", "\r\n", "\xc3\xa9", "e\xcc\x81", "\xe2\x82\xac", "\xe4\xb8\xad",
                                  "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9", "\xf0\x90\x8d\x88", "\t"};
  std::mt19937 rng(seed);
  std::string t;
  for (size_t i = 0; i < code_points; ++i) {
    const char* p = kSamples[rng() % std::size(kSamples)];
    // Each pick is repeated 1 to 40 times, so the text holds runs of equal characters as well as
    // changes of width. A pick may be longer than one code point, so code_points counts picks, not
    // the length of the result.
    const size_t run = 1 + rng() % 40;
    for (size_t k = 0; k < run; ++k) t += p;
  }
  return t;
}

TEST(CrdtNewText, SameBytesAsTheDocumentBuiltOpByOp) {
  struct Case {
    const char* name;
    std::string text;
    int64_t time;
    uint8_t actor;
  };
  // The 256 and 257 byte texts share actor and time, so only the length moves them across the
  // threshold their names speak of.
  const std::vector<Case> cases = {
      {"empty text", "", 1700000000000, 1},
      {"one character", "x", 0, 2},
      {"one multi-byte character", "\xf0\x9f\x98\x80", 1, 3},
      {"short ascii", "# Title\n\nbody line\n", 1700000000123, 4},
      {"negative time", "before the epoch", -5, 5},
      {"column just under the deflate threshold", std::string(256, 'q'), 7, 6},
      {"column just over the deflate threshold", std::string(257, 'q'), 7, 6},
      {"mixed widths", mixed_text(2000, 1), 42, 7},
      {"large mixed paste", mixed_text(40000, 2), 1700000000000, 0xf0},
  };
  for (const Case& c : cases) {
    auto want = built(actor_of(c.actor), c.text, c.time);
    auto got = save_new_text_document(actor_of(c.actor), c.text, c.time);
    ASSERT_TRUE(want) << c.name;
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, *want) << c.name;
    // Equal bytes alone would not show that the document is readable, so it is also loaded and its
    // text compared.
    auto loaded = Document::load(*got);
    ASSERT_TRUE(loaded) << c.name;
    EXPECT_EQ(loaded->text().value(), c.text) << c.name;
  }
}

TEST(CrdtNewText, IllFormedTextIsRefusedAsTheSpliceRefusesIt) {
  // Two of the strings put the bad bytes after good ones, so a check of the first character alone
  // would not pass.
  for (std::string bad : {std::string("\xff"), std::string("ok\xc3"), std::string("\xed\xa0\x80"),
                          std::string("\xc0\xaf"), std::string("a\xf4\x90\x80\x80z")}) {
    auto want = built(actor_of(1), bad, 1);
    auto got = save_new_text_document(actor_of(1), bad, 1);
    ASSERT_FALSE(want);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), want.error());
    EXPECT_EQ(got.error(), CrdtError::BadUtf8);
  }
}

// The seeded document takes later edits and merges like any other.
TEST(CrdtNewText, SeededDocumentEditsAndMerges) {
  const std::string text = mixed_text(500, 3);
  auto a = Document::load(save_new_text_document(actor_of(1), text, 10).value()).value();
  auto b = Document::load(save_new_text_document(actor_of(1), text, 10).value()).value();
  // Both copies hold the seed's change by actor 1. Each needs its own actor before it edits, or
  // the two new changes would both claim the same actor and sequence number.
  a.set_actor(actor_of(2));
  b.set_actor(actor_of(3));
  a.update_text("start " + text).value();
  a.commit(11);
  b.update_text(text + " end").value();
  b.commit(12);
  a.merge(b).value();
  EXPECT_EQ(a.text().value(), "start " + text + " end");
  // One seed change, identical in both copies and so counted once, plus one edit from each side.
  EXPECT_EQ(a.changes().size(), 3u);
}

}  // namespace
}  // namespace zuvo::crdt
