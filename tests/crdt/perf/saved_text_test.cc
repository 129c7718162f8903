// The text read from saved bytes without building the document equals the
// loaded document's text, for every shape of history a note can have.
#include "crdt/saved_text.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "crdt/document.h"

namespace zuvo::crdt {
namespace {

ActorId actor_of(uint8_t fill) {
  ActorId a;
  a.fill(fill);
  return a;
}

Document seeded(uint8_t actor, std::string_view text) {
  Document d = Document::create(actor_of(actor));
  d.put_text_object().value();
  d.splice_text(0, 0, text).value();
  d.commit(1);
  return d;
}

void expect_same_text(const Bytes& saved, const std::string& label) {
  auto loaded = Document::load(saved);
  auto fast = saved_document_text(saved);
  ASSERT_TRUE(loaded) << label;
  auto want = loaded->text();
  ASSERT_EQ(fast.has_value(), want.has_value()) << label;
  if (want)
    EXPECT_EQ(*fast, *want) << label;
  else
    EXPECT_EQ(fast.error(), want.error()) << label;
}

TEST(CrdtSavedText, MatchesTheLoadedDocument) {
  struct Case {
    const char* name;
    std::function<Bytes()> make;
  };
  const std::vector<Case> cases = {
      {"empty document", [] { return Document::create(actor_of(1)).save(); }},
      {"empty text",
       [] {
         Document d = Document::create(actor_of(1));
         d.put_text_object().value();
         d.commit(1);
         return d.save();
       }},
      {"multi-byte text", [] { return seeded(1, "h\xc3\xa9llo \xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9 x\n").save(); }},
      {"edits with deletions",
       [] {
         Document d = seeded(1, "one two three four five\n");
         std::mt19937 rng(7);
         for (int i = 0; i < 300; ++i) {
           std::string t = d.text().value();
           const size_t pos = rng() % (t.size() + 1), len = std::min<size_t>(rng() % 6, t.size() - pos);
           t.replace(pos, len, i % 3 ? "ab" : "");
           d.update_text(t).value();
           d.commit(2 + i);
         }
         return d.save();
       }},
      {"text deleted to nothing",
       [] {
         Document d = seeded(1, "gone");
         d.splice_text(0, 4, "").value();
         d.commit(2);
         return d.save();
       }},
      {"concurrent edits of two actors",
       [] {
         Document a = seeded(1, "shared base\n");
         Document b = Document::load(a.save()).value();
         b.set_actor(actor_of(9));
         a.splice_text(0, 0, "A ").value();
         a.commit(2);
         b.splice_text(0, 0, "B ").value();
         b.splice_text(8, 3, "").value();
         b.commit(3);
         a.merge(b).value();
         return a.save();
       }},
      {"the text object put twice concurrently",
       [] {
         Document a = seeded(1, "from the low actor");
         Document b = seeded(9, "from the high actor");
         a.merge(b).value();
         return a.save();
       }},
      {"the text object replaced by a later one",
       [] {
         Document d = seeded(1, "old object");
         d.put_text_object().value();
         d.splice_text(0, 0, "new object").value();
         d.commit(2);
         return d.save();
       }},
      {"long runs of one-, two- and four-byte characters",
       [] {
         std::string t(600, 'a');
         for (int i = 0; i < 300; ++i) t += "\xc3\xa9";
         for (int i = 0; i < 200; ++i) t += "\xf0\x9f\x98\x80";
         return seeded(1, t + std::string(400, 'z')).save();
       }},
      {"a long stretch typed by another actor into the middle",
       [] {
         Document a = seeded(1, std::string(800, 'x'));
         Document b = Document::load(a.save()).value();
         b.set_actor(actor_of(9));
         b.splice_text(400, 0, std::string(700, 'y')).value();
         b.commit(2);
         a.splice_text(10, 300, "").value();
         a.commit(3);
         a.merge(b).value();
         return a.save();
       }},
      {"characters typed one change each",
       [] {
         Document d = seeded(1, "start ");
         for (int i = 0; i < 300; ++i) {
           d.splice_text(6 + i, 0, std::string(1, static_cast<char>('a' + i % 26))).value();
           d.commit(2 + i);
         }
         d.splice_text(100, 50, "").value();
         d.commit(400);
         return d.save();
       }},
      {"typing at the start again and again",
       [] {
         Document d = seeded(1, "end");
         for (int i = 0; i < 100; ++i) {
           d.splice_text(0, 0, i % 2 ? "ab" : "c").value();
           d.commit(2 + i);
         }
         return d.save();
       }},
      {"a document chunk followed by a change",
       [] {
         Document d = seeded(1, "base");
         Bytes saved = d.save();
         d.splice_text(4, 0, " and more").value();
         d.commit(2);
         Bytes change = *d.last_local_change();
         saved.insert(saved.end(), change.begin(), change.end());
         return saved;
       }},
  };
  for (const Case& c : cases) expect_same_text(c.make(), c.name);
}

TEST(CrdtSavedText, DamagedBytesFail) {
  Bytes saved = seeded(1, "some text").save();
  EXPECT_FALSE(saved_document_text({}));
  EXPECT_FALSE(saved_document_text(ByteView(saved).first(saved.size() - 3)));
  Bytes flipped = saved;
  flipped[flipped.size() / 2] ^= 0x40;
  EXPECT_FALSE(saved_document_text(flipped));  // the chunk checksum
}

}  // namespace
}  // namespace zuvo::crdt
