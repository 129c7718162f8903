// Placing approved edits: anchored replace, the append layout, the folder
// line of a move, and the refusals of each.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "core/plugins/agent/apply/placement.h"

namespace zuvo::agent {
namespace {

using R = EditRefusal;
using Want = std::variant<std::string, R>;

// Checks a result against either the wanted text or the wanted refusal. The ASSERT lines guard the
// reads of the value and the error, and they return from this helper only, so a loop over cases
// goes on after a failure. They need the function to return void.
void expect(const Placement& got, const Want& want, const std::string& label) {
  if (std::holds_alternative<R>(want)) {
    ASSERT_FALSE(got) << label << " gave " << *got;
    EXPECT_EQ(got.error(), std::get<R>(want)) << label;
  } else {
    ASSERT_TRUE(got) << label << " refused " << edit_refusal_name(got.error());
    EXPECT_EQ(*got, std::get<std::string>(want)) << label;
  }
}

// One occurrence is replaced, none is not found, and more than one is ambiguous. Overlaps count:
// "aa" is in "aaa" at 0 and at 1, which a search that jumps past each match would miss. An empty
// anchor is refused as empty even when the text is empty too.
TEST(AgentPlacement, ReplaceNeedsOneExactOccurrence) {
  struct Case {
    std::string text, anchor, replacement;
    Want want;
  };
  // Matching is byte for byte, so a different case, a carriage return or a decomposed accent makes
  // the anchor miss. An anchor inside the frontmatter is allowed.
  const Case cases[] = {
      {"aaa", "aa", "b", R::AnchorAmbiguous},  // overlapping occurrences count
      {"abab", "ab", "x", R::AnchorAmbiguous},
      {"Hello hello", "hello", "bye", std::string("Hello bye")},
      {"one two three", "two ", "", std::string("one three")},
      {"", "x", "y", R::AnchorNotFound},
      {"note", "", "y", R::AnchorEmpty},
      {"", "", "y", R::AnchorEmpty},
      {"line\r\nend", "line\nend", "x", R::AnchorNotFound},
      {"caf\xc3\xa9", "cafe\xcc\x81", "x", R::AnchorNotFound},  // no normalisation
      {"---\ntitle: a\n---\nBody", "title: a", "title: b", std::string("---\ntitle: b\n---\nBody")},
      {"\xc3\xa9\xc3\xa9", "\xc3\xa9", "e", R::AnchorAmbiguous},
      {"x\xc3\xa9y", "\xc3\xa9", "e", std::string("xey")},
  };
  for (const auto& c : cases) expect(place_edit(c.text, c.anchor, c.replacement), c.want, c.text + "|" + c.anchor);
}

// Line feeds at the end of both texts are dropped, a blank line goes between them and one line
// feed ends the result: "a\n\n\n" with "x\n\n\n" gives "a\n\nx\n". An empty note, or one with
// frontmatter alone, gets no blank line.
TEST(AgentPlacement, AppendLayout) {
  struct Case {
    std::string text, appended;
    Want want;
  };
  // A fenced block appended to an empty note would become its frontmatter, so it is refused; after
  // an existing block the same text is only body. White space alone counts as empty, the em space
  // included.
  const Case cases[] = {
      {"---\ntitle: a\n---\n\nHello", "World", std::string("---\ntitle: a\n---\n\nHello\n\nWorld\n")},
      {"", "x", std::string("x\n")},
      {"a\n\n\n", "x\n\n\n", std::string("a\n\nx\n")},
      {"a\r\n", "x", std::string("a\r\n\nx\n")},  // carriage returns stay
      {"---\ntitle: a\n---\nBody", "x", std::string("---\ntitle: a\n---\nBody\n\nx\n")},
      {"---\ntitle: a\n---", "x", std::string("---\ntitle: a\n---\nx\n")},
      {"\nBody", "x", std::string("\nBody\n\nx\n")},
      {"a", " \n \n", R::AppendEmpty},
      {"a", "\xe2\x80\x83", R::AppendEmpty},
      {"", "---\nfolder: x\n---\n", R::AppendWouldWriteFrontmatter},
      {"---\ntitle: a\n---\n", "---\nfolder: x\n---\n", std::string("---\ntitle: a\n---\n---\nfolder: x\n---\n")},
  };
  for (const auto& c : cases) expect(place_append(c.text, c.appended), c.want, c.text + "|" + c.appended);
}

// Only the folder line changes. An empty target removes it, a block without one gains it before
// the closing fence, and a note without a block gets a new block and a blank line before its body.
TEST(AgentPlacement, MoveRewritesTheFolderLine) {
  struct Case {
    std::string text, folder;
    Want want;
  };
  // The capital in Old matters: "OLD//" and "/old/" must be found to be the same folder despite
  // case and slashes.
  const std::string fm = "---\ntitle: a\nfolder: Old\n---\nBody\n";
  // The written folder keeps its case while surplus slashes go, so "a//b/" becomes a/b. The key is
  // matched by case, so "Folder: x" stays and a new line is added. Of two folder lines only the
  // first is rewritten. Values that YAML would read as another type are quoted, and those that
  // can't be written are refused.
  const Case cases[] = {
      {fm, "a//b/", std::string("---\ntitle: a\nfolder: a/b\n---\nBody\n")},
      {fm, "", std::string("---\ntitle: a\n---\nBody\n")},
      {fm, "/", std::string("---\ntitle: a\n---\nBody\n")},
      {"Body", "x", std::string("---\nfolder: x\n---\n\nBody")},
      {"Body", "", R::MoveToSameFolder},
      {fm, "OLD//", R::MoveToSameFolder},
      {fm, "/old/", R::MoveToSameFolder},
      {fm, "a: b", std::string("---\ntitle: a\nfolder: \"a: b\"\n---\nBody\n")},
      {fm, "yes", std::string("---\ntitle: a\nfolder: \"yes\"\n---\nBody\n")},
      {fm, "2024-01-05", std::string("---\ntitle: a\nfolder: \"2024-01-05\"\n---\nBody\n")},
      {fm, "#x", std::string("---\ntitle: a\nfolder: \"#x\"\n---\nBody\n")},
      {fm, "a #x", std::string("---\ntitle: a\nfolder: \"a #x\"\n---\nBody\n")},
      {fm, "0x1F", std::string("---\ntitle: a\nfolder: \"0x1F\"\n---\nBody\n")},
      {fm, "1_000", std::string("---\ntitle: a\nfolder: \"1_000\"\n---\nBody\n")},
      {fm, "1:30", std::string("---\ntitle: a\nfolder: \"1:30\"\n---\nBody\n")},
      {fm, "1e", std::string("---\ntitle: a\nfolder: 1e\n---\nBody\n")},
      {fm, "Two Words", std::string("---\ntitle: a\nfolder: Two Words\n---\nBody\n")},
      {fm, "a\"b", R::UnsafeFrontmatter},
      {fm, "a\\b", R::UnsafeFrontmatter},
      {fm, "a\nb", R::UnsafeFrontmatter},
      {fm, "a\rb", R::UnsafeFrontmatter},
      {fm, " a", R::UnsafeFrontmatter},
      {"---\nFolder: x\n---\nB", "y", std::string("---\nFolder: x\nfolder: y\n---\nB")},
      {"---\nfolder: x\nfolder: z\n---\nB", "y", std::string("---\nfolder: y\nfolder: z\n---\nB")},
      {"---\n---\nB", "x", std::string("---\nfolder: x\n---\nB")},
      {"---\nfolder:\n---\nB", "x", std::string("---\nfolder: x\n---\nB")},  // a bare key is the line
      {"---\ntitle: a\n---", "x", std::string("---\ntitle: a\nfolder: x\n---")},
  };
  for (const auto& c : cases) expect(place_move(c.text, c.folder), c.want, c.text + "|" + c.folder);
}

// The third member is the anchor, which only a replace looks up. "ignored" does not occur in the
// text "a", so an append or move that searched for it would be refused as not found.
TEST(AgentPlacement, DispatchesOnTheKind) {
  expect(apply_proposed_edit("a b", {"n", EditKind::Replace, "b", "c"}), std::string("a c"), "replace");
  expect(apply_proposed_edit("a", {"n", EditKind::Append, "ignored", "b"}), std::string("a\n\nb\n"), "append");
  expect(apply_proposed_edit("a", {"n", EditKind::Move, "ignored", "x"}), std::string("---\nfolder: x\n---\n\na"),
         "move");
  // The scalar renderer gives the same refusal that a move gives for such a folder.
  expect(frontmatter_scalar("x\"y"), R::UnsafeFrontmatter, "scalar");
}

}  // namespace
}  // namespace zuvo::agent
