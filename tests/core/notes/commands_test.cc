// Tests of the notes commands through their command table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/plugins/notes/frontmatter.h"
#include "core/plugins/notes/ids.h"
#include "protocol/hex.h"
#include "tests/core/notes/notes_fixture.h"

namespace zuvo::notes::test {
namespace {

// Drives the notes commands by name with JSON arguments and checks the replies, the files left in
// the notes folder and the counters kept by the hooks. The suite runs over a bool handed to
// NotesVault: false gives notes whose files begin with ZU01, true gives NC05, and the expectations
// hold for both forms. Each test builds its own vault and provokes failures through its io, ctx
// and hooks members, which stay in force until they are reset. Refusals are compared by the kind
// string of the error, with "ok" standing for success. The log test also collects events in
// globals shared by the whole process.
std::string kind_of(const NotesReply& r) { return r ? std::string("ok") : r.error().value("kind", std::string()); }

// Builds the value a guarded update is compared with: SHA-256 over the plain text's bytes, not
// over the sealed file.
std::string hash_hex(std::string_view text) {
  return sha256_hex(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// A file shorter than four bytes gives an empty string, so the comparison fails instead of reading
// past the end.
std::string file_magic(const NotesVault& v, const std::string& id) {
  const Bytes b = v.file(id);
  return b.size() < 4 ? std::string() : std::string(reinterpret_cast<const char*>(b.data()), 4);
}

// An error or a reply that is no string becomes "<error>", so a comparison fails with a readable
// value instead of dereferencing an error.
std::string read_text(NotesVault& v, const std::string& id) {
  auto r = v.call("note_read", {{"noteId", id}});
  return r && r->is_string() ? r->get<std::string>() : "<error>";
}

class NotesCommands : public ::testing::TestWithParam<bool> {};

TEST_P(NotesCommands, CreateReadUpdateListDelete) {
  NotesVault v(GetParam());
  const std::string magic = GetParam() ? "NC05" : "ZU01";

  auto c = v.call("note_create", {{"plaintext", "# First\nalpha body"}});
  ASSERT_TRUE(c) << c.error().dump();
  ASSERT_TRUE(c->is_string());
  const std::string id = c->get<std::string>();
  EXPECT_TRUE(strict_parse_note_id(id));
  EXPECT_EQ(file_magic(v, id), magic);

  // An empty text is a valid note: it gets its own id and reads back as "", not as an error.
  auto c2 = v.call("note_create", {{"plaintext", ""}});
  ASSERT_TRUE(c2);
  const std::string id2 = c2->get<std::string>();
  EXPECT_NE(id, id2);

  auto r = v.call("note_read", {{"noteId", id}});
  ASSERT_TRUE(r) << r.error().dump();
  EXPECT_EQ(*r, "# First\nalpha body");
  EXPECT_EQ(*v.call("note_read", {{"noteId", id2}}), "");

  auto l = v.call("note_list");
  ASSERT_TRUE(l);
  std::vector<std::string> ids = l->get<std::vector<std::string>>();
  // Both sides are sorted, so the check does not depend on how the two fresh ids compare.
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> want = {id, id2};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);

  // Update without a guard, then with the hash of what is on disk.
  ASSERT_TRUE(v.call("note_update", {{"noteId", id}, {"plaintext", "# First\nbeta body"}}));
  EXPECT_EQ(*v.call("note_read", {{"noteId", id}}), "# First\nbeta body");
  // An update keeps the note in the form it was created in.
  EXPECT_EQ(file_magic(v, id), magic);
  // The hash names the beta text that the update before wrote, so the guard matches. Once this
  // call has stored gamma, the same hash is stale.
  auto g = v.call("note_update", {{"noteId", id},
                                  {"plaintext", "# First\ngamma body"},
                                  {"expectedBaseHashHex", hash_hex("# First\nbeta body")}});
  ASSERT_TRUE(g) << g.error().dump();
  // A stale base is refused and changes nothing.
  auto stale = v.call("note_update", {{"noteId", id},
                                      {"plaintext", "lost"},
                                      {"expectedBaseHashHex", hash_hex("# First\nbeta body")}});
  EXPECT_EQ(kind_of(stale), "BaseMismatch");
  EXPECT_EQ(*v.call("note_read", {{"noteId", id}}), "# First\ngamma body");

  // Earlier calls may have moved the counter as well, so the delete is measured as a difference
  // from here.
  const int bumps_before = v.hooks->bumps;
  ASSERT_TRUE(v.call("note_delete", {{"noteId", id}}));
  EXPECT_EQ(v.hooks->bumps, bumps_before + 1) << "the sync loop hears of the removal";
  EXPECT_EQ(kind_of(v.call("note_read", {{"noteId", id}})), "NoteNotFound");
  EXPECT_EQ(kind_of(v.call("note_delete", {{"noteId", id}})), "NoteNotFound");
  EXPECT_EQ(v.hooks->bumps, bumps_before + 1) << "a delete that failed changed nothing";
  EXPECT_EQ(v.call("note_list")->get<std::vector<std::string>>(), std::vector<std::string>{id2});
  // One event for two delete calls: the refused second one reported nothing. The file itself is
  // gone too, as the folder holds just the file of id2.
  EXPECT_EQ(v.hooks->deleted_events.size(), 1u);
  EXPECT_EQ(v.files(), std::vector<std::string>{id2 + ".zuv"});
}

// A note whose text is marked deleted is left out of the listing for as
// long as its file stays so; a mark that is no timestamp, or a file that
// does not open, leaves the note listed.
TEST_P(NotesCommands, TheListingLeavesOutNotesMarkedDeletedWhileTheyAreMarked) {
  NotesVault v(GetParam());
  auto make = [&](const char* text) { return v.call("note_create", {{"plaintext", text}})->get<std::string>(); };
  const std::string kept = make("# Kept\n");
  const std::string marked = make("# Marked\n");
  const std::string not_a_stamp = make("---\ndeleted: true\n---\n# Not a stamp\n");
  const std::string garbage = note_id_text(new_note_id());
  // The name is a well-formed id and the file starts with a known magic, so the listing cannot
  // drop it by its name. The filler after the magic does not open, and its text can therefore not
  // be checked for a mark.
  std::ofstream(v.notes() / (garbage + ".zuv"), std::ios::binary) << "ZU01" + std::string(200, 'x');
  auto listed = [&] {
    auto ids = v.call("note_list")->get<std::vector<std::string>>();
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  auto sorted = [](std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  const auto all = sorted({kept, marked, not_a_stamp, garbage});
  EXPECT_EQ(listed(), all);
  const std::string deleted_text = "---\ndeleted: 2026-01-02T03:04:05Z\n---\n# Marked\n";
  ASSERT_TRUE(v.call("note_update", {{"noteId", marked}, {"plaintext", deleted_text}}));
  const auto without = sorted({kept, not_a_stamp, garbage});
  EXPECT_EQ(listed(), without);
  // With nothing changed in between, a repeat must give the same answer, whatever the first
  // listing may have remembered about the files.
  EXPECT_EQ(listed(), without) << "listed again";
  EXPECT_EQ(read_text(v, marked), deleted_text) << "the note itself still reads";
  // The new text has no frontmatter at all, so the mark is gone. The listing has to judge the file
  // as it is now; a verdict kept from the older file would still hide the note.
  ASSERT_TRUE(v.call("note_update", {{"noteId", marked}, {"plaintext", "# Marked\n\nback\n"}}));
  EXPECT_EQ(listed(), all);
}

TEST_P(NotesCommands, ErrorsAndArguments) {
  NotesVault v(GetParam());
  // A well-formed id without a file, which separates NoteNotFound from the InvalidNoteId cases
  // below.
  const std::string missing = note_id_text(new_note_id());
  EXPECT_EQ(kind_of(v.call("note_read", {{"noteId", missing}})), "NoteNotFound");
  EXPECT_EQ(kind_of(v.call("note_update", {{"noteId", missing}, {"plaintext", "x"}})), "NoteNotFound");
  // The ids are empty, of the wrong shape, in upper case, and a path that would climb out of the
  // notes folder. The upper-case one has the right length and hyphens, so it shows that an id is
  // refused and not folded to lower case.
  for (const char* bad : {"", "not-an-id", "018F1C2A-3B4D-7E5F-8A9B-0C1D2E3F4A5B", "../../vault.meta"}) {
    EXPECT_EQ(kind_of(v.call("note_read", {{"noteId", bad}})), "InvalidNoteId") << bad;
    EXPECT_EQ(kind_of(v.call("note_delete", {{"noteId", bad}})), "InvalidNoteId") << bad;
    EXPECT_EQ(kind_of(v.call("note_update", {{"noteId", bad}, {"plaintext", "x"}})), "InvalidNoteId") << bad;
  }
  // The detail names the missing key, so a caller can tell which argument was at fault. A value of
  // the wrong JSON type, as in the create below, gets the same kind.
  auto a = v.call("note_read", nlohmann::json::object());
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error()["kind"], "InvalidArgs");
  EXPECT_EQ(a.error()["detail"]["key"], "noteId");
  EXPECT_EQ(kind_of(v.call("note_create", {{"plaintext", 5}})), "InvalidArgs");
  EXPECT_EQ(kind_of(v.call("note_bogus")), "UnknownCommand");
  // The table's own answer has to agree with the call: a name it does not handle is the one that
  // came back as UnknownCommand.
  EXPECT_TRUE(notes_commands().handles("note_list"));
  EXPECT_FALSE(notes_commands().handles("note_bogus"));

  // A locked vault answers VaultNotUnlocked and writes nothing.
  v.lock();
  EXPECT_EQ(kind_of(v.call("note_create", {{"plaintext", "x"}})), "VaultNotUnlocked");
  // The same id gave NoteNotFound while the vault was open. Locked, the reply no longer tells
  // whether the note exists.
  EXPECT_EQ(kind_of(v.call("note_read", {{"noteId", missing}})), "VaultNotUnlocked");
  EXPECT_EQ(kind_of(v.call("note_list")), "VaultNotUnlocked");
  // No note was created before the lock, so a file found here could come only from the refused
  // create.
  EXPECT_TRUE(v.files().empty());
}

TEST_P(NotesCommands, FailedWriteLeavesTheOldNote) {
  NotesVault v(GetParam());
  const std::string id = v.call("note_create", {{"plaintext", "kept text"}})->get<std::string>();
  // From here until the reset below each write that asks this hook fails with kind Other, so both
  // the update and the create have to report Io.
  v.io.fail_write = [](const Path&) { return std::optional<IoFailureKind>(IoFailureKind::Other); };
  auto u = v.call("note_update", {{"noteId", id}, {"plaintext", "new text"}});
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error()["kind"], "Io");
  EXPECT_EQ(kind_of(v.call("note_create", {{"plaintext", "y"}})), "Io");
  v.io.fail_write = nullptr;
  EXPECT_EQ(*v.call("note_read", {{"noteId", id}}), "kept text");
  // One file means that neither the failed update nor the failed create left a temporary file or a
  // second note behind.
  EXPECT_EQ(v.files(), std::vector<std::string>{id + ".zuv"});
}

// After a scenario with known texts, no file under the vault holds any of them.
TEST_P(NotesCommands, NoPlaintextOnDisk) {
  NotesVault v(GetParam());
  const std::vector<std::string> secrets = {"Xylophone-secret-one", "quartz harbor passphrase 77",
                                            "zebra-delta-fourteen", "marmalade-consensus-key"};
  // The texts go in by different ways: a heading and a whole note through create, a frontmatter
  // title through update, and a body through the batch. Each of these write paths has then carried
  // a text that the scan looks for.
  const std::string a = v.call("note_create", {{"plaintext", "# " + secrets[0] + "\nbody"}})->get<std::string>();
  const std::string b = v.call("note_create", {{"plaintext", secrets[1]}})->get<std::string>();
  ASSERT_TRUE(v.call("note_update", {{"noteId", a}, {"plaintext", "---\ntitle: " + secrets[2] + "\n---\nx"}}));
  ASSERT_TRUE(v.call("note_write_batch_transactional",
                     {{"notes", {{{"noteId", a}, {"plaintext", secrets[3]}}, {{"noteId", b}, {"plaintext", secrets[1] + "!"}}}}}));
  // Run before the scan, so that anything the title reader might store on disk is searched as
  // well.
  ASSERT_TRUE(v.call("note_titles_batch", {{"ids", {a, b}}}));
  // Shows that the batch did store its text; without this the scan could pass because nothing had
  // been written.
  EXPECT_EQ(*v.call("note_read", {{"noteId", a}}), secrets[3]);

  // Counts the files that were read, so that the search cannot pass by having had nothing to
  // search.
  size_t scanned = 0;
  // Walks the whole base folder, not just the notes, and reads in binary so that the bytes are
  // compared as stored.
  for (const auto& e : fs::recursive_directory_iterator(v.base)) {
    if (!e.is_regular_file()) continue;
    std::ifstream f(e.path(), std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ++scanned;
    for (const auto& s : secrets) EXPECT_EQ(content.find(s), std::string::npos) << e.path() << " holds " << s;
  }
  EXPECT_GE(scanned, 3u);  // vault.meta and the two notes
}

// A malformed guard is refused; it never turns into an unguarded update.
TEST_P(NotesCommands, MalformedBaseHashIsRefused) {
  NotesVault v(GetParam());
  const std::string id = v.call("note_create", {{"plaintext", "original"}})->get<std::string>();
  const std::string good = hash_hex("original");
  std::string upper = good;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // A guard is 64 lower-case hex digits. Dropping the first digit gives 63 and adding "0" gives
  // 65, while the last two keep the length at 64 and put in one character, 'g' or a space, that is
  // no hex digit.
  for (const std::string& bad : {std::string(), std::string("abc"), good.substr(1), good + "0", upper,
                                 good.substr(0, 63) + "g", " " + good.substr(1)}) {
    auto r = v.call("note_update", {{"noteId", id}, {"plaintext", "clobbered"}, {"expectedBaseHashHex", bad}});
    EXPECT_EQ(kind_of(r), "InvalidBaseHash") << "'" << bad << "'";
  }
  // A number fails as an argument of the wrong type, so the kind differs from that of a string
  // with the wrong shape.
  EXPECT_EQ(kind_of(v.call("note_update", {{"noteId", id}, {"plaintext", "clobbered"}, {"expectedBaseHashHex", 7}})),
            "InvalidArgs");
  EXPECT_EQ(*v.call("note_read", {{"noteId", id}}), "original");
  // null means no guard.
  ASSERT_TRUE(v.call("note_update", {{"noteId", id}, {"plaintext", "next"}, {"expectedBaseHashHex", nullptr}}));
  EXPECT_EQ(*v.call("note_read", {{"noteId", id}}), "next");
}

TEST_P(NotesCommands, SetFieldNeverOpensNewFrontmatterLines) {
  NotesVault v(GetParam());
  v.ctx.read_prefs = [](const Path&) {
    Prefs p;
    SavedView view;
    view.id = "board";
    // With "deleted" declared by the view, its refusal further down comes from the field being
    // reserved and not from the view leaving it out. "title" is the case of a field that is not
    // declared.
    view.write_fields = {"status", "deleted"};
    p.saved_views.views.push_back(view);
    return std::optional<Prefs>(p);
  };
  const std::string id = v.call("note_create", {{"plaintext", "---\nstatus: open\n---\nbody"}})->get<std::string>();
  // Without an expected value the key is left out of the arguments altogether, which is not the
  // same as sending an empty string.
  auto set = [&](std::string field, std::optional<std::string> expected, std::string value) {
    nlohmann::json a = {{"noteId", id}, {"viewId", "board"}, {"field", field}, {"newValue", value}};
    if (expected) a["expectedValue"] = *expected;
    return v.call("note_set_field", a);
  };
  std::string expected = "open";
  // The values carry a line feed, a CR LF pair, a closing fence followed by another key, and
  // U+2028 as UTF-8 bytes. Taken literally, each would put a status key on a line of its own.
  for (const std::string evil : {"done\ndeleted: 2024-05-01T10:00:00Z", "x\r\ntrashed: 2024-05-01T10:00:00Z",
                                 "y\n---\narchived: 2024-05-01T10:00:00Z", "z\xe2\x80\xa8template: true"}) {
    auto r = set("status", expected, evil);
    ASSERT_TRUE(r) << r.error().dump();
    const std::string text = v.call("note_read", {{"noteId", id}})->get<std::string>();
    // The reply to a field edit is the whole new text of the note, equal to what a read returns
    // afterwards.
    EXPECT_EQ(text, r->get<std::string>());
    const auto fm = split_frontmatter(text);
    ASSERT_TRUE(fm.frontmatter) << text;
    // The frontmatter slice keeps the newline of its last line, so a single line counts as 1. A
    // second newline would mean that the value had opened a line.
    EXPECT_EQ(std::count(fm.frontmatter->begin(), fm.frontmatter->end(), '\n'), 1) << text;
    EXPECT_EQ(note_status_flags(text), NoteStatusFlags{}) << text;
    EXPECT_EQ(note_body(text), "body");
    // The stored value is not the one that was sent, because its line breaks were changed. It is
    // read back to serve as expectedValue in the next round, which would otherwise end in
    // FieldChanged.
    auto now = read_frontmatter_scalar(text, "status");
    ASSERT_TRUE(now) << text;
    expected = *now;
  }
  EXPECT_EQ(kind_of(set("deleted", std::nullopt, "2024-05-01T10:00:00Z")), "FieldReserved");
  EXPECT_EQ(kind_of(set("title", std::nullopt, "x")), "FieldNotDeclared");
  EXPECT_EQ(kind_of(set("status", "stale", "x")), "FieldChanged");
  // Without a reader for the preferences the view cannot be looked up, so the edit is refused even
  // though the expected value is right.
  v.ctx.read_prefs = nullptr;
  EXPECT_EQ(kind_of(set("status", expected, "x")), "PrefsUnreadable");
  EXPECT_EQ(note_status_flags(v.call("note_read", {{"noteId", id}})->get<std::string>()), NoteStatusFlags{});
}

TEST_P(NotesCommands, TitlesBatch) {
  NotesVault v(GetParam());
  // The heading line ends in CR LF. The batch cuts lines at the line feed and keeps the "\r", and
  // it returns the frontmatter without its fences.
  const std::string a = v.call("note_create", {{"plaintext", "---\ntitle: T\n---\n# Head\r\nbody"}})->get<std::string>();
  const std::string b = v.call("note_create", {{"plaintext", "plain\n# Second"}})->get<std::string>();
  // Answers stand in the order of the request, each as Ok or Err, so one bad id does not fail the
  // others. A malformed id gets NoteNotFound here, where note_read answers InvalidNoteId.
  auto r = v.call("note_titles_batch", {{"ids", {a, "bogus", b, note_id_text(new_note_id())}}});
  ASSERT_TRUE(r) << r.error().dump();
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ((*r)[0]["Ok"]["note_uuid"], a);
  EXPECT_EQ((*r)[0]["Ok"]["frontmatter_bytes"], "title: T\n");
  EXPECT_EQ((*r)[0]["Ok"]["first_h1_line"], "# Head\r");
  EXPECT_EQ((*r)[1]["Err"]["kind"], "NoteNotFound");
  // A note without frontmatter gives null rather than an empty string. Its heading is found
  // although it is not on the first line.
  EXPECT_TRUE((*r)[2]["Ok"]["frontmatter_bytes"].is_null());
  EXPECT_EQ((*r)[2]["Ok"]["first_h1_line"], "# Second");
  EXPECT_EQ((*r)[3]["Err"]["kind"], "NoteNotFound");

  // The cap counts entries, not distinct notes: the same id 100 times gives 100 answers, and 101
  // times refuses the whole call.
  EXPECT_EQ(v.call("note_titles_batch", {{"ids", std::vector<std::string>(100, a)}})->size(), 100u);
  auto big = v.call("note_titles_batch", {{"ids", std::vector<std::string>(101, a)}});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error()["kind"], "BatchTooLarge");
  EXPECT_EQ(big.error()["detail"]["cap"], 100);
  // An element that is not a string spoils the argument as a whole, unlike a string that is no id.
  EXPECT_EQ(kind_of(v.call("note_titles_batch", {{"ids", {1}}})), "InvalidArgs");

  // More items than are opened at once: every answer keeps its request's place.
  std::vector<std::string> ids, want;
  for (int i = 0; i < 30; ++i) {
    // Over 30 items this gives four malformed ids (3, 10, 17, 24), four unreadable files (5, 12,
    // 19, 26) and 22 good notes, so failures are mixed in among the successes.
    if (i % 7 == 3) {
      ids.push_back("bogus");
      want.push_back("NoteNotFound");
    } else if (i % 7 == 5) {
      ids.push_back(note_id_text(new_note_id()));
      // The file exists under a valid id but holds no record, hence CannotDecrypt rather than
      // NoteNotFound.
      std::ofstream(v.notes() / (ids.back() + ".zuv"), std::ios::binary) << "not a record";
      want.push_back("CannotDecrypt");
    } else {
      ids.push_back(v.call("note_create", {{"plaintext", "# N" + std::to_string(i)}})->get<std::string>());
      want.push_back("# N" + std::to_string(i));
    }
  }
  auto many = v.call("note_titles_batch", {{"ids", ids}});
  ASSERT_TRUE(many) << many.error().dump();
  ASSERT_EQ(many->size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    // Headings begin with '#' and the error kinds do not, so the first character tells which sort
    // of answer is due.
    if (want[i][0] == '#') {
      EXPECT_EQ((*many)[i]["Ok"]["note_uuid"], ids[i]) << i;
      EXPECT_EQ((*many)[i]["Ok"]["first_h1_line"], want[i]) << i;
    } else {
      EXPECT_EQ((*many)[i]["Err"]["kind"], want[i]) << i;
    }
  }
}

// A batch with one bad element changes none of the notes.
TEST_P(NotesCommands, BatchIsAllOrNothing) {
  NotesVault v(GetParam());
  const std::string a = v.call("note_create", {{"plaintext", "a0"}})->get<std::string>();
  const std::string b = v.call("note_create", {{"plaintext", "b0"}})->get<std::string>();
  auto batch = [&](std::vector<std::pair<std::string, std::string>> items) {
    nlohmann::json notes = nlohmann::json::array();
    for (auto& [id, text] : items) notes.push_back({{"noteId", id}, {"plaintext", text}});
    return v.call("note_write_batch_transactional", {{"notes", notes}});
  };
  // The bad element comes second, after a valid one for note a. The reads further down show that a
  // still holds "a0".
  EXPECT_EQ(kind_of(batch({{a, "a1"}, {note_id_text(new_note_id()), "x"}})), "NoteNotFound");
  EXPECT_EQ(kind_of(batch({{a, "a1"}, {"../x", "x"}})), "InvalidNoteId");
  // Just the write of b's temporary file fails, so whatever was already prepared for a must not
  // reach its note. The name matched here, the id followed by .zuv.tmp, has to follow the name the
  // writer uses, or the hook never fires.
  v.io.fail_write = [&](const Path& p) {
    return p.filename().string() == b + ".zuv.tmp" ? std::optional<IoFailureKind>(IoFailureKind::NoSpace) : std::nullopt;
  };
  auto io = batch({{a, "a1"}, {b, "b1"}});
  ASSERT_FALSE(io);
  EXPECT_EQ(io.error()["kind"], "Io");
  EXPECT_EQ(io.error()["detail"]["io_error_kind"], "NoSpace");
  v.io.fail_write = nullptr;
  EXPECT_EQ(read_text(v, a), "a0");
  EXPECT_EQ(read_text(v, b), "b0");
  EXPECT_EQ(v.files().size(), 2u);

  ASSERT_TRUE(batch({{a, "a1"}, {b, "b1"}}));
  EXPECT_EQ(read_text(v, a), "a1");
  EXPECT_EQ(read_text(v, b), "b1");
  EXPECT_EQ(v.files().size(), 2u);  // no staged file or marker left
  // An empty batch is a success with nothing to do, not an error.
  EXPECT_TRUE(batch({}));
  // An element may also be an [id, text] pair. The explicit array() calls are needed because
  // nlohmann would turn the braces {{a, "a2"}} into an object with a as its key.
  auto pairs = v.call("note_write_batch_transactional",
                      {{"notes", nlohmann::json::array({nlohmann::json::array({a, "a2"})})}});
  EXPECT_TRUE(pairs) << pairs.error().dump();
  EXPECT_EQ(read_text(v, a), "a2");
  // An element that cannot be read says why, and no note of the batch is written.
  auto unread = v.call("note_write_batch_transactional",
                       {{"notes", nlohmann::json::array({{{"noteId", a}, {"plaintext", "a3"}}, {{"plaintext", 7}}})}});
  ASSERT_FALSE(unread);
  // Comparing the dump fixes the message and the order of the keys, not just the kind. The second
  // element has no noteId either, yet the type of its plaintext is what gets reported.
  EXPECT_EQ(unread.error().dump(),
            R"({"kind":"InvalidArgs","detail":{"key":"notes","message":"invalid type for `plaintext`: expected a string"}})");
  EXPECT_EQ(read_text(v, a), "a2");
}

TEST_P(NotesCommands, ListSkipsStrayFiles) {
  NotesVault v(GetParam());
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(v.call("note_create", {{"plaintext", "n"}})->get<std::string>());
  std::string upper = ids[0];
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // A listed name is a lower-case id followed by exactly ".zuv". The strays miss that by a longer
  // ending, by having no id at all, or by an id in upper case.
  for (const std::string& stray : {ids[0] + ".zuv.tmp", ids[1] + ".zuv.tmp.0123456789abcdef", std::string(".rename-journal"),
                                   std::string("README.md"), upper + ".zuv", std::string("x.zuv")})
    std::ofstream(v.notes() / stray) << "x";
  auto l = v.call("note_list");
  ASSERT_TRUE(l);
  // Just the expected ids are sorted here, not the reply, so the order of the listing is part of
  // the check.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(l->get<std::vector<std::string>>(), ids);  // sorted, strays left out
}

// The sink is a plain function without state of its own, so the events it keeps live in globals.
// The mutex covers events that arrive from another thread.
std::mutex g_log_mu;
std::vector<LogEvent> g_log;
void keep_log(const LogEvent& e) {
  std::lock_guard l(g_log_mu);
  g_log.push_back(e);
}
// Takes the place of the panic hook while the job is made to throw, and does nothing with the
// report.
void ignore_panic(std::string_view) {}

// The update job that cannot be joined answers JoinFailure, leaves the note
// as it was, and its log names the job of the note's form.
TEST_P(NotesCommands, AnUpdateJobThatCannotBeJoinedLogsItsPhase) {
  // The job is made to fail by its snapshot hook, which only a sealed text's
  // save calls: a change history keeps no snapshot file.
  if (GetParam()) GTEST_SKIP() << "a change-history save calls no hook inside its job";
  NotesVault v(GetParam());
  auto c = v.call("note_create", {{"plaintext", "# Kept\nbody"}});
  ASSERT_TRUE(c);
  const std::string id = c->get<std::string>();
  // The save calls the snapshot hook inside its job, so a throw there ends the job without a
  // result.
  v.hooks->throw_in_snapshot = true;
  {
    std::lock_guard l(g_log_mu);
    g_log.clear();
  }
  set_log_sink(keep_log);
  set_panic_hook(ignore_panic);
  auto u = v.call("note_update", {{"noteId", id}, {"plaintext", "# Lost\nbody"}});
  // Both are taken out before the checks; left in place, they would go on serving the tests that
  // run later in this process.
  set_log_sink(nullptr);
  set_panic_hook(nullptr);
  EXPECT_EQ(kind_of(u), "JoinFailure");
  v.hooks->throw_in_snapshot = false;
  EXPECT_EQ(read_text(v, id), "# Kept\nbody");
  std::vector<std::string> phases;
  {
    std::lock_guard l(g_log_mu);
    for (const auto& e : g_log)
      if (e.field("stage") == "spawn_blocking_join") phases.emplace_back(e.field("phase"));
  }
  EXPECT_EQ(phases, std::vector<std::string>{GetParam() ? "note_update NC05" : "note_update"});
}

// Bool() yields false and then true, and the name function shows them as Zu01 and Nc05 in the test
// names.
INSTANTIATE_TEST_SUITE_P(Forms, NotesCommands, ::testing::Bool(),
                         [](const auto& info) { return info.param ? std::string("Nc05") : std::string("Zu01"); });

}  // namespace
}  // namespace zuvo::notes::test
