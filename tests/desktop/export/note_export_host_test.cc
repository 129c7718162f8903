// The single-note exports, the snapshot flush and the calendar text files
// through zuvo_headless: what they write, their refusals, and that a failed
// write leaves the folder as it was.
#include "tests/desktop/export/export_support.h"

#include "core/snapshot_store.h"

namespace zuvo::export_test {
namespace {

class NoteExportHost : public UnlockedHost {};

// The steps share one note and one folder: files left by earlier calls are the setup for later
// ones and are counted by the listing near the end.
TEST_F(NoteExportHost, MarkdownAndHtmlFilesWithTheirRefusals) {
  const std::string text = "---\ntitle: Trip\nupdated: 2024-01-02T03:04:05Z\n---\nPack the tent.\n";
  const std::string id = note(text);
  const fs::path md = out_ / "trip.md";
  ASSERT_EQ(call("notes|note_export_as_markdown", {{"noteId", id}, {"targetPath", md.string()}, {"overwrite", false}}),
            (json{{"ok", nullptr}}));
  // Compared with what note_read returns, not with the text passed in, so the test asks that
  // export and read agree whatever creation did to the note.
  EXPECT_EQ(slurp(md), read_note(id));
  // The time comes from "updated:", not from the moment of writing: 2024-01-02 begins at
  // 1,704,153,600 and 03:04:05 adds 11,045 seconds.
  EXPECT_EQ(mtime_of(md), 1704164645);

  // The same target is tried twice. Without overwrite the bytes must stay "mine"; with it they
  // must become the note's.
  put(out_ / "keep.md", "mine");
  EXPECT_EQ(call("notes|note_export_as_markdown",
                 {{"noteId", id}, {"targetPath", (out_ / "keep.md").string()}, {"overwrite", false}}),
            error_kind("TargetAlreadyExists"));
  EXPECT_EQ(slurp(out_ / "keep.md"), "mine");
  ASSERT_EQ(call("notes|note_export_as_markdown",
                 {{"noteId", id}, {"targetPath", (out_ / "keep.md").string()}, {"overwrite", true}}),
            (json{{"ok", nullptr}}));
  EXPECT_EQ(slurp(out_ / "keep.md"), read_note(id));

  // Empty HTML is valid content and must give a file of zero bytes, not a refusal. This command
  // names no note; the caller supplies what is written.
  EXPECT_EQ(call("notes|note_export_html", {{"html", ""}, {"targetPath", (out_ / "empty.html").string()}, {"overwrite", false}}),
            (json{{"ok", nullptr}}));
  EXPECT_EQ(fs::file_size(out_ / "empty.html"), 0u);
  ASSERT_EQ(call("notes|note_export_html",
                 {{"html", "<p>Pack</p>"}, {"targetPath", (out_ / "trip.html").string()}, {"overwrite", false}}),
            (json{{"ok", nullptr}}));
  EXPECT_EQ(slurp(out_ / "trip.html"), "<p>Pack</p>");

  // The same id in capitals must be refused for its form, not matched without regard to case. The
  // cast to unsigned char is needed because toupper is undefined for negative values.
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(call("notes|note_export_as_markdown", {{"noteId", upper}, {"targetPath", (out_ / "u.md").string()}, {"overwrite", false}}),
            error_kind("InvalidNoteId"));
  // A well-formed id that belongs to no note gets its own error, which keeps a bad form and a
  // missing note apart.
  const std::string absent = vault_id_to_string(*new_uuid_v7());
  EXPECT_EQ(call("notes|note_export_as_markdown", {{"noteId", absent}, {"targetPath", (out_ / "a.md").string()}, {"overwrite", false}}),
            error_kind("NoteNotFound"));
  // The parent folder does not exist, and the export must not create it.
  EXPECT_EQ(call("notes|note_export_as_markdown",
                 {{"noteId", id}, {"targetPath", (out_ / "missing" / "a.md").string()}, {"overwrite", false}}),
            error_kind("InvalidDestination"));
  // Nothing but what the calls above wrote: no temporary left anywhere.
  EXPECT_EQ(entries(out_), (std::vector<std::string>{"empty.html", "keep.md", "trip.html", "trip.md"}));

  // Locking comes last because the calls above need the vault open. The HTML export is refused
  // too, although it is given no note id.
  ASSERT_EQ(call("vault-unlock|lock"), (json{{"ok", nullptr}}));
  EXPECT_EQ(call("notes|note_export_as_markdown", {{"noteId", id}, {"targetPath", (out_ / "l.md").string()}, {"overwrite", false}}),
            error_kind("VaultNotUnlocked"));
  EXPECT_EQ(call("notes|note_export_html", {{"html", "x"}, {"targetPath", (out_ / "l.html").string()}, {"overwrite", false}}),
            error_kind("VaultNotUnlocked"));
}

// Two attachments share a filename and one of them is linked twice, so the test covers both the
// numbering of names and the single copy per attachment.
TEST_F(NoteExportHost, WithAttachmentsCopiesEachOnceAndRollsBack) {
  const std::string a = attachment("scan.pdf", "%PDF first");
  const std::string b = attachment("scan.pdf", "%PDF second");
  const std::string text = "---\ntitle: Scans\nupdated: 2024-02-03T04:05:06Z\n---\n![[att:" + a + "|one|w=100]] ![[att:" + a +
                           "]] ![[att:" + b + "]]\n";
  const std::string id = note(text);
  // This file takes the plain name in advance. The attachments must step around it, so the first
  // becomes "scan (1).pdf" and the second "scan (2).pdf".
  put(out_ / "dir" / "scan.pdf", "already here");
  json count = call("notes|note_export_attachments", {{"noteId", id}, {"targetDir", (out_ / "dir").string()},
                                                      {"noteFilename", "Scans.md"}, {"overwrite", false}});
  // The 2 counts distinct attachments: not the three links, and not the note file.
  ASSERT_EQ(count, (json{{"ok", 2}})) << count.dump();
  EXPECT_EQ(slurp(out_ / "dir" / "scan.pdf"), "already here");
  EXPECT_EQ(slurp(out_ / "dir" / "scan (1).pdf"), "%PDF first");
  EXPECT_EQ(slurp(out_ / "dir" / "scan (2).pdf"), "%PDF second");
  std::string want = read_note(id);
  // The label "one" is dropped and "w=100" becomes "|100". The second pattern cannot hit the first
  // link, since there a "|" follows the id instead of "]]". A pattern that is not found makes
  // replace throw, which fails the test.
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"![[att:" + a + "|one|w=100]]", "![[scan (1).pdf|100]]"},
           {"![[att:" + a + "]]", "![[scan (1).pdf]]"},
           {"![[att:" + b + "]]", "![[scan (2).pdf]]"}})
    want.replace(want.find(from), from.size(), to);
  EXPECT_EQ(slurp(out_ / "dir" / "Scans.md"), want);
  // 2024-02-03 begins at 1,706,918,400, and 04:05:06 adds 14,706 seconds.
  EXPECT_EQ(mtime_of(out_ / "dir" / "Scans.md"), 1706933106);

  // An existing note file: refused before anything is written.
  EXPECT_EQ(call("notes|note_export_attachments", {{"noteId", id}, {"targetDir", (out_ / "dir").string()},
                                                   {"noteFilename", "Scans.md"}, {"overwrite", false}}),
            error_kind("TargetAlreadyExists"));
  // Three scans and the note file. A refusal that came after copying would have left further
  // numbered scans here.
  EXPECT_EQ(entries(out_ / "dir").size(), 4u);

  // The note file cannot be written (a folder with a file sits there):
  // the attachments written by the call are removed again.
  put(out_ / "roll" / "Scans.md" / "inside", "x");
  // With overwrite true the call gets past the existing-target refusal, so the failure comes while
  // writing, after the attachments.
  json failed = call("notes|note_export_attachments", {{"noteId", id}, {"targetDir", (out_ / "roll").string()},
                                                       {"noteFilename", "Scans.md"}, {"overwrite", true}});
  // Just the kind is compared, because an Io error can carry a detail as well.
  EXPECT_EQ(failed["error"]["kind"], "Io") << failed.dump();
  EXPECT_EQ(entries(out_ / "roll"), std::vector<std::string>{"Scans.md"});

  // HTML: links rewritten, percent-encoded; an unknown id writes nothing.
  const std::string html = "<img src=\"attachment://" + b + "\"><a href=\"attachment://" + a + "\">a</a>";
  // The markup names the second attachment first, so in an empty folder that one gets "scan.pdf"
  // and the first gets "scan (1).pdf", the reverse of the Markdown case.
  ASSERT_EQ(call("notes|note_export_html_attachments", {{"noteId", id}, {"html", html}, {"targetDir", (out_ / "h").string()},
                                                        {"noteFilename", "Scans.html"}, {"overwrite", false}}),
            error_kind("InvalidDestination"));  // no such folder
  fs::create_directories(out_ / "h");
  ASSERT_EQ(call("notes|note_export_html_attachments", {{"noteId", id}, {"html", html}, {"targetDir", (out_ / "h").string()},
                                                        {"noteFilename", "Scans.html"}, {"overwrite", false}}),
            (json{{"ok", 2}}));
  // The name on disk keeps its space and brackets; in the link they become %20, %28 and %29.
  EXPECT_EQ(slurp(out_ / "h" / "Scans.html"), "<img src=\"scan.pdf\"><a href=\"scan%20%281%29.pdf\">a</a>");
  EXPECT_EQ(slurp(out_ / "h" / "scan.pdf"), "%PDF second");
  fs::create_directories(out_ / "h2");
  // An id of 64 characters that no import returned: the call must fail before the HTML file is
  // made.
  EXPECT_EQ(call("notes|note_export_html_attachments",
                 {{"noteId", id}, {"html", "<img src=\"attachment://" + std::string(64, 'e') + "\">"},
                  {"targetDir", (out_ / "h2").string()}, {"noteFilename", "x.html"}, {"overwrite", false}}),
            error_kind("AttachmentMissing"));
  EXPECT_TRUE(entries(out_ / "h2").empty());

  // Covers the empty name, the two dot names, both kinds of slash and a control character. The
  // backslash is refused although Linux allows it in file names. The folder must still be empty at
  // the end of the test.
  for (const std::string bad : {"", ".", "..", "a/b", "a\\b", "tab\there"})
    EXPECT_EQ(call("notes|note_export_attachments", {{"noteId", id}, {"targetDir", (out_ / "h2").string()},
                                                     {"noteFilename", bad}, {"overwrite", false}}),
              error_kind("InvalidNoteFilename"))
        << bad;
  // A damaged blob: checked before any file is written.
  const fs::path blob = vault_ / "attachments" / b;
  // Flipping one bit of the last byte keeps the size the same, so just a check of the contents can
  // notice it. This step comes last because the attachment cannot be exported afterwards.
  std::string damaged = slurp(blob);
  damaged.back() ^= 1;
  put(blob, damaged);
  EXPECT_EQ(call("notes|note_export_attachments", {{"noteId", id}, {"targetDir", (out_ / "h2").string()},
                                                   {"noteFilename", "n.md"}, {"overwrite", false}}),
            error_kind("AttachmentCorrupt"));
  // The other attachment is still intact and is linked first in the note, so an export that
  // checked and wrote one attachment at a time would have left a file here.
  EXPECT_TRUE(entries(out_ / "h2").empty());
}

