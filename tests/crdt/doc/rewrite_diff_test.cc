// A rewritten run of text is one deletion and one insertion, so that two
// devices rewriting the same words apart keep both new texts whole.
#include "crdt/document.h"
#include "crdt/text_diff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zuvo::crdt {
namespace {

// Checks diff_graphemes on small pairs of texts, then checks whole documents that diverge and
// merge. The first test renders each edit through utf8 for comparison and replays the edits to
// rebuild the new text. The second forks a document by saving and loading it, gives the fork its
// own actor, and merges in both directions.
std::string utf8(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

ActorId actor_of(uint8_t fill) {
  ActorId a;
  a.fill(fill);
  return a;
}

TEST(CrdtRewriteDiff, ARewrittenRunIsOneReplacementAndSmallEditsStaySmall) {
  struct Case {
    const char* old_text;
    const char* new_text;
    // Each edit as "removed>inserted".
    std::vector<std::string> edits;
  } cases[] = {
      // Shared single letters no longer anchor a rewrite.
      {"status: undecided", "status: by train via Lyon", {"undecided>by train via Lyon"}},
      {"status: undecided", "status: by ferry at dawn", {"undecided>by ferry at dawn"}},
      {"meet at noon", "meet on the dock", {"at noon>on the dock"}},
      // One-sided edits keep their smallest form.
      {"one two three", "one two and a half three", {">and a half "}},
      {"one two three", "one three", {"wo t>"}},
      {"abcdef", "azcdeyf", {"b>z", ">y"}},
      {"line one\nline two\n", "line one\nline 2\n", {"two>2"}},
      // Two edits far apart stay two.
      {"first word and last word", "1st word and last WORD", {"fir>1", "word>WORD"}},
  };
  for (const Case& c : cases) {
    auto a = utf8_to_code_points(c.old_text).value();
    auto b = utf8_to_code_points(c.new_text).value();
    auto edits = diff_graphemes(a, b).value();
    std::vector<std::string> got;
    for (const auto& e : edits)
      got.push_back(utf8(a.substr(e.old_pos, e.old_len)) + ">" + utf8(b.substr(e.new_pos, e.new_len)));
    EXPECT_EQ(got, c.edits) << c.old_text << " -> " << c.new_text;
    std::u32string t = a;
    // Going from the last edit back keeps every earlier old_pos valid. In the "first word" case,
    // replacing "fir" with "1" first would move the final "word" from position 20 to 18.
    for (auto it = edits.rbegin(); it != edits.rend(); ++it)
      t.replace(it->old_pos, it->old_len, b.substr(it->new_pos, it->new_len));
    EXPECT_EQ(t, b);
  }
}

TEST(CrdtRewriteDiff, TwoRewritesOfOneLineMadeApartKeepBothTextsWhole) {
  const std::string base = "# Trip\n\nstatus: undecided\nbudget: open\n";
  Document a = Document::create(actor_of(0xaa));
  a.put_text_object().value();
  a.update_text(base).value();
  a.commit(1);
  Document b = Document::load(a.save()).value();
  // Both copies go on counting ops from the same point, so distinct actors are what keep their op
  // ids apart.
  b.set_actor(actor_of(0xbb));
  a.update_text("# Trip\n\nstatus: by train via Lyon\nbudget: open\n").value();
  a.commit(2);
  b.update_text("# Trip\n\nstatus: by ferry at dawn\nbudget: open\n").value();
  b.commit(3);
  // Taken before a merges, so that b merges a's own edit and not a history that already holds
  // both.
  Document a2 = Document::load(a.save()).value();
  ASSERT_TRUE(a.merge(b).has_value());
  ASSERT_TRUE(b.merge(a2).has_value());
  const std::string merged = a.text().value();
  EXPECT_EQ(merged, b.text().value());
  // Either text may come first. Searching for each as one substring fails if their letters
  // interleave.
  EXPECT_NE(merged.find("by train via Lyon"), std::string::npos) << merged;
  EXPECT_NE(merged.find("by ferry at dawn"), std::string::npos) << merged;
  EXPECT_EQ(merged.find("undecided"), std::string::npos) << merged;
  EXPECT_NE(merged.find("budget: open\n"), std::string::npos) << merged;
}

}  // namespace
}  // namespace zuvo::crdt
