// A line taken out of a note or added to it is one edit of that whole
// line, wherever the text around it repeats its first letters, so that two
// devices editing next to the same line apart merge without taking letters
// of its neighbours.
#include "crdt/document.h"
#include "crdt/text_diff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zuvo::crdt {
namespace {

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

TEST(CrdtLineEdits, ALineTakenOutOrAddedIsThatWholeLine) {
  struct Case {
    const char* old_text;
    const char* new_text;
    std::vector<std::string> edits;  // each as "removed>inserted"
  } cases[] = {
      // The next line begins as the taken line does.
      {"<line 8>\n<line 5>\n<line 10>\n", "<line 8>\n<line 10>\n", {"<line 5>\n>"}},
      {"<line 8>\n<line 10>\n", "<line 8>\n<line 9>\n<line 10>\n", {"><line 9>\n"}},
      // Two equal lines: the first of them.
      {"k\nk\nk\n", "k\nk\n", {"k\n>"}},
      // The first line, and a last line without its line feed, which
      // cannot stand as a whole line.
      {"one\none two\n", "one two\n", {"one\n>"}},
      {"a\nb", "a\n", {"b>"}},
      // Edits within a line stay as small as before.
      {"one two three", "one three", {"wo t>"}},
      {"line one\nline two\n", "line one\nline 2\n", {"two>2"}},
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
    for (auto it = edits.rbegin(); it != edits.rend(); ++it)
      t.replace(it->old_pos, it->old_len, b.substr(it->new_pos, it->new_len));
    EXPECT_EQ(t, b);
  }
}

TEST(CrdtLineEdits, LinesEditedNextToEachOtherOnTwoDevicesMergeWhole) {
  struct Case {
    const char* what;
    std::string base;
    std::vector<std::string> on_a, on_b;  // each device's texts, one save each
    std::string merged;
  } cases[] = {
      {"A takes out a line and adds one where it was, B adds one above it", "# T\n\n<line 1 by m>\n",
       {"# T\n\n", "# T\n\n<line 2 by m>\n"}, {"# T\n\n<line 3 by o2>\n<line 1 by m>\n"},
       "# T\n\n<line 2 by m>\n<line 3 by o2>\n"},
      {"A adds a line between two, B adds another there and takes both out",
       "# T\n\n<line 1 by m>\n<line 2 by o1>\n", {"# T\n\n<line 1 by m>\n<line 3 by m>\n<line 2 by o1>\n"},
       {"# T\n\n<line 1 by m>\n<line 4 by o2>\n<line 2 by o1>\n", "# T\n\n<line 1 by m>\n<line 4 by o2>\n",
        "# T\n\n<line 4 by o2>\n"},
       "# T\n\n<line 4 by o2>\n<line 3 by m>\n"},
      {"A takes out a line, B the next one", "# T\n\n<line 1>\n<line 2>\n<line 3>\n<line 4>\n",
       {"# T\n\n<line 1>\n<line 3>\n<line 4>\n"}, {"# T\n\n<line 1>\n<line 2>\n<line 4>\n"},
       "# T\n\n<line 1>\n<line 4>\n"},
      {"A adds a line above the one B takes out", "# T\n\n<line 1>\n<line 2>\n<line 3>\n",
       {"# T\n\n<line 1>\n<line 9>\n<line 2>\n<line 3>\n"}, {"# T\n\n<line 1>\n<line 3>\n"},
       "# T\n\n<line 1>\n<line 9>\n<line 3>\n"},
  };
  for (const Case& c : cases) {
    Document a = Document::create(actor_of(0xaa));
    a.put_text_object().value();
    a.update_text(c.base).value();
    a.commit(1);
    Document b = Document::load(a.save()).value();
    b.set_actor(actor_of(0xbb));
    int64_t time = 2;
    for (const auto& text : c.on_a) {
      a.update_text(text).value();
      a.commit(time++);
    }
    for (const auto& text : c.on_b) {
      b.update_text(text).value();
      b.commit(time++);
    }
    Document a2 = Document::load(a.save()).value();
    ASSERT_TRUE(a.merge(b).has_value()) << c.what;
    ASSERT_TRUE(b.merge(a2).has_value()) << c.what;
    EXPECT_EQ(a.text().value(), c.merged) << c.what;
    EXPECT_EQ(b.text().value(), c.merged) << c.what;
  }
}

}  // namespace
}  // namespace zuvo::crdt