// Every export command refuses a target in the program's own folders: the
// application folder (where the vaults are) and the state folder (logs).
TEST_F(NoteExportHost, EveryExportRefusesTheProgramsFolders) {
  const std::string id = note("---\ntitle: T\n---\nx\n");
  // The folder has to exist; otherwise InvalidDestination could come from a missing parent, as in
  // the first test, and would say nothing about the location.
  fs::create_directories(state_dir() / "logs");
  // The calls in this loop that take an overwrite flag pass true, so an existing target cannot be
  // the reason for a refusal.
  for (const fs::path& inside : {app_dir(), vault_, state_dir() / "logs"}) {
    SCOPED_TRACE(inside.string());
    EXPECT_EQ(call("notes|note_export_as_markdown", {{"noteId", id}, {"targetPath", (inside / "n.md").string()}, {"overwrite", true}}),
              error_kind("InvalidDestination"));
    EXPECT_EQ(call("notes|note_export_html", {{"html", "x"}, {"targetPath", (inside / "n.html").string()}, {"overwrite", true}}),
              error_kind("InvalidDestination"));
    EXPECT_EQ(call("notes|note_export_attachments", {{"noteId", id}, {"targetDir", inside.string()},
                                                     {"noteFilename", "n.md"}, {"overwrite", true}}),
              error_kind("InvalidDestination"));
    EXPECT_EQ(call("notes|note_export_html_attachments", {{"noteId", id}, {"html", "x"}, {"targetDir", inside.string()},
                                                          {"noteFilename", "n.html"}, {"overwrite", true}}),
              error_kind("InvalidDestination"));
    EXPECT_EQ(call("text-file|export_text_file", {{"content", "x"}, {"targetPath", (inside / "c.ics").string()}, {"overwrite", true}}),
              error_kind("InvalidDestination"));
    // A calendar file is really there, so the import is refused for where it lies and not because
    // nothing was found.
    put(inside / "c.ics", "BEGIN:VCALENDAR\n");
    EXPECT_EQ(call("text-file|import_text_file", {{"targetPath", (inside / "c.ics").string()}}),
              error_kind("InvalidDestination"));
    fs::remove(inside / "c.ics");
    // The refused calls must also have written nothing.
    EXPECT_FALSE(fs::exists(inside / "n.md"));
    EXPECT_FALSE(fs::exists(inside / "n.html"));
  }
  // The whole-vault export reports a forbidden place under its own kind, DestinationNotAllowed,
  // not InvalidDestination.
  EXPECT_EQ(call("export|vault_export_markdown", {{"destination", (app_dir() / "tree").string()}}),
            error_kind("DestinationNotAllowed"));
  EXPECT_EQ(call("export|vault_export_markdown", {{"destination", (vault_ / "tree").string()}}),
            error_kind("DestinationNotAllowed"));
  EXPECT_FALSE(fs::exists(app_dir() / "tree"));
}

