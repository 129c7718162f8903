/*
 * Checks how notes and attachments get their file names in an export and how references inside a
 * note are rewritten to those names. A raw title is made fit for a file system, cut to the length
 * limit and numbered when its folded key is taken. The resulting names then replace attachment ids
 * in embeds and links. One test also watches freed memory, because the rewriting handles note text
 * that must not stay behind.
 */
#include "format/export_naming.h"

#include <gtest/gtest.h>

#include "protocol/secure.h"
#include "tests/freed_memory_watch.h"

// The one replacement of the allocation functions in this test program.
ZUVO_WATCH_FREED_MEMORY()

namespace zuvo {
namespace {

TEST(ExportNaming, SanitizeTable) {
  struct Case {
    std::string raw, want;
  };
  // Each forbidden character becomes one underscore, even U+0085 with its two bytes. Spaces go
  // from both ends, dots only from the end, so ".hidden" stays. Reserved device names are matched
  // without regard to case on the part before the first dot: "nul.tar.gz" gets a prefix, but
  // "CONSOLE", "COM10" and "LPT0" do not. A name with nothing left takes the fallback.
  const std::vector<Case> cases = {
      {" . . ...", "attachment"},
      {"  What: now? ", "What_ now_"},
      {"a/b\\c", "a_b_c"},
      {"[[Plan]]", "__Plan__"},
      {"tab\there", "tab_here"},
      {"c\xc2\x85x", "c_x"},  // U+0085 is a control character
      {"\xe2\x80\x83note\xe2\x80\x83", "note"},  // em spaces trimmed
      {"end. .", "end"},
      {".hidden", ".hidden"},
      {"inner  spaces #^%", "inner  spaces #^%"},
      {"CON", "_CON"},
      {"con.md", "_con.md"},
      {"Com1.txt", "_Com1.txt"},
      {"nul.tar.gz", "_nul.tar.gz"},
      {"Lpt3", "_Lpt3"},
      {"CONSOLE", "CONSOLE"},
      {"COM10", "COM10"},
      {"LPT0", "LPT0"},
      {"xcon", "xcon"},
      {"caf\xc3\xa9 \xf0\x9f\x93\x9d", "caf\xc3\xa9 \xf0\x9f\x93\x9d"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_export_file_name(c.raw, "attachment"), c.want) << c.raw;
  EXPECT_EQ(sanitize_export_file_name("", "_"), "_");
}

TEST(ExportNaming, NumberingAndDedup) {
  EXPECT_EQ(numbered_export_name("Report.md", 2), "Report (2).md");
  // The number goes before the last dot only, and a leading dot does not start an extension.
  EXPECT_EQ(numbered_export_name("a.tar.gz", 1), "a.tar (1).gz");
  EXPECT_EQ(numbered_export_name(".env", 3), ".env (3)");
  EXPECT_EQ(numbered_export_name("README", 1), "README (1)");

  UsedNameKeys used;
  // dedup_export_name only looks names up. The caller has to insert the key of the name it uses,
  // or the next call hands out the same name again.
  EXPECT_EQ(dedup_export_name(used, "Report.md"), "Report.md");
  used.insert(fold_name_key("report.MD"));
  EXPECT_EQ(dedup_export_name(used, "Report.md"), "Report (1).md");
  used.insert(fold_name_key("report (1).md"));
  EXPECT_EQ(dedup_export_name(used, "Report.md"), "Report (2).md");
  EXPECT_EQ(dedup_export_name(used, "Other.MD"), "Other.MD");  // case kept when free

  // NFC: a precomposed and a combining e-acute are one name; case of non-ASCII is not folded.
  EXPECT_EQ(fold_name_key("Caf\xc3\xa9"), fold_name_key("cafe\xcc\x81"));
  EXPECT_NE(fold_name_key("\xc3\x89"), fold_name_key("\xc3\xa9"));

  UsedNameKeys full{fold_name_key("x.md")};
  // With the plain name and every number up to the cap taken, the answer is empty, and the caller
  // must deal with that.
  for (uint32_t n = 1; n <= kExportNameSuffixCap; ++n) full.insert(fold_name_key(numbered_export_name("x.md", n)));
  EXPECT_EQ(dedup_export_name(full, "x.md"), std::nullopt);
}

TEST(ExportNaming, LongNamesAreCutOnACharacterBoundaryOnlyWhenTooLong) {
  const std::string fits(252, 'a');  // + ".md" = 255
  EXPECT_EQ(fit_export_name(fits + ".md", ".md"), fits + ".md");
  // 100 three-byte characters: 300 bytes of title.
  std::string title;
  for (int i = 0; i < 100; ++i) title += "\xe2\x82\xac";
  // The title's 300 bytes and ".md" exceed 255, so 252 bytes are left for the title, exactly 84
  // characters of 3 bytes.
  const std::string cut = fit_export_name(title + ".md", ".md");
  EXPECT_LE(cut.size(), kExportNameMaxBytes);
  EXPECT_EQ(cut, title.substr(0, 252) + ".md");  // 84 whole characters
  // Without an extension all 255 bytes go to the title, which is 85 whole characters.
  const std::string folder = fit_export_name(title, "");
  EXPECT_EQ(folder, title.substr(0, 255));
  // Numbering of a cut name stays within the limit and keeps the extension.
  UsedNameKeys used{fold_name_key(cut)};
  // " (1)" needs 4 more bytes, leaving 248 for the title. That is no multiple of 3, so at most 82
  // characters, 246 bytes, can stay.
  auto second = dedup_export_name(used, cut);
  ASSERT_TRUE(second);
  EXPECT_LE(second->size(), kExportNameMaxBytes);
  EXPECT_TRUE(second->ends_with(" (1).md"));
  EXPECT_EQ(numbered_fitting_name("Report.md", 2), "Report (2).md");
}

TEST(ExportNaming, EmbedRewriteTable) {
  const std::string id(64, 'a');
  const AttachmentNameMap names{{id, "photo (1).png"}};
  struct Case {
    std::string options, want;
  };
  // The first part after the id is a label and is dropped, even when it reads "w=300". A valid
  // width and height become "640x480", a width alone becomes "300", and a height alone stays
  // "h=480". Widths such as 0, 9000 and 0640 do not count as sizes and are kept as plain options,
  // so in "w=0|w=300" the second one is used and moves to the front. Options without '=' or with a
  // malformed key are dropped.
  const std::vector<Case> cases = {
      {"", "![[photo (1).png]]"},
      {"photo|w=640|h=480|caption=Sunset|alt=A dog|x", "![[photo (1).png|640x480|caption=Sunset|alt=A dog|x]]"},
      {"photo|h=480|note=1", "![[photo (1).png|h=480|note=1]]"},
      {"photo|note=1|h=480", "![[photo (1).png|note=1|h=480]]"},
      {"photo|w=0|w=300", "![[photo (1).png|300|w=0]]"},
      {"photo|w=9000", "![[photo (1).png|w=9000]]"},
      {"photo|w=0640", "![[photo (1).png|w=0640]]"},
      {"photo|=x|9lives=1|ok=1|bad key=1|noeq", "![[photo (1).png|ok=1]]"},
      {"w=300", "![[photo (1).png]]"},
      {"photo|w=300\n", "![[photo (1).png]]"},
  };
  for (const auto& c : cases) {
    // The separator is added only when there are options, so the first row tests an embed with
    // nothing after its id.
    const std::string text = "before ![[att:" + id + (c.options.empty() ? "" : "|" + c.options) + "]] after";
    EXPECT_EQ(rewrite_attachment_embeds(text, find_embed_spans(text), names), "before " + c.want + " after")
        << c.options;
  }
  // An id without a name keeps its whole embed, options included, so the reference is not lost.
  const std::string other = "x ![[att:" + std::string(64, 'b') + "|w=5]] y";
  EXPECT_EQ(rewrite_attachment_embeds(other, find_embed_spans(other), names), other);
  EXPECT_EQ(rewrite_attachment_embeds(other, find_embed_spans(other), {}), other);
}

TEST(ExportNaming, LinkRewriteAndHtmlIds) {
  const std::string id(64, 'c');
  const AttachmentNameMap names{{id, "my scan \xc3\xa9.pdf"}};
  // A link target is percent-encoded byte by byte, so the two bytes of the accented letter become
  // %C3%A9.
  EXPECT_EQ(rewrite_attachment_links("<a href=\"attachment://" + id + "\">", names),
            "<a href=\"my%20scan%20%C3%A9.pdf\">");
  // 'x' is no hex digit, so the id ends before it and the rest of the text is kept.
  EXPECT_EQ(rewrite_attachment_links("attachment://" + id + "xyz", names), "my%20scan%20%C3%A9.pdfxyz");
  EXPECT_EQ(rewrite_attachment_links("attachment://" + std::string(64, 'd') + " attachment:// end", names),
            "attachment://" + std::string(64, 'd') + " attachment:// end");
  // A run longer than the id is another id: unchanged.
  EXPECT_EQ(rewrite_attachment_links("attachment://" + id + "c", names), "attachment://" + id + "c");

  const std::string a(64, 'a'), b(64, 'b');
  const std::string html = "<img src=\"attachment://" + a + "\"><img src=\"attachment://" + b +
                           "\">attachment://" + a + " attachment://" + std::string(64, 'A') + " attachment://" +
                           std::string(63, 'e') + " attachment://" + std::string(65, 'f');
  // Ids come in order of first appearance and without repeats. Uppercase digits and runs of 63 or
  // 65 are not ids.
  EXPECT_EQ(collect_html_attachment_ids(html), (std::vector<std::string>{a, b}));
}

// Names longer than the references they replace grow the text; no prefix
// of the note is left in freed memory on the way.
TEST(ExportNaming, RewritesLeaveNoCopyOfTheNoteInFreedMemory) {
  if (!zuvo::test::kFreesWatched) GTEST_SKIP() << "the sanitizers' allocator is in place";
  const std::string marker = "QX7-export-rewrite-marker-9Z";
  const std::string id(64, 'a');
  // At over 300 bytes the name is far longer than the embed or link it replaces, so the output
  // outgrows its input. An output buffer sized from the input would have to be reallocated,
  // leaving note text in the old block.
  const AttachmentNameMap names{{id, std::string(300, 'n') + " \xc3\xa9.png"}};
  std::string embeds = "# " + marker + "\n", links = embeds;
  for (int i = 0; i < 20; ++i) {
    embeds += "![[att:" + id + "|w=640|h=480]] ";
    links += "<img src=\"attachment://" + id + "\"> ";
  }
  const std::vector<EmbedSpan> spans = find_embed_spans(embeds);
  std::string out;
  for (int pass = 0; pass < 2; ++pass) {
    // The watch starts after the inputs are built, so blocks freed while those strings were
    // growing are not counted.
    zuvo::test::FreedMemoryWatch watch(marker);
    out = pass == 0 ? rewrite_attachment_embeds(embeds, spans, names) : rewrite_attachment_links(links, names);
    EXPECT_EQ(watch.stop(), 0) << "pass " << pass << ": a freed block still held the note";
    EXPECT_TRUE(out.starts_with("# " + marker));
    EXPECT_EQ(out.find("att:"), std::string::npos);
    EXPECT_EQ(out.find("attachment://"), std::string::npos);
    // The next pass assigns to the same string and may free this buffer while its watch is
    // running. Unwiped, the old output would be found and blamed on the second rewrite.
    secure_wipe(out.data(), out.size());
  }
}

TEST(ExportNaming, Scope) {
  EXPECT_EQ(parse_export_scope(std::nullopt), std::nullopt);
  EXPECT_EQ(parse_export_scope(""), std::nullopt);
  EXPECT_EQ(parse_export_scope("///"), std::nullopt);
  // Empty parts between slashes are dropped, but spaces and case inside a part are kept, since
  // they belong to the folder's name.
  EXPECT_EQ(parse_export_scope("a//b/"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(parse_export_scope(" A /b"), (std::vector<std::string>{" A ", "b"}));
}

}  // namespace
}  // namespace zuvo
