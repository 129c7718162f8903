// Tests of the frontmatter readers and writers.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>

#include "core/plugins/notes/frontmatter.h"
#include "core/plugins/notes/ids.h"
#include "core/task.h"

namespace zuvo::notes {
namespace {

// Checks the note id, write lock, frontmatter and drawing helpers directly, without a vault or
// files. Most cases are literal texts in which single bytes matter: fences, final newlines,
// carriage returns and Unicode line breaks. The readers split a text into frontmatter and body and
// take values, titles and flags from it; the writers compose a note or patch one field, and
// several results are read back through the readers. The write lock is shared by the process, so a
// test that takes it has to let it go before it ends.
TEST(NotesIds, StrictParse) {
  const std::string good = "018f1c2a-3b4d-7e5f-8a9b-0c1d2e3f4a5b";
  ASSERT_TRUE(strict_parse_note_id(good));
  EXPECT_EQ(note_id_text(*strict_parse_note_id(good)), good);
  struct Case {
    std::string text;
    NoteIdParseError want;
  };
  // Each variant changes the good id in one spot: index 35 is the last hex digit, 14 the version
  // digit, 0 the first digit and 8 the first hyphen.
  std::string upper = good;
  upper[35] = 'B';
  std::string v4 = good;
  v4[14] = '4';
  std::string g = good;
  g[0] = 'g';
  std::string moved = good;
  // Swapping the hyphen with its neighbour keeps the length at 36, so the hyphen's place is what
  // fails and not the length.
  std::swap(moved[8], moved[9]);
  const std::vector<Case> cases = {
      {upper, NoteIdParseError::InvalidChar},
      {v4, NoteIdParseError::WrongVersion},
      {"018f1c2a3b4d7e5f8a9b0c1d2e3f4a5b", NoteIdParseError::WrongLength},
      {g, NoteIdParseError::ParseFailed},
      {moved, NoteIdParseError::WrongHyphenPosition},
      {"{" + good.substr(1), NoteIdParseError::InvalidChar},
  };
  // 'B' and '{' count as invalid characters, while 'g' gets past that check and fails in the parse
  // itself. The order of the checks therefore decides which error is reported.
  for (const auto& c : cases) EXPECT_EQ(strict_parse_note_id(c.text).error(), c.want) << c.text;
  std::string variant = good;
  variant[19] = 'c';  // variant bits are not examined
  EXPECT_TRUE(strict_parse_note_id(variant));
}

TEST(NotesIds, FreshIdsAreVersionSevenAndOrdered) {
  // The two times are one millisecond apart. A version 7 id begins with its time, so b sorts after
  // a whatever the remaining bits are.
  const NoteId a = new_note_id_at(1'700'000'000'000);
  const NoteId b = new_note_id_at(1'700'000'000'001);
  const std::string t = note_id_text(a);
  EXPECT_EQ(t.size(), 36u);
  EXPECT_EQ(t[14], '7');
  EXPECT_TRUE(strict_parse_note_id(t));
  EXPECT_LT(a, b);
  EXPECT_NE(new_note_id(), new_note_id());
}

TEST(NotesIds, WriteLockIsExclusive) {
  auto held = try_note_write_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(try_note_write_lock());
  // release() gives the lock up while the guard object is still in scope; the next attempt
  // succeeds because of it.
  held->release();
  EXPECT_TRUE(try_note_write_lock());
}

// Tasks that find the lock taken get it in the order they asked, and one
// that asks once it is let go waits behind them.
TEST(NotesIds, WriteLockServesWaitersInOrderOfArrival) {
  using namespace asio::experimental::awaitable_operators;
  // Taken before the waiters start, so that all three have to queue.
  auto held = try_note_write_lock();
  ASSERT_TRUE(held);
  std::vector<int> order;
  std::mutex order_mu;
  auto waiter = [&](int n) -> asio::awaitable<void> {
    // The guard lives until the coroutine ends, so the number is recorded while the lock is held,
    // and the next waiter gets its turn after that.
    NoteWriteGuard g = co_await note_write_lock();
    std::lock_guard l(order_mu);
    order.push_back(n);
  };
  // On one thread each waiter runs to its wait before the next starts, and
  // the last step runs after all three.
  bool newcomer_passed = true;
  auto let_go = [&]() -> asio::awaitable<void> {
    // Waiter 0 is owed the lock from this moment, although it has not run yet. The attempt on the
    // next line must therefore fail, and the wait after it joins the queue behind 0, 1 and 2.
    held->release();
    newcomer_passed = try_note_write_lock().has_value();
    NoteWriteGuard g = co_await note_write_lock();
    std::lock_guard l(order_mu);
    order.push_back(3);
  };
  block_on([&]() -> asio::awaitable<void> { co_await (waiter(0) && waiter(1) && waiter(2) && let_go()); }());
  EXPECT_FALSE(newcomer_passed);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  // All four guards are gone by now, so the lock must be free again.
  EXPECT_TRUE(try_note_write_lock());
}

TEST(NotesFrontmatter, Split) {
  const std::string_view t = "---\ntitle: A\n---\nBody";
  auto s = split_frontmatter(t);
  ASSERT_TRUE(s.frontmatter);
  EXPECT_EQ(*s.frontmatter, "title: A\n");
  // The offset counts the opening fence (4 bytes), the title line (9) and the closing fence with
  // its newline (4), which makes 17.
  EXPECT_EQ(s.body_offset, 17u);
  EXPECT_EQ(*extract_title(t), "A");
  EXPECT_EQ(note_body(t), "Body");

  // A block with nothing between its fences is present but empty, which is not the same as no
  // frontmatter.
  auto e = split_frontmatter("---\n---\nx");
  ASSERT_TRUE(e.frontmatter);
  EXPECT_EQ(*e.frontmatter, "");
  EXPECT_EQ(e.body_offset, 8u);
  EXPECT_FALSE(frontmatter_value(*e.frontmatter, "title:"));

  // Fences ending in CR LF are not recognised, and neither is a block that is never closed.
  EXPECT_FALSE(split_frontmatter("---\r\ntitle: A\r\n---\r\n").frontmatter);
  EXPECT_FALSE(split_frontmatter("---\ntitle: A\n").frontmatter);
  // The closing fence may end the text without a newline: 4 + 5 + 3 bytes give 12, and the body is
  // empty.
  auto end = split_frontmatter("---\na: b\n---");
  EXPECT_EQ(end.body_offset, 12u);
  for (auto closer : {"--- \n", "----\n", "---\r\n"})
    EXPECT_FALSE(split_frontmatter(std::string("---\na\n") + closer + "x").frontmatter) << closer;
  // One leading newline is dropped from the body, not all of them.
  EXPECT_EQ(note_body("\n\nx"), "\nx");
}

TEST(NotesFrontmatter, Values) {
  struct Case {
    const char* fm;
    std::optional<std::string> want;
  };
  // The first matching line decides, so an empty title is not replaced by a later one. A matching
  // pair of outer quotes is taken off without undoing escapes, a lone or mismatched quote stays
  // part of the value, and the key has to start the line in the given case.
  const std::vector<Case> cases = {
      {"title:\ntitle: B\n", std::nullopt}, {"title: \"Q\"\n", "Q"}, {"title: 'S'\n", "S"},
      {"title: \"\"\n", std::nullopt},       {"title: \"\n", "\""}, {"title: \"a\\\"b\"\n", "a\\\"b"},
      {"title: \"x'\n", "\"x'"},             {"title: >\n", std::nullopt}, {"title: |\n", std::nullopt},
      {"Title: X\n", std::nullopt},          {" title: X\n", std::nullopt}, {"title:Foo\n", "Foo"},
  };
  for (const auto& c : cases) EXPECT_EQ(frontmatter_value(c.fm, "title:"), c.want) << c.fm;
}

TEST(NotesFrontmatter, Titles) {
  EXPECT_EQ(*extract_title("# Hi\r\nx"), "Hi");
  EXPECT_EQ(*extract_title("## Hello\n# World\n"), "World");
  EXPECT_FALSE(extract_title("#Hello\n"));
  // An empty heading ends the search; the later heading is not used in its place.
  EXPECT_FALSE(extract_title("#   \n# Later\n"));
  EXPECT_EQ(*extract_title("---\ntitle:\n---\n# Head\n"), "Head");
  EXPECT_FALSE(extract_title("---\nno close\n"));
  auto h = split_frontmatter_h1("---\r\na: b\r\n---\r\n# T\r\n");
  // With CR LF fences there is no frontmatter, but the heading is still found. Its line keeps the
  // "\r" here, whereas extract_title takes it off.
  EXPECT_FALSE(h.frontmatter);
  EXPECT_EQ(*h.first_h1_line, "# T\r");
}

TEST(NotesFrontmatter, ComposeNoteText) {
  // The old title goes whatever its case, together with its indented continuation, and so does the
  // blank line before the closing fence. Other keys are kept after the new title and folder.
  EXPECT_EQ(compose_note_text("T", "Work", "---\nTitle: old\n  more\ntags: [a]\n\n---\nBody"),
            "---\ntitle: T\nfolder: Work\ntags: [a]\n---\n\nBody");
  EXPECT_EQ(compose_note_text("T", std::nullopt, "---\nnotes: |\n  a\n\n  b\n\ntitle\n---\nB"),
            "---\ntitle: T\nnotes: |\n  a\n\n  b\n---\n\nB");
  // A folder made up of spaces counts as none, so no folder line is written.
  EXPECT_EQ(compose_note_text("T", "  ", "plain"), "---\ntitle: T\n---\n\nplain");
  // A proposed title cannot open frontmatter lines of its own.
  const std::string injected = compose_note_text("x\ndeleted: 2024-05-01T10:00:00Z\r\ntemplate: true", "f\nconflict: true", "b");
  // CR and LF each become one space, so the CR LF pair leaves two spaces before "template".
  EXPECT_EQ(injected, "---\ntitle: x deleted: 2024-05-01T10:00:00Z  template: true\nfolder: f conflict: true\n---\n\nb");
  EXPECT_EQ(note_status_flags(injected), NoteStatusFlags{});
  EXPECT_EQ(replace_reserved_file_name_chars("a:b/c?é"), "a_b_c_é");
}

TEST(NotesTimestamps, Shapes) {
  // Ranges are checked field by field and not against the calendar, so 31 February and second 60
  // pass, and an offset needs just its shape, as in +99:99. Quotes, a comment, an indented key and
  // a final CR are accepted too.
  const std::vector<std::string> yes = {
      "deleted: 2024-05-01T10:00:00Z", "deleted: 2024-05-01t10:00:00z", "deleted: 2024-02-31T23:59:60Z",
      "deleted: \"2024-05-01T10:00:00.123456789+02:00\"", "deleted: '2024-05-01T10:00:00-07:30' # by sync",
      "deleted: 2024-05-01T10:00:00+99:99", "parent:\n  deleted: 2024-05-01T10:00:00Z", "deleted: 2024-05-01T10:00:00Z\r"};
  for (const auto& fm : yes) EXPECT_TRUE(frontmatter_deleted_at(fm + "\n")) << fm;
  // Besides the ranges, the shape is strict: a T between date and time, a zone, a colon in the
  // offset and at least one digit after the point. Text after the zone is refused unless it is a
  // comment.
  const std::vector<std::string> no = {
      "deleted: 2024-05-01", "deleted: 2024-05-01 10:00:00Z", "deleted: 2024-05-01T10:00:00",
      "deleted: 2024-05-01T10:00:00.Z", "deleted: 2024-13-01T10:00:00Z", "deleted: 2024-05-00T10:00:00Z",
      "deleted: 2024-05-01T24:00:00Z", "deleted: 2024-05-01T10:60:00Z", "deleted: 2024-05-01T10:00:00+0200",
      "deleted: 2024-05-01T10:00:00Z x", "deleted: true", "deleted:", "deleted: |", "Deleted: 2024-05-01T10:00:00Z",
      "deleted_at: 2024-05-01T10:00:00Z"};
  for (const auto& fm : no) EXPECT_FALSE(frontmatter_deleted_at(fm + "\n")) << fm;
}

TEST(NotesTimestamps, Flags) {
  EXPECT_TRUE(frontmatter_flag_true("template: true\n", "template"));
  EXPECT_TRUE(frontmatter_flag_true("template: true # note\n", "template"));
  // Just the bare lower-case word counts; a quoted "true" is a string.
  for (auto v : {"True", "yes", "\"true\""})
    EXPECT_FALSE(frontmatter_flag_true(std::string("template: ") + v + "\n", "template")) << v;
  const auto f = note_status_flags("---\ntrashed: 2024-05-01T10:00:00Z\narchived: 2024-05-01T10:00:00Z\nconflict: true\n---\n");
  // The flags are listed by position, so this line also depends on the order of the struct's
  // members.
  EXPECT_EQ(f, (NoteStatusFlags{true, false, true, false, true}));
  // The same key outside the fences is body text and sets nothing.
  EXPECT_EQ(note_status_flags("deleted: 2024-05-01T10:00:00Z\n"), NoteStatusFlags{});
}

// Builds a note with one fenced excalidraw block. The kind line may hold several lines, which the
// duplicate-key case below makes use of.
std::string drawing(std::string_view kind_line, std::string_view scene) {
  return "---\n" + std::string(kind_line) + "\n---\n```excalidraw\n" + std::string(scene) + "\n```\n";
}

TEST(NotesDrawing, KindLine) {
  // The value must be the bare word in lower case, though an indent and a comment are allowed.
  // With two kind lines the first one decides.
  const std::vector<std::pair<const char*, bool>> cases = {
      {"kind: drawing # sketch", true}, {"  kind: drawing", true},   {"kind: Drawing", false},
      {"kind: drawings", false},        {"kind: \"drawing\"", false}, {"kinds: drawing", false},
      {"kind: note\nkind: drawing", false}};
  for (auto [line, want] : cases) EXPECT_EQ(is_drawing_note(drawing(line, "{}")), want) << line;
  EXPECT_FALSE(is_drawing_note("kind: drawing\n"));
}

TEST(NotesDrawing, Text) {
  // originalText wins over text, so the first element gives "Hello". Deleted elements, other types
  // and empty texts are left out, and an originalText that is no string drops its element instead
  // of falling back to text.
  const char* scene = R"({"elements":[
    {"type":"text","originalText":"Hello","text":"Hel-lo"},
    {"type":"text","text":"gone","isDeleted":true},
    {"type":"rectangle","text":"box"},
    {"type":"text","originalText":5,"text":"skip"},
    {"type":"text","text":""},
    {"type":"text","text":"B"}]})";
  EXPECT_EQ(*extract_drawing_text(drawing("kind: drawing", scene)), "Hello\nB");
  // A drawing without any text gives no value rather than an empty string. Broken JSON, a missing
  // block and an unclosed block end the same way.
  EXPECT_FALSE(extract_drawing_text(drawing("kind: drawing", R"({"elements":[{"type":"rectangle"}]})")));
  EXPECT_FALSE(extract_drawing_text(drawing("kind: drawing", R"({"elements":[1,],})")));
  EXPECT_FALSE(extract_drawing_text("---\nkind: drawing\n---\nno block\n"));
  EXPECT_FALSE(extract_drawing_text("---\nkind: drawing\n---\n```excalidraw\n{\"elements\":[]}\n"));
  EXPECT_FALSE(extract_drawing_text(drawing("kind: note", scene)));
}