TEST_F(NoteExportHost, CalendarFilesWithinTheirBounds) {
  // Exactly 1,048,576 bytes must pass and one more must fail, on export here and on import further
  // down, so the limit itself is allowed.
  const std::string mib(1'048'576, 'a');
  // The capital extension is accepted, so the check on ".ics" ignores case.
  EXPECT_EQ(call("text-file|export_text_file", {{"content", mib}, {"targetPath", (out_ / "big.ICS").string()}, {"overwrite", false}}),
            (json{{"ok", nullptr}}));
  EXPECT_EQ(fs::file_size(out_ / "big.ICS"), 1'048'576u);
  // The target also has a wrong extension, yet the answer is TooLarge: size is judged before the
  // name.
  EXPECT_EQ(call("text-file|export_text_file", {{"content", mib + "a"}, {"targetPath", (out_ / "x.txt").string()}, {"overwrite", false}}),
            error_kind("TooLarge"));
  // The extension must be the last part of the name and have something before it: ".ics" alone, a
  // longer "icsx" and a trailing dot are all refused.
  for (const std::string name : {"a.txt", ".ics", "a.icsx", "a.ics.", "noext"})
    EXPECT_EQ(call("text-file|export_text_file", {{"content", "x"}, {"targetPath", (out_ / name).string()}, {"overwrite", false}}),
              error_kind("InvalidDestination"))
        << name;
  EXPECT_EQ(call("text-file|export_text_file", {{"content", "new"}, {"targetPath", (out_ / "big.ICS").string()}, {"overwrite", false}}),
            error_kind("TargetAlreadyExists"));
  EXPECT_EQ(call("text-file|export_text_file", {{"content", ""}, {"targetPath", (out_ / "e.ics").string()}, {"overwrite", false}}),
            (json{{"ok", nullptr}}));

  // The literal is split after \xBF because a hex escape swallows the hex digits that follow, here
  // the B and E of BEGIN. The byte order mark, the CRLF line ends and the two-byte letter must
  // come back unchanged.
  const std::string cal = "\xEF\xBB\xBF" "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nSUMMARY:Caf\xC3\xA9\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  put(out_ / "Team.ICS", cal);
  // The answer carries the bare file name, not the path that was asked for.
  EXPECT_EQ(call("text-file|import_text_file", {{"targetPath", (out_ / "Team.ICS").string()}}),
            (json{{"ok", {{"name", "Team.ICS"}, {"content", cal}}}}));
  EXPECT_EQ(call("text-file|import_text_file", {{"targetPath", (out_ / "big.ICS").string()}})["ok"]["content"].get<std::string>().size(),
            1'048'576u);
  put(out_ / "over.ics", mib + "b");
  EXPECT_EQ(call("text-file|import_text_file", {{"targetPath", (out_ / "over.ics").string()}}), error_kind("TooLarge"));
  // A lone 0xE9 is a letter in Latin-1 but an unfinished sequence in UTF-8.
  put(out_ / "latin.ics", "caf\xE9");
  EXPECT_EQ(call("text-file|import_text_file", {{"targetPath", (out_ / "latin.ics").string()}}), error_kind("NotUtf8"));
  // A missing file in an existing folder is an Io error with a detail; a missing folder, as in the
  // next call, is InvalidDestination.
  EXPECT_EQ(call("text-file|import_text_file", {{"targetPath", (out_ / "gone.ics").string()}}),
            (json{{"error", {{"kind", "Io"}, {"detail", {{"io_error_kind", "NotFound"}}}}}}));
  EXPECT_EQ(call("text-file|import_text_file", {{"targetPath", (out_ / "missing" / "x.ics").string()}}),
            error_kind("InvalidDestination"));
  const std::string log = headless_test::read_log(root_);
  EXPECT_NE(log.find("text_file_imported"), std::string::npos);
  EXPECT_NE(log.find("too_large"), std::string::npos);
}

