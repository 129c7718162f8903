// Tests of CRDT documents: edits, merge, save and load.
#include "crdt/document.h"
#include "crdt/text_diff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

namespace zuvo::crdt {
namespace {

// Reads the digits in pairs, so constants passed here need an even number of them.
Bytes hex(std::string_view h) {
  Bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    b.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return b;
}

// Repeats one byte through the whole id. Documents that edit concurrently need different fills,
// because an op is identified by a counter together with its actor.
ActorId actor_of(uint8_t fill) {
  ActorId a;
  a.fill(fill);
  return a;
}

// Produced by @automerge/automerge 3 for: actor 00112233445566778899aabbccddeeff;
// put "text" at time 1000; splice(0, 0, "héllo 👨‍👩‍👧 x") at 2000;
// splice(1, 2, "E") at 3000.
constexpr const char* kReferenceDoc =
    "856f4a83988e0ce800d901011000112233445566778899aabbccddeeff01ef50d04d498fbb7509c1bad2fa4bac0a52"
    "544690e422af8b651c1c2d7f51694c0701020302130423034004430356020e0104020411041308150821022307340242"
    "045610571c800106810102830103030003017d010d0303e8077f0002017e0001030700010e0000010e0100020d000001"
    "7d0002000b017f0474657874000e0f0002017e0d740b01010e7f040e017f0002167f2604167b46364636460216684"
    "5c3a96c6c6f20f09f91a8e2808df09f91a9e2808df09f91a72078030002010a0002007e100102";
// Hashes of the three changes in commit order. A change's hash covers its time and the changes it
// depends on, so a difference in an earlier commit also alters the hashes after it.
constexpr const char* kHash1 = "d5c2da31943bd1588bd84e9e6fb4c7532eb40d7bc9f19f36d7e97422123069eb";
constexpr const char* kHash2 = "bd999be40f5f69e0f087266b8cc096079e90b052df3a9896f8db50ffddfa3018";
constexpr const char* kHash3 = "ef50d04d498fbb7509c1bad2fa4bac0a52544690e422af8b651c1c2d7f51694c";

// Replays the history behind kReferenceDoc through local calls. The hash is checked after each
// commit, so a mismatch points to the first edit that differs.
Document reference_edits() {
  ActorId a;
  Bytes id = hex("00112233445566778899aabbccddeeff");
  std::copy(id.begin(), id.end(), a.begin());
  Document d = Document::create(a);
  d.put_text_object().value();
  EXPECT_EQ(hash_hex(*d.commit(1000)), kHash1);
  d.splice_text(0, 0, "h\xc3\xa9llo \xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7 x").value();
  EXPECT_EQ(hash_hex(*d.commit(2000)), kHash2);
  // Positions count code points, not bytes: from index 1, two code points are the é and one l,
  // which turns "héllo" into "hElo".
  d.splice_text(1, 2, "E").value();
  EXPECT_EQ(hash_hex(*d.commit(3000)), kHash3);
  return d;
}

TEST(CrdtDocument, EmptyDocumentSavesAsTheFormatExample) {
  Document d = Document::create(actor_of(1));
  EXPECT_EQ(d.save(), hex("856f4a83b81a9544000400000000"));
  EXPECT_TRUE(d.heads().empty());
  // Reading text before put_text_object is an error, not an empty string.
  EXPECT_EQ(d.text().error(), CrdtError::NoTextObject);
}

TEST(CrdtDocument, LocalEditsMatchTheReferenceByteForByte) {
  Document d = reference_edits();
  EXPECT_EQ(d.save(), hex(kReferenceDoc));
  EXPECT_EQ(d.text().value(), "hElo \xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7 x");
}

TEST(CrdtDocument, LoadsTheReferenceDocument) {
  Bytes ref = hex(kReferenceDoc);
  Document d = Document::load(ref).value();
  // The three edits follow one another, so only the last change is a head.
  ASSERT_EQ(d.heads().size(), 1u);
  EXPECT_EQ(hash_hex(d.heads()[0]), kHash3);
  EXPECT_EQ(d.text().value(), reference_edits().text().value());
  auto changes = d.changes();
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(hash_hex(changes[0].hash), kHash1);
  // seq counts an actor's changes from 1, so index 1 holds number 2.
  EXPECT_EQ(changes[1].seq, 2u);
  EXPECT_EQ(changes[2].time, 3000);
  // Loading and saving again must reproduce the same bytes.
  EXPECT_EQ(d.save(), ref);
  // The text is read as of the named heads. The second change still has the é, which only the
  // third replaces.
  EXPECT_EQ(d.text_at(std::vector<ChangeHash>{changes[1].hash}).value(),
            "h\xc3\xa9llo \xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7 x");
  // The first change only created the text object, so the text exists and is empty.
  EXPECT_EQ(d.text_at(std::vector<ChangeHash>{changes[0].hash}).value(), "");
  ChangeHash unknown{};
  EXPECT_EQ(d.text_at(std::vector<ChangeHash>{unknown}).error(), CrdtError::UnknownHeads);
}

TEST(CrdtDocument, ChangeChunksLoadAloneAndCompressed) {
  Document d = reference_edits();
  Bytes all;
  // Each change comes as a complete chunk of its own. Joined end to end, they load without any
  // document chunk in front.
  for (const ChangeSummary& c : d.changes()) {
    Bytes b = *d.change_bytes(c.hash);
    all.insert(all.end(), b.begin(), b.end());
  }
  Document from_changes = Document::load(all).value();
  EXPECT_EQ(from_changes.heads(), d.heads());
  EXPECT_EQ(from_changes.text().value(), d.text().value());

  // Out of order within one call still applies.
  Bytes last = *d.last_local_change();
  // changes() lists the newest change last, so cutting off its length leaves the first two.
  Bytes first2(all.begin(), all.end() - static_cast<long>(last.size()));
  Bytes reordered = last;
  // The third change now stands ahead of the two it depends on, so load must hold it back until
  // they have been read.
  reordered.insert(reordered.end(), first2.begin(), first2.end());
  EXPECT_EQ(Document::load(reordered).value().heads(), d.heads());

  // A compressed change chunk keeps the checksum of the plain one.
  Reader r(last);
  RawChunk raw = read_chunk(r).value();
  Bytes z = deflate_raw(raw.contents);
  // The first eight bytes are the magic and the checksum. They are kept from the plain chunk, and
  // only the type, the length and the contents are replaced.
  Bytes comp(last.begin(), last.begin() + 8);
  comp.push_back(kCompressedChangeChunk);
  put_uleb(comp, z.size());
  comp.insert(comp.end(), z.begin(), z.end());
  // A saved document with a change chunk appended must load as if the change had been applied to
  // it.
  Bytes doc2 = Document::load(first2).value().save();
  doc2.insert(doc2.end(), comp.begin(), comp.end());
  EXPECT_EQ(Document::load(doc2).value().heads(), d.heads());
}

TEST(CrdtDocument, MissingDependenciesAreReported) {
  Document d = reference_edits();
  Document e = Document::create(actor_of(9));
  // The last change builds on the second, which this empty document lacks. Nothing is taken in, as
  // the empty heads show.
  EXPECT_EQ(e.apply_changes(*d.last_local_change()).error(), CrdtError::MissingDeps);
  EXPECT_TRUE(e.heads().empty());
}

TEST(CrdtDocument, ConcurrentEditsConvergeBothWays) {
  Document a = Document::create(actor_of(0xaa));
  a.put_text_object().value();
  a.splice_text(0, 0, "hello world").value();
  a.commit(1);
  // b starts from a's saved state, so both edit the same text object.
  Document b = Document::load(a.save()).value();
  // b needs an actor of its own before it edits, or its ops could carry the same ids as a's.
  b.set_actor(actor_of(0xbb));
  a.splice_text(5, 0, ", dear").value();
  a.commit(2);
  b.splice_text(0, 1, "H").value();
  // By now b reads "Hello world"; replacing the six code points from index 5 gives "Hello!".
  b.splice_text(5, 6, "!").value();
  b.commit(3);
  b.update_text("Hello!! and more").value();
  b.commit(4);
  // Both copies are taken before either merge, so each side receives the other's unmerged state
  // and the merges really run in opposite orders.
  Document a2 = Document::load(a.save()).value();
  Document b2 = Document::load(b.save()).value();
  ASSERT_TRUE(a.merge(b2).has_value());
  ASSERT_TRUE(b.merge(a2).has_value());
  EXPECT_EQ(a.heads(), b.heads());
  // A merge adds no change of its own, so the last commits of a and b both stay heads.
  EXPECT_EQ(a.heads().size(), 2u);
  EXPECT_EQ(a.text().value(), b.text().value());
  EXPECT_EQ(Document::load(b.save()).value().heads(), a.heads());
  EXPECT_EQ(Document::load(b.save()).value().text().value(), a.text().value());
  // Merging again changes nothing.
  auto heads = a.heads();
  ASSERT_TRUE(a.merge(b).has_value());
  EXPECT_EQ(a.heads(), heads);
}

TEST(CrdtDocument, RandomConcurrentEditingConverges) {
  // The fixed seed makes a failing run repeatable.
  std::mt19937 rng(7);
  const char* fragments[] = {"a", "bc", "\xc3\xbc", "\xf0\x9f\x91\x8d", "\n", "xyz"};
  Document a = Document::create(actor_of(1));
  a.put_text_object().value();
  a.commit(0);
  Document b = Document::load(a.save()).value();
  b.set_actor(actor_of(2));
  for (int round = 0; round < 40; ++round) {
    for (Document* d : {&a, &b}) {
      const std::string text = d->text().value();
      size_t len = 0;
      // Counts code points by skipping UTF-8 continuation bytes (10xxxxxx), because splice_text
      // takes its positions in code points.
      for (unsigned char c : text) len += (c & 0xc0) != 0x80;
      // pos may equal len, which appends. The deletion is then cut to what is left after pos, so
      // the range stays valid: at len 5 and pos 4 at most one code point goes.
      size_t pos = rng() % (len + 1);
      size_t del = std::min<size_t>(rng() % 3, len - pos);
      ASSERT_TRUE(d->splice_text(pos, del, fragments[rng() % 6]).has_value());
      d->commit(round);
    }
    // Merging in every fourth round leaves four concurrent commits on each side. The last round,
    // 39, merges too, so the reload below starts from a converged state.
    if (round % 4 == 3) {
      ASSERT_TRUE(a.merge(b).has_value());
      ASSERT_TRUE(b.merge(a).has_value());
      ASSERT_EQ(a.heads(), b.heads());
      ASSERT_EQ(a.text().value(), b.text().value());
    }
  }
  Document reloaded = Document::load(a.save()).value();
  EXPECT_EQ(reloaded.heads(), a.heads());
  EXPECT_EQ(reloaded.text().value(), a.text().value());
}

TEST(CrdtDocument, UpdateTextIsAMinimalGraphemeEdit) {
  Document d = Document::create(actor_of(3));
  d.put_text_object().value();
  std::string base;
  for (int i = 0; i < 2000; ++i) base += "line " + std::to_string(i) + "\n";
  d.update_text(base).value();
  d.commit(1);
  std::string edited = base;
  // The base text is plain ASCII, so the byte offset used here is also a code point position.
  edited.replace(5000, 1, "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd");  // one grapheme for one char
  d.update_text(edited).value();
  d.commit(2);
  EXPECT_EQ(d.text().value(), edited);
  Bytes change = *d.last_local_change();
  Reader r(change);
  // The op count of the committed change shows how small the edit was; rewriting the text would
  // take thousands of ops.
  ParsedChange pc = parse_change(read_chunk(r).value()).value();
  EXPECT_EQ(pc.ops.size(), 3u);  // two code points inserted, one deleted

  // Replacing a cluster replaces all of its code points.
  std::string thumbs = "a\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd" "b";
  d.update_text(thumbs).value();
  d.commit(3);
  d.update_text("a\xf0\x9f\x91\x8d" "b").value();
  EXPECT_EQ(d.text().value(), "a\xf0\x9f\x91\x8d" "b");
  EXPECT_TRUE(d.commit(4).has_value());
  // No change when the text is the same.
  d.update_text("a\xf0\x9f\x91\x8d" "b").value();
  EXPECT_FALSE(d.has_pending());
  // With nothing pending, commit returns no hash and adds no empty change to the history.
  EXPECT_EQ(d.commit(5), std::nullopt);
}

TEST(CrdtDocument, SpliceErrors) {
  Document d = Document::create(actor_of(4));
  EXPECT_EQ(d.splice_text(0, 0, "x").error(), CrdtError::NoTextObject);
  d.put_text_object().value();
  d.splice_text(0, 0, "abc").value();
  // "abc" accepts positions 0 to 3, so 4 lies past the end.
  EXPECT_EQ(d.splice_text(4, 0, "x").error(), CrdtError::BadRange);
  // The start is valid, but 2 + 2 reaches past the length of 3.
  EXPECT_EQ(d.splice_text(2, 2, "").error(), CrdtError::BadRange);
  EXPECT_EQ(d.splice_text(0, 0, "\xff").error(), CrdtError::BadUtf8);
  // c0 80 is an overlong form, which UTF-8 forbids, so update_text has to check more than the lead
  // byte pattern.
  EXPECT_EQ(d.update_text("\xc0\x80").error(), CrdtError::BadUtf8);
  // The refused calls changed nothing, and the uncommitted "abc" can already be read.
  EXPECT_EQ(d.text().value(), "abc");
  // Merging waits for the pending change.
  Document other = Document::create(actor_of(5));
  // An uncommitted edit blocks the merge even though the other document is empty; the same call
  // succeeds after the commit.
  EXPECT_EQ(d.merge(other).error(), CrdtError::PendingChange);
  d.commit(1);
  EXPECT_TRUE(d.merge(other).has_value());
}

TEST(CrdtDocument, AFailedChangeLeavesTheDocumentUnchanged) {
  Document a = Document::create(actor_of(5));
  a.put_text_object().value();
  a.splice_text(0, 0, "abc").value();
  a.commit(1);
  Document b = Document::load(a.save()).value();
  b.set_actor(actor_of(6));
  b.splice_text(1, 1, "XY").value();
  b.commit(2);
  // Forge a change whose last op deletes an element that does not exist.
  Bytes change = *b.last_local_change();
  Reader r(change);
  // A valid change is taken apart so that everything except the added op stays genuine.
  ParsedChange pc = parse_change(read_chunk(r).value()).value();
  ChangeOp bad = pc.ops.back();
  bad.elem = OpId{999, 0};
  bad.pred = {OpId{999, 0}};
  // The bad op goes last, after ops that would apply, so the document has to undo or hold back
  // those as well.
  pc.ops.push_back(bad);
  std::vector<Bytes> actors = pc.actors;
  // Ids within a change run on from start_op, so the copied op must not repeat its source's id.
  // With a start_op of 5 and three real ops, the forged one gets 8.
  for (size_t i = 0; i < pc.ops.size(); ++i) pc.ops[i].id = {pc.header.start_op + i, 0};
  // The chunk is framed anew from the altered contents, so the refusal must come from the op and
  // not from a stale checksum.
  Bytes forged = frame_chunk(kChangeChunk, encode_change_contents(pc.header, pc.ops, actors, 0));
  std::string before = a.text().value();
  auto heads = a.heads();
  EXPECT_EQ(a.apply_changes(forged).error(), CrdtError::BadChange);
  EXPECT_EQ(a.text().value(), before);
  EXPECT_EQ(a.heads(), heads);
  // The genuine change shares its leading ops with the forged one, so it applies only if the
  // failed attempt left nothing behind.
  EXPECT_TRUE(a.apply_changes(*b.last_local_change()).has_value());
  EXPECT_EQ(a.text().value(), "aXYc");
}

}  // namespace
}  // namespace zuvo::crdt