TEST(NotesFieldPatch, KeysAndReading) {
  EXPECT_TRUE(is_plain_yaml_key("title-2_x"));
  // Keys with a dot, a space or a non-ASCII letter, and the empty key, are refused, and the patch
  // then reports InvalidKey.
  for (auto k : {"title.x", "t\xc3\xaftle", "a b", ""}) {
    EXPECT_FALSE(is_plain_yaml_key(k)) << k;
    EXPECT_EQ(patch_frontmatter_field("---\na: b\n---\n", k, "v").error, FrontmatterPatchError::InvalidKey);
  }
  auto rd = [](std::string_view line) { return read_frontmatter_scalar("---\n" + std::string(line) + "\n---\n", "key"); };
  EXPECT_EQ(read_frontmatter_scalar("---\ntitle  :  Hello # note\n---\n", "title"), "Hello");
  // Escapes inside double quotes are undone here, unlike in frontmatter_value, which leaves the
  // backslash in.
  EXPECT_EQ(rd("key: \"a\\\"b\\\"c\""), "a\"b\"c");
  EXPECT_FALSE(rd("key: \"open"));
  // A doubled single quote is not read as an escape; the value counts as unreadable, like an
  // unclosed one.
  EXPECT_FALSE(rd("key: 'it''s'"));
  EXPECT_EQ(rd("key: 'x' # c"), "x");
  for (auto v : {"key: |", "key: >-", "key:", "key:    "}) EXPECT_FALSE(rd(v)) << v;
  // A '#' starts a comment after a value and a space, but as the first character it belongs to the
  // value.
  EXPECT_EQ(rd("key: # note"), "# note");
  EXPECT_EQ(rd("key: a#b"), "a#b");
  EXPECT_FALSE(read_frontmatter_scalar("---\r\nkey: v\r\n---\r\n", "key"));
  EXPECT_EQ(rd("key: e\xcc\x81"), "\xc3\xa9");  // NFD stored, NFC read
}