// The manual clock lets the test move time itself through the driver's "advance" line.
class SnapshotFlushHost : public UnlockedHost {
  std::vector<std::string> env() const override { return {"ZUVO_TEST_CLOCK=manual"}; }
};

TEST_F(SnapshotFlushHost, ForcedSnapshotsAndTheWriteFailedEvent) {
  const std::string id = note("---\ntitle: Diary\n---\nday one\n");
  // Names that do not parse as snapshots, or that belong to another note, are not counted.
  auto snapshots = [&] {
    size_t n = 0;
    for (const auto& name : entries(vault_ / "snapshots"))
      if (auto parts = parse_snapshot_file_name(name); parts && parts->note_id == id) ++n;
    return n;
  };
  // Creating the note may already have left snapshots, so the test compares against this count
  // instead of a fixed number.
  const size_t before = snapshots();
  ASSERT_EQ(call("notes|note_snapshot_flush", {{"noteId", id}}), (json{{"ok", nullptr}}));
  // Puts the second flush at a later clock time than the first, so that two separate snapshots are
  // expected.
  host_->send(json{{"driver", "advance"}, {"ms", 1000}});
  ASSERT_EQ(call("notes|note_snapshot_flush", {{"noteId", id}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(snapshots(), before + 2);

  // A well-formed id with no note behind it succeeds here, unlike in the exports, while a badly
  // formed one is still refused.
  const std::string never = vault_id_to_string(*new_uuid_v7());
  EXPECT_EQ(call("notes|note_snapshot_flush", {{"noteId", never}}), (json{{"ok", nullptr}}));
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(call("notes|note_snapshot_flush", {{"noteId", upper}}), error_kind("InvalidNoteId"));

  // The snapshots folder cannot take a file (as on a full disk): the flush
  // still succeeds and the interface hears of it.
  fs::rename(vault_ / "snapshots", vault_ / "aside");
  // A plain file under the folder's name makes any write below that path fail, even for a user
  // whom permission bits would not stop.
  put(vault_ / "snapshots", "in the way");
  // Discards earlier events, so one found below must come from the failed flush. Its payload is
  // the bare note id.
  host_->take_line_events();
  ASSERT_EQ(call("notes|note_snapshot_flush", {{"noteId", id}}), (json{{"ok", nullptr}}));
  call("vault-unlock|report_user_activity");  // reads the event lines that followed the answer
  bool heard = false;
  for (const auto& e : host_->take_line_events())
    if (e["event"] == "snapshot://write-failed" && e["payload"] == id) heard = true;
  EXPECT_TRUE(heard);
  ASSERT_EQ(call("vault-unlock|lock"), (json{{"ok", nullptr}}));
  EXPECT_EQ(call("notes|note_snapshot_flush", {{"noteId", id}}), error_kind("VaultNotUnlocked"));
}

}  // namespace
}  // namespace zuvo::export_test
