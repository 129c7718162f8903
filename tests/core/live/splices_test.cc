// Splice lists over UTF-16 positions: applying, transforming a local list
// over a remote one, the line diff that produces them and the body offsets.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "core/plugins/live/splices.h"

namespace zuvo::live {
namespace {

using List = std::vector<RemoteSplice>;

// Checks the splice functions first on fixed cases and then on generated texts. A splice replaces
// the range from..to, counted in UTF-16 units of the text it applies to, with its insert. The line
// diff turns two texts into such a list, the transform moves a local list over a remote one made
// from the same base, and applying the result to the remote text gives the merge. The generated
// tests share Gen, whose fixed seed keeps their input the same from run to run.
TEST(LiveSpliceApply, ClampsOrdersAndReplacesCutSurrogates) {
  const std::string pair = "\xF0\x9F\x98\x80";  // U+1F600, two units
  // In "abcdef" the X replaces units 3 to 5 and leaves the cursor at 5, so the Y meant for 1 to 2
  // deletes nothing and lands there: "abcXYf". Position 2 in the surrogate case lies between the
  // two halves of the pair, and each half left alone becomes U+FFFD.
  const struct {
    std::string text;
    List splices;
    std::string want;
  } cases[] = {
      {"hello", {}, "hello"},
      {"hello", {{1, 3, "EY"}}, "hEYlo"},
      // Out of order: the later starts at the cursor the earlier left.
      {"abcdef", {{3, 5, "X"}, {1, 2, "Y"}}, "abcXYf"},
      // Overlap: the second begins where the first ended.
      {"abcdef", {{1, 4, "X"}, {2, 5, "Y"}}, "aXYf"},
      {"abc", {{1, 99, "Z"}}, "aZ"},
      {"abc", {{2, 1, "Z"}}, "abZc"},  // a backwards range deletes nothing
      {"a" + pair + "b", {{2, 2, "x"}}, "a\xEF\xBF\xBDx\xEF\xBF\xBD" "b"},
      {"a" + pair + "b", {{3, 4, "!"}}, "a" + pair + "!"},
  };
  for (const auto& c : cases) EXPECT_EQ(apply_splices(c.text, c.splices), c.want) << c.text;
}

// Local positions come out counted in the text after the remote edits. For the split range, a
// local 2 to 6 meets a remote insert of two units at 4: units 2 to 4 are replaced by L, the rest
// moves to 6 to 8, and the remote text between them stays.
TEST(LiveSpliceTransform, RemoteWinsWhereBothTouchedAndLocalEditsMove) {
  // Base "0123456789" throughout.
  const struct {
    const char* name;
    List local, remote, want;
  } cases[] = {
      {"insert at a remote insert lands after it", {{4, 4, "L"}}, {{4, 4, "RR"}}, {{6, 6, "L"}}},
      {"deletion inside a remote replacement vanishes", {{3, 5, ""}}, {{2, 6, "R"}}, {}},
      {"its text follows the replacement", {{3, 5, "L"}}, {{2, 6, "R"}}, {{3, 3, "L"}}},
      {"a remote insert inside splits the range", {{2, 6, "L"}}, {{4, 4, "RR"}}, {{2, 4, "L"}, {6, 8, ""}}},
      {"partial overlap keeps the rest", {{2, 6, "L"}}, {{4, 8, "R"}}, {{2, 4, "L"}}},
      {"edits before and after shift", {{1, 2, "a"}, {8, 9, "b"}}, {{4, 6, "XYZW"}}, {{1, 2, "a"}, {10, 11, "b"}}},
      {"no remote: normalised, empty inserts dropped", {{5, 5, ""}, {1, 2, "x"}}, {}, {{1, 2, "x"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(transform_splices(c.local, c.remote), c.want) << c.name;
  // A position at an insert moves behind it, 4 + 2 = 6. One inside a replaced range goes to the
  // end of the replacement, 2 + 1 = 3, and one after it shifts by the change in length, 7 - 4 + 1
  // = 4.
  EXPECT_EQ(map_position({{4, 4, "RR"}}, 4), 6u);
  EXPECT_EQ(map_position({{2, 6, "R"}}, 3), 3u);
  EXPECT_EQ(map_position({{2, 6, "R"}}, 7), 4u);
}

TEST(LiveLineDiff, NarrowsHunksToTheCharactersThatDiffer) {
  const std::string pair = "\xF0\x9F\x98\x80";
  // In the four-line case "two" starts at unit 4 and the end of "four" is at 18, both counted in
  // the old text. In the pair case the character takes two units and the line feed one, so the X
  // goes in at 4.
  const struct {
    std::string old_text, new_text;
    List want;
  } cases[] = {
      {"same", "same", {}},
      {"", "abc", {{0, 0, "abc"}}},
      {"abc", "abc\n", {{3, 3, "\n"}}},
      {"hello world\n", "hello brave world\n", {{6, 6, "brave "}}},
      {"a\nb\nc\n", "a\nx\ny\nc\n", {{2, 3, "x\ny"}}},
      {"one\ntwo\nthree\nfour\n", "one\nTWO\nthree\nfour!\n", {{4, 7, "TWO"}, {18, 18, "!"}}},
      {pair + "\nab\n", pair + "\naXb\n", {{4, 4, "X"}}},
      {"x\r\n", "x\n", {{1, 2, ""}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(diff_lines(c.old_text, c.new_text), c.want) << c.old_text;
    EXPECT_EQ(apply_splices(c.old_text, diff_lines(c.old_text, c.new_text)), c.new_text);
  }
}

// The running number makes each line unique, so texts built with different tags share no line.
std::string numbered(size_t lines, const char* tag) {
  std::string out;
  for (size_t i = 0; i < lines; ++i) out += std::string(tag) + std::to_string(i) + "\n";
  return out;
}

TEST(LiveLineDiff, TheCellBudgetEdgeFallsBackToOneNarrowedHunk) {
  // 4,000,001 = 41 x 97,561: middles of 40 and 97,560 lines are one cell
  // over the budget; one line fewer on the new side fits.
  const std::string head = "head\n", tail = "tail\n";
  const std::string old_text = head + numbered(40, "xo") + tail;
  const std::string over = head + numbered(97'560, "xn") + tail;
  const std::string fits = head + numbered(97'559, "xn") + tail;
  EXPECT_FALSE(diff_within_budget(old_text, over));
  // One line fewer gives 41 x 97,560 = 3,999,960 cells. The shared head and tail lines are not
  // part of this count.
  EXPECT_TRUE(diff_within_budget(old_text, fits));
  const List coarse = diff_lines(old_text, over);
  ASSERT_EQ(coarse.size(), 1u);
  // Both middles begin with "x", so the one hunk starts after it.
  EXPECT_EQ(coarse[0].from, head.size() + 1);
  EXPECT_EQ(apply_splices(old_text, coarse), over);
  const List exact = diff_lines(old_text, fits);
  EXPECT_EQ(apply_splices(old_text, exact), fits);
}

TEST(LiveBodyOffset, FindsTheClosingDelimiterLine) {
  // The offset includes the line feed after the closing delimiter: 4 + 9 + 4 = 17 in the first
  // case. A carriage return or trailing space on a delimiter line means no frontmatter, so 0. The
  // last case has a character of four bytes but two units, hence 16 and 14.
  const struct {
    std::string text;
    size_t bytes;
    uint64_t units;
  } cases[] = {
      {"---\ntitle: x\n---\nbody", 17, 17},
      {"---\n---", 7, 7},
      {"---\r\ntitle: x\n---\n", 0, 0},
      {"---\ntitle: x\n--- \nbody", 0, 0},
      {"---\n", 0, 0},
      {"no frontmatter", 0, 0},
      {"---\nt: \xF0\x9F\x98\x80\n---\nb", 16, 14},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(body_offset(c.text), c.bytes) << c.text;
    EXPECT_EQ(body_offset_utf16(c.text), c.units) << c.text;
  }
}

// Random texts of a few lines over an alphabet with a non-BMP character and
// line feeds; edits replace random byte ranges on character boundaries.
struct Gen {
  std::mt19937 rng{7};
  std::string chunk(bool line_feeds = true) {
    static const char* alphabet[] = {"a", "b", "\xC3\xA9", "\xF0\x9F\x98\x80", " ", "\n", "x\n"};
    std::string out;
    const int n = std::uniform_int_distribution<int>(0, 30)(rng);
    // Without line feeds the index stops at 4, which leaves out both "\n" and "x\n".
    for (int i = 0; i < n; ++i) out += alphabet[std::uniform_int_distribution<int>(0, line_feeds ? 6 : 4)(rng)];
    return out;
  }
};

// The cases the Node check reads: every old/new pair with its diff.
void dump_cases(const std::vector<std::pair<std::string, std::string>>& pairs) {
  const char* out = std::getenv("ZUVO_SPLICES_OUT");
  if (!out || !*out) return;
  std::ofstream f(out);
  // Escapes only quotes, backslashes and line feeds, which is enough for Gen's alphabet; another
  // control character added there would make the JSON invalid.
  auto quote = [](const std::string& s) {
    std::string q = "\"";
    for (unsigned char c : s) {
      if (c == '"' || c == '\\') q += '\\', q += static_cast<char>(c);
      else if (c == '\n') q += "\\n";
      else q += static_cast<char>(c);
    }
    return q + "\"";
  };
  f << "[";
  for (size_t i = 0; i < pairs.size(); ++i) {
    const auto& [a, b] = pairs[i];
    f << (i ? "," : "") << "{\"old\":" << quote(a) << ",\"new\":" << quote(b) << ",\"splices\":[";
    const auto d = diff_lines(a, b);
    for (size_t k = 0; k < d.size(); ++k)
      f << (k ? "," : "") << "{\"from\":" << d[k].from << ",\"to\":" << d[k].to << ",\"insert\":" << quote(d[k].insert)
        << "}";
    f << "]}";
  }
  f << "]";
}

TEST(LiveLineDiff, GeneratedPairsApplyBackToTheNewText) {
  Gen g;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int i = 0; i < 400; ++i) {
    const std::string old_text = g.chunk() + g.chunk() + g.chunk();
    // Every third pair is two unrelated texts; the others get three random edits of the old one.
    std::string new_text = i % 3 ? old_text : g.chunk();
    for (int e = 0; e < 3 && i % 3; ++e) {
      // Replace whole characters: cut only at lead bytes.
      std::vector<size_t> cuts{0};
      for (size_t k = 1; k < new_text.size(); ++k)
        if ((static_cast<unsigned char>(new_text[k]) & 0xC0) != 0x80) cuts.push_back(k);
      // The end of the text is a cut too, so an edit can append or remove the tail. For an empty
      // text both cuts are 0.
      cuts.push_back(new_text.size());
      size_t a = cuts[std::uniform_int_distribution<size_t>(0, cuts.size() - 1)(g.rng)];
      size_t b = cuts[std::uniform_int_distribution<size_t>(0, cuts.size() - 1)(g.rng)];
      if (a > b) std::swap(a, b);
      new_text = new_text.substr(0, a) + g.chunk() + new_text.substr(b);
    }
    const List d = diff_lines(old_text, new_text);
    ASSERT_EQ(apply_splices(old_text, d), new_text) << old_text << " -> " << new_text;
    // Splices must come in order and not overlap, though one may start where the last ended.
    for (size_t k = 1; k < d.size(); ++k) ASSERT_LE(d[k - 1].to, d[k].from);
    pairs.emplace_back(old_text, new_text);
  }
  dump_cases(pairs);
}

TEST(LiveSpliceTransform, GeneratedRebasesKeepEditsOfOtherLines) {
  // Lines 0..9; the caller edits even lines, a collaborator odd ones.
  Gen g;
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> base, mine, theirs;
    // The number after the bar keeps the lines distinct even when the random parts are equal or
    // empty.
    for (int i = 0; i < 10; ++i) base.push_back(g.chunk(false) + "|" + std::to_string(i) + "\n");
    mine = theirs = base;
    for (int i = 0; i < 10; ++i) {
      // About one line in three is edited.
      if (std::uniform_int_distribution<int>(0, 2)(g.rng) != 0) continue;
      (i % 2 ? theirs : mine)[i] = g.chunk(false) + "#" + std::to_string(i) + "\n";
    }
    auto join = [](const std::vector<std::string>& v) {
      std::string s;
      for (const auto& l : v) s += l;
      return s;
    };
    std::vector<std::string> both = base;
    for (int i = 0; i < 10; ++i) both[i] = i % 2 ? theirs[i] : mine[i];
    const std::string b = join(base), m = join(mine), t = join(theirs);
    // Both diffs start from the same base, and the result is counted in the collaborator's text,
    // so it is applied to t and not to b.
    const List x = transform_splices(diff_lines(b, m), diff_lines(b, t));
    ASSERT_EQ(apply_splices(t, x), join(both)) << b;
  }
}

}  // namespace
}  // namespace zuvo::live
