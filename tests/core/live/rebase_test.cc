// A caller's text rebased onto a live note that others changed meanwhile,
// and the "updated" line rewrite it relies on.
#include <gtest/gtest.h>

#include "core/plugins/live/session/rebase.h"

namespace zuvo::live {
namespace {

// Builds small notes in three versions, the base, the caller's and the current one, and checks the
// text that comes out when the caller's edits are moved onto the current version. The "updated"
// line is a case of its own: the later valid time wins, whichever side it came from.
std::string note(const std::string& updated, const std::string& tags, const std::string& body) {
  return "---\nupdated: " + updated + "\ntags: " + tags + "\n---\n# T\n\n" + body;
}

TEST(LiveRebase, KeepsBothSidesAndTheLaterUpdated) {
  const std::string d1 = "2026-01-01T00:00:00Z", d2 = "2026-01-02T00:00:00Z", d3 = "2026-01-03T00:00:00Z";
  // In the first case the tag b comes from the caller, and line three and the time d3 from the
  // current text. In the fourth both replace the b of "abc", so the current Y stays and the
  // caller's X follows it, giving "aYXc".
  const struct {
    const char* name;
    std::string base, mine, current, want;
  } cases[] = {
      {"a frontmatter field and a body edit", note(d1, "a", "one\ntwo\n"), note(d2, "b", "one\ntwo\n"),
       note(d3, "a", "one\ntwo\nthree\n"), note(d3, "b", "one\ntwo\nthree\n")},
      {"the caller's later updated wins", note(d1, "a", "x\n"), note(d3, "a", "x\ny\n"), note(d2, "a", "x\n"),
       note(d3, "a", "x\ny\n")},
      {"only updated differs", note(d1, "a", "x\n"), note(d2, "a", "x\n"), note(d3, "a", "x\n"), note(d3, "a", "x\n")},
      {"same characters: theirs stay, mine follow", "abc\n", "aXc\n", "aYc\n", "aYXc\n"},
      {"no valid updated anywhere: no rewrite", "---\nupdated: soon\n---\nb\n", "---\nupdated: soon\n---\nb!\n",
       "---\nupdated: 2026-01-01T00:00:00Z\n---\nb\n", "---\nupdated: 2026-01-01T00:00:00Z\n---\nb!\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(rebase_live_text(c.base, c.mine, c.current), c.want) << c.name;
}

TEST(LiveRebase, RefusesWhenTheChangedRegionIsTooLarge) {
  std::string base, mine;
  // No line of one text occurs in the other, so the whole text counts as changed.
  for (int i = 0; i < 2100; ++i) base += "b" + std::to_string(i) + "\n", mine += "m" + std::to_string(i) + "\n";
  EXPECT_FALSE(rebase_live_text(base, mine, base + "tail\n"));
}

TEST(LiveRebase, SetsTheFirstUpdatedLineOnly) {
  // Without a frontmatter the text comes back as it was, and a missing line is added just before
  // the closing delimiter. The key must match whole, so updatedAt is passed over, and a matching
  // line is replaced together with its indent.
  const struct {
    std::string text, want;
  } cases[] = {
      {"---\nupdated: a\nupdated: b\n---\nx", "---\nupdated: V\nupdated: b\n---\nx"},
      {"  updated : a\n", "  updated : a\n"},  // no frontmatter
      {"---\ntitle: t\n---", "---\ntitle: t\nupdated: V\n---"},
      {"---\nupdatedAt: a\n  updated : b\n---\n", "---\nupdatedAt: a\nupdated: V\n---\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(set_frontmatter_updated(c.text, "V"), c.want) << c.text;
}

}  // namespace
}  // namespace zuvo::live