namespace zuvo::crdt {
namespace {

TEST(CrdtTextDiff, RandomUpdatesReachTheNewText) {
  std::mt19937 rng(11);
  // Some fragments join with a neighbour into one grapheme cluster, such as a thumbs-up followed
  // by a skin tone, so inserting or erasing one can change the clusters around it.
  const char* fragments[] = {"a", "b", " ", "\n", "\r\n", "\xc3\xa9", "e\xcc\x81", "\xf0\x9f\x91\x8d",
                          "\xf0\x9f\x8f\xbd", "\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa", "\xe2\x80\x8d", "1\xef\xb8\x8f\xe2\x83\xa3"};
  Document d = Document::create(ActorId{7});
  d.put_text_object().value();
  std::vector<std::string> parts;
  for (int round = 0; round < 200; ++round) {
    size_t at = parts.empty() ? 0 : rng() % (parts.size() + 1);
    // About one round in three erases. `at` may equal the size, which suits an insertion but not
    // an erasure, hence the cut to the last index.
    if (!parts.empty() && rng() % 3 == 0)
      parts.erase(parts.begin() + static_cast<long>(std::min(at, parts.size() - 1)));
    else
      parts.insert(parts.begin() + static_cast<long>(at), fragments[rng() % 12]);
    // The full text is rebuilt each round, and update_text has to work out the edit by itself.
    std::string text;
    for (const std::string& p : parts) text += p;
    ASSERT_TRUE(d.update_text(text).has_value()) << round;
    ASSERT_EQ(d.text().value(), text) << round;
    d.commit(round);
  }
}

TEST(CrdtTextDiff, EditsFollowGraphemeClusters) {
  struct Case {
    const char* old_text;
    const char* new_text;
    // The number of separate ranges expected. "abcdef" to "azcdeyf" needs two, since the unchanged
    // "cde" lies between the replaced b and the inserted y.
    size_t edits;
  } cases[] = {
      {"abc", "abc", 0},
      {"", "new", 1},
      {"gone", "", 1},
      {"a\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd" "b", "a\xf0\x9f\x91\x8d" "b", 1},
      {"x\xf0\x9f\x87\xa9\xf0\x9f\x87\xaay", "x\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa\xf0\x9f\x87\xa9\xf0\x9f\x87\xaay", 1},
      {"one two three", "one 2 three", 1},
      {"abcdef", "azcdeyf", 2},
  };
  for (const Case& c : cases) {
    // Edit positions are code point indexes, so both texts are decoded before the diff.
    auto a = utf8_to_code_points(c.old_text).value();
    auto b = utf8_to_code_points(c.new_text).value();
    auto edits = diff_graphemes(a, b).value();
    EXPECT_EQ(edits.size(), c.edits) << c.old_text << " -> " << c.new_text;
    // Applying the edits from the end gives the new text.
    std::u32string t = a;
    // old_pos refers to the untouched old text. Working backwards keeps the earlier positions
    // valid while later ranges change length.
    for (auto it = edits.rbegin(); it != edits.rend(); ++it)
      t.replace(it->old_pos, it->old_len, b.substr(it->new_pos, it->new_len));
    EXPECT_EQ(t, b);
  }
  // The thumbs-up with a skin tone is one cluster: the edit covers both code points.
  auto e = diff_graphemes(utf8_to_code_points("a\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd" "b").value(),
                          utf8_to_code_points("a\xf0\x9f\x91\x8d" "b").value()).value();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].old_len, 2u);
  EXPECT_EQ(e[0].new_len, 1u);
}

