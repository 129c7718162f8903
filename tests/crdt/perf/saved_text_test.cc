// The text read from saved bytes without building the document equals the
// loaded document's text, for every shape of history a note can have.
#include "crdt/saved_text.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "crdt/document.h"

namespace zuvo::crdt {
namespace {

// Compares ways of reading the text from the same saved bytes. Each case builds its history in a
// lambda, and saved_document_text must then agree with a full load on the text or on the error.
// appended_document_text is also called directly, because it takes just some histories of a
// document chunk followed by changes. Where it declines, saved_document_text must still match the
// load. Random edits use fixed seeds, so a failing case repeats.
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
  // A fatal assertion leaves just this helper, so the caller's loop goes on to the remaining
  // cases.
  ASSERT_TRUE(loaded) << label;
  auto want = loaded->text();
  // Failure has to agree as well: where the loaded document has no text to give, the direct
  // reading must return the same error.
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
           // The position may equal the text's size, which appends, and the length is cut to what
           // remains. The text is all ASCII, so no cut can split a character.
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
         // By now b reads "B shared base", so this removes " ba" and leaves "B sharedse". The
         // deletion and both insertions at the start are concurrent with a's edit.
         b.splice_text(8, 3, "").value();
         b.commit(3);
         a.merge(b).value();
         return a.save();
       }},
      {"the text object put twice concurrently",
       [] {
         Document a = seeded(1, "from the low actor");
         Document b = seeded(9, "from the high actor");
         // Neither document has seen the other, so two text objects compete for one key and both
         // readings must choose the same one.
         a.merge(b).value();
         return a.save();
       }},
      {"the text object replaced by a later one",
       [] {
         Document d = seeded(1, "old object");
         // The characters of the first object stay in the history, but none of them may show up in
         // the text.
         d.put_text_object().value();
         d.splice_text(0, 0, "new object").value();
         d.commit(2);
         return d.save();
       }},
      {"long runs of one-, two- and four-byte characters",
       [] {
         // This comes to 1500 characters in 2400 bytes. The width changes between runs, so
         // counting bytes as characters would go wrong at the first two-byte run.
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
         // Deletes x's 10 to 309, all before the place where b typed. The merged text has 100 x's,
         // then the 700 y's, then 400 x's.
         a.splice_text(10, 300, "").value();
         a.commit(3);
         a.merge(b).value();
         return a.save();
       }},
      {"characters typed one change each",
       [] {
         Document d = seeded(1, "start ");
         for (int i = 0; i < 300; ++i) {
           // "start " has six characters, so each letter lands at the end of the text, in a change
           // of its own.
           d.splice_text(6 + i, 0, std::string(1, static_cast<char>('a' + i % 26))).value();
           d.commit(2 + i);
         }
         // Removes letters that came from 50 different changes.
         d.splice_text(100, 50, "").value();
         d.commit(400);
         return d.save();
       }},
      {"typing at the start again and again",
       [] {
         Document d = seeded(1, "end");
         for (int i = 0; i < 100; ++i) {
           // Each insertion goes in front of all earlier ones, so the text runs against the order
           // of typing: after two rounds it reads "abcend".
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

// A document chunk and the changes made since, as an incremental save
// leaves them: `edit` runs between commits.
Bytes with_appended(Document& d, int changes, const std::function<void(Document&, int)>& edit) {
  // Saved before the edits, so their changes are found in the appended chunks alone.
  Bytes saved = d.save();
  for (int i = 0; i < changes; ++i) {
    edit(d, i);
    const auto hash = d.commit(100 + i);
    // An edit can leave the text as it was, for example when random_edit deletes an empty range.
    // Such a commit gives no hash and there is nothing to append.
    if (!hash) continue;
    const Bytes change = d.change_bytes(*hash).value();
    saved.insert(saved.end(), change.begin(), change.end());
  }
  return saved;
}

void random_edit(Document& d, std::mt19937& rng, int i) {
  std::string t = d.text().value();
  // Moves forward past UTF-8 continuation bytes to the next character's start or the end of the
  // text. In "\xc3\xa9", offset 1 becomes 2. Without this an edit could cut a character in half
  // and leave invalid UTF-8.
  const auto boundary = [&](size_t p) {
    while (p < t.size() && (static_cast<unsigned char>(t[p]) & 0xc0) == 0x80) ++p;
    return p;
  };
  // The end is computed from the adjusted start and moves just forward, so it never falls before
  // it and the subtraction below cannot wrap around.
  const size_t pos = boundary(rng() % (t.size() + 1)), end = boundary(std::min(t.size(), pos + rng() % 8));
  t.replace(pos, end - pos, i % 4 == 0 ? "" : i % 4 == 1 ? "\xc3\xa9t\xc3\xa9 " : "xy\n");
  d.update_text(t).value();
}

TEST(CrdtSavedText, AppendedChangesAreReadWithoutLoading) {
  struct Case {
    const char* name;
    std::function<Bytes()> make;
  };
  const std::vector<Case> cases = {
      {"edits appended by the document's actor",
       [] {
         Document d = seeded(1, "one two three four five six seven\n");
         std::mt19937 rng(11);
         for (int i = 0; i < 50; ++i) {
           random_edit(d, rng, i);
           d.commit(2 + i);
         }
         return with_appended(d, 80, [&](Document& x, int i) { random_edit(x, rng, i); });
       }},
      {"edits appended by an actor the document does not list",
       [] {
         Document d = seeded(9, "written on another device\n");
         Document here = Document::load(d.save()).value();
         // Actor 3 has written nothing that the saved document holds, and it sorts before actor 9,
         // who wrote all of it.
         here.set_actor(actor_of(3));
         std::mt19937 rng(5);
         return with_appended(here, 30, [&](Document& x, int i) { random_edit(x, rng, i); });
       }},
      {"a long note, whose saved columns are compressed",
       [] {
         std::string t;
         for (int i = 0; i < 600; ++i) t += "line " + std::to_string(i) + " of a long note\n";
         Document d = seeded(1, t);
         std::mt19937 rng(3);
         return with_appended(d, 20, [&](Document& x, int i) { random_edit(x, rng, i); });
       }},
      {"the text emptied and typed again",
       [] {
         Document d = seeded(1, "all of this goes");
         return with_appended(d, 3, [](Document& x, int i) {
           // The second round types into a text whose characters are all deleted, so the new ones
           // have no visible neighbour.
           x.update_text(i == 0 ? "" : i == 1 ? "new" : "new words").value();
         });
       }},
      {"changes of two actors inserting at one place",
       [] {
         Document a = seeded(1, "base text");
         Document b = Document::load(a.save()).value();
         b.set_actor(actor_of(9));
         Bytes saved = a.save();
         // Both changes insert right after "base" and neither knows of the other, so the order of
         // " low" and " high" must come from the op ids and not from the order of the chunks.
         a.splice_text(4, 0, " low").value();
         const Bytes from_a = a.change_bytes(*a.commit(2)).value();
         b.splice_text(4, 0, " high").value();
         const Bytes from_b = b.change_bytes(*b.commit(3)).value();
         saved.insert(saved.end(), from_a.begin(), from_a.end());
         saved.insert(saved.end(), from_b.begin(), from_b.end());
         return saved;
       }},
  };
  for (const Case& c : cases) {
    const Bytes saved = c.make();
    ASSERT_LT(leading_document_chunk_size(saved), saved.size()) << c.name;
    // Called directly because saved_document_text can fall back on loading, which would hide that
    // this reading had declined.
    const auto fast = appended_document_text(saved);
    ASSERT_TRUE(fast) << c.name << ": loaded instead";
    EXPECT_EQ(*fast, Document::load(saved).value().text().value()) << c.name;
    expect_same_text(saved, c.name);
  }
}

TEST(CrdtSavedText, AppendedChangesItCannotTakeAreLoaded) {
  struct Case {
    const char* name;
    std::function<Bytes()> make;
  };
  const std::vector<Case> cases = {
      {"a new text object put under the root key",
       [] {
         Document d = seeded(1, "old object");
         return with_appended(d, 2, [](Document& x, int i) {
           // Just the first round replaces the object. The second types into the new one, so the
           // text ends as "fresh fresh " with nothing of "old object".
           if (i == 0) x.put_text_object().value();
           x.splice_text(0, 0, "fresh ").value();
         });
       }},
      {"the same change appended twice",
       [] {
         Document d = seeded(1, "base");
         Bytes saved = with_appended(d, 1, [](Document& x, int) { x.splice_text(4, 0, " once").value(); });
         // The same chunk now stands twice in the saved bytes, so reading it blindly would insert
         // " once" two times.
         const Bytes again = d.last_local_change().value();
         saved.insert(saved.end(), again.begin(), again.end());
         return saved;
       }},
      {"a change already in the document chunk",
       [] {
         Document d = seeded(1, "base");
         d.splice_text(0, 0, "x").value();
         d.commit(2);
         Bytes saved = d.save();
         // This change was committed before the save, so the document chunk already contains its
         // "x".
         const Bytes again = d.last_local_change().value();
         saved.insert(saved.end(), again.begin(), again.end());
         return saved;
       }},
  };
  for (const Case& c : cases) {
    const Bytes saved = c.make();
    EXPECT_FALSE(appended_document_text(saved)) << c.name;
    // Declining must not be an error for callers: saved_document_text still has to give what a
    // load gives.
    expect_same_text(saved, c.name);
  }
  // Other shapes are not this reading's to take.
  EXPECT_FALSE(appended_document_text(seeded(1, "one chunk").save()));
  // Here a change chunk stands alone, with no document chunk before it.
  EXPECT_FALSE(appended_document_text(seeded(1, "a change").last_local_change().value()));
}

TEST(CrdtSavedText, DamagedBytesFail) {
  Bytes saved = seeded(1, "some text").save();
  // Empty input is an error and not an empty text.
  EXPECT_FALSE(saved_document_text({}));
  // The chunk now claims three bytes more than are present.
  EXPECT_FALSE(saved_document_text(ByteView(saved).first(saved.size() - 3)));
  Bytes flipped = saved;
  flipped[flipped.size() / 2] ^= 0x40;
  EXPECT_FALSE(saved_document_text(flipped));  // the chunk checksum
}

}  // namespace
}  // namespace zuvo::crdt