TEST(NotesFieldPatch, ScalarRendering) {
  // Written bare, these would be read back as a boolean, null, number or date, or would be cut or
  // changed by YAML's own syntax, so they must come out quoted.
  for (auto v : {"", "yes", "No", "NULL", "~", "1e5", "+12", "0x1F", "2024-05-01", "2024-05-01T10:00", "a: b",
                 "- item", "x #y", "trailing "})
    EXPECT_EQ(yaml_scalar_text(v).front(), '"') << v;
  // Near misses stay bare: "0x" has no digits, the date has a letter after it, and the '#' has no
  // space before it.
  for (auto v : {"hello world", "0x", "2024-05-01x", "a#b", "1.2.3-beta"}) EXPECT_EQ(yaml_scalar_text(v), v) << v;
  // Quoted for its leading quote; only quotes and backslashes are escaped.
  EXPECT_EQ(yaml_scalar_text("\"hi\" \\ x\t"), "\"\\\"hi\\\" \\\\ x\t\"");
}

TEST(NotesFieldPatch, Patching) {
  auto patch = [](std::string_view text, std::string_view key, std::string_view value) {
    auto r = patch_frontmatter_field(text, key, value);
    EXPECT_TRUE(r.text);
    return r.text.value_or("");
  };
  // The spacing around the colon and the trailing comment survive; just the value is replaced.
  EXPECT_EQ(patch("---\ntitle  :  Hello # note\n---\nB", "title", "World"), "---\ntitle  :  World # note\n---\nB");
  EXPECT_EQ(patch("---\nkey:old\n---\n", "key", "new"), "---\nkey: new\n---\n");
  // After an empty value, list items at the same indent belong to the key and go with it. In the
  // next case the key has an inline value, so "- a" is not its own and stays.
  EXPECT_EQ(patch("---\ntags:\n- a\n- b\nz: 1\n---\n", "tags", "x"), "---\ntags: x\nz: 1\n---\n");
  EXPECT_EQ(patch("---\ntags: [a]\n- a\n---\n", "tags", "x"), "---\ntags: x\n- a\n---\n");
  // A blank line between indented lines is part of the old value and is removed. In the next case
  // the blank comes before another key and is kept.
  EXPECT_EQ(patch("---\nmeta:\n  sub: 1\n\n  other: 2\nnext: 3\n---\n", "meta", "v"), "---\nmeta: v\nnext: 3\n---\n");
  EXPECT_EQ(patch("---\nmeta:\n  sub: 1\n\nnext: 3\n---\n", "meta", "v"), "---\nmeta: v\n\nnext: 3\n---\n");
  // The first of two equal keys gets the value, and the later one is removed with its
  // continuation. The 9 is quoted so that it stays a string.
  EXPECT_EQ(patch("---\nk: 1\nm: 2\nk: 3\n  c\n---\n", "k", "9"), "---\nk: \"9\"\nm: 2\n---\n");
  // Without frontmatter a new block is put in front, followed by a blank line; an existing block
  // gets the missing key as its last line.
  EXPECT_EQ(patch("old text", "status", "done"), "---\nstatus: done\n---\n\nold text");
  EXPECT_EQ(patch("---\n---\nbody", "a", "b"), "---\na: b\n---\nbody");
  EXPECT_EQ(patch("---\na: 1\n---\n", "b", "2"), "---\na: 1\nb: \"2\"\n---\n");
}