// Each thread keeps a segmenter of its own: diffs made on several threads at
// once give the edits one thread gives.
TEST(CrdtTextDiff, DiffsOnSeveralThreadsAtOnceAgree) {
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"a\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd" "b", "a\xf0\x9f\x91\x8d" "b"},
      {"x\xf0\x9f\x87\xa9\xf0\x9f\x87\xaay", "x\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa\xf0\x9f\x87\xa9\xf0\x9f\x87\xaay"},
      {"caf\xc3\xa9 e\xcc\x81t\xc3\xa9", "cafe e\xcc\x81te\xcc\x81"},
      {"one two three", "one 2 three"},
  };
  auto edits_of = [](const std::pair<std::string, std::string>& p) {
    const std::vector<TextEdit> edits =
        diff_graphemes(utf8_to_code_points(p.first).value(), utf8_to_code_points(p.second).value()).value();
    std::vector<size_t> out;
    // Four numbers per edit, in order, let two results be compared as plain vectors.
    for (const TextEdit& e : edits) out.insert(out.end(), {e.old_pos, e.old_len, e.new_pos, e.new_len});
    return out;
  };
  std::vector<std::vector<size_t>> expected;
  // Computed on this thread before the others start, so they only read `pairs` and `expected`.
  for (const auto& p : pairs) expected.push_back(edits_of(p));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // The offset t makes each thread begin with a different pair, so different texts are being
        // diffed at the same time.
        const size_t k = static_cast<size_t>(i + t) % pairs.size();
        if (edits_of(pairs[k]) != expected[k]) ++wrong;
      }
    });
  // The threads use this function's locals by reference, so they must finish before it returns;
  // the count of mismatches is final only then.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace zuvo::crdt