TEST(NotesFieldPatch, LineBreaksNeverOpenNewKeys) {
  const std::string base = "---\nstatus: open\n---\nbody";
  // Besides LF and CR LF the values use U+0085 and U+2028 as UTF-8. The literal with U+0085 is
  // split in two because the hex escape would otherwise take in the 'a' of "archived".
  for (auto evil : {"done\ndeleted: 2024-05-01T10:00:00Z", "done\r\ntrashed: 2024-05-01T10:00:00Z", "x\n---\ny",
                    "a\xc2\x85" "archived: 2024-05-01T10:00:00Z", "a\xe2\x80\xa8template: true"}) {
    auto r = patch_frontmatter_field(base, "status", evil);
    ASSERT_TRUE(r.text);
    const auto fm = split_frontmatter(*r.text);
    ASSERT_TRUE(fm.frontmatter) << evil;
    EXPECT_EQ(std::count(fm.frontmatter->begin(), fm.frontmatter->end(), '\n'), 1) << evil;
    EXPECT_EQ(note_status_flags(*r.text), NoteStatusFlags{}) << evil;
    EXPECT_EQ(note_body(*r.text), "body");
  }
}

TEST(NotesFieldPatch, Guard) {
  const std::string t = "---\nstatus: open # from board\n---\n";
  EXPECT_EQ(*patch_field_guarded(t, "status", "done", "open").text, "---\nstatus: done # from board\n---\n");
  EXPECT_EQ(patch_field_guarded(t, "status", "done", "doing").error, GuardedPatchError::FieldChanged);
  // No expected value claims that the field is absent, so a field that is present counts as
  // changed.
  EXPECT_EQ(patch_field_guarded(t, "status", "done", std::nullopt).error, GuardedPatchError::FieldChanged);
  // A key without a value is present but has no readable scalar, so neither an absent nor an empty
  // expectation matches it.
  EXPECT_EQ(patch_field_guarded("---\nstatus:\n---\n", "status", "x", std::nullopt).error, GuardedPatchError::FieldChanged);
  EXPECT_EQ(patch_field_guarded("---\nstatus:\n---\n", "status", "x", "").error, GuardedPatchError::FieldChanged);
  EXPECT_EQ(*patch_field_guarded("---\na: 1\n---\n", "status", "new", std::nullopt).text, "---\na: 1\nstatus: new\n---\n");
  // Stored values are compared in NFC, so the expected value is normalised first: 'e' with U+0301
  // becomes the single letter U+00E9 held in the text.
  EXPECT_EQ(*patch_field_guarded("---\ns: \xc3\xa9\n---\n", "s", "x", normalize_nfc_text("e\xcc\x81")).text, "---\ns: x\n---\n");
  // The byte 0xff cannot occur in UTF-8, so the text is refused even though the patched key is a
  // different one.
  EXPECT_EQ(patch_field_guarded("---\na: \xff\n---\n", "b", "x", std::nullopt).error, GuardedPatchError::CannotDecrypt);
}

}  // namespace
}  // namespace zuvo::notes
