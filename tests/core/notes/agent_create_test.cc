// A new note approved from an agent run: folder quoting, calendar check,
// record form by vault.meta, refusals, and the index and sync calls.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/plugins/notes/frontmatter.h"
#include "core/plugins/notes/ids.h"
#include "core/plugins/vault_indices/note_calendar_entry.h"
#include "tests/core/notes/notes_fixture.h"

namespace zuvo::notes::test {
namespace {

using vault_indices::note_calendar_entry;

// The log sink is a plain function without state of its own, so the captured events live in
// globals, and the mutex covers events logged from another thread.
std::mutex g_log_mu;
std::vector<LogEvent> g_log;
void capture(const LogEvent& e) {
  std::lock_guard l(g_log_mu);
  g_log.push_back(e);
}

class NotesAgentCreate : public ::testing::Test {
 protected:
  void SetUp() override {
    // Events left by an earlier test are cleared before the sink is installed, so each test sees
    // only its own.
    std::lock_guard l(g_log_mu);
    g_log.clear();
    set_log_sink(capture);
  }
  void TearDown() override { set_log_sink(nullptr); }

  // Returns the error kinds in the order they were logged and checks target and level on the way,
  // so every caller also verifies those.
  static std::vector<std::string> refusals_logged() {
    std::lock_guard l(g_log_mu);
    std::vector<std::string> out;
    for (const auto& e : g_log)
      if (e.field("event") == "agent_create_refused") {
        // The agent's own warning, beside its other write refusals.
        EXPECT_EQ(e.target, "zuvo_core::agent");
        EXPECT_EQ(e.level, LogLevel::Warn);
        out.emplace_back(e.field("error_kind"));
      }
    return out;
  }
  // A missing folder and an empty one stay distinct up to the request; the first test shows that
  // both give the same note.
  static Result<std::string, HostCreateRefusal> create(NotesVault& v, std::string title, std::string body,
                                                      std::optional<std::string> folder = std::nullopt) {
    v.ctx.check_event_note = note_calendar_entry;  // as the shell wires it
    return run(host_create_note(v.ctx, NewNoteRequest{std::move(title), std::move(body), std::move(folder)}));
  }
  // A file shorter than four bytes gives an empty string, so the comparison fails without reading
  // past the end.
  static std::string magic(const NotesVault& v, const std::string& id) {
    const Bytes b = v.file(id);
    return b.size() < 4 ? std::string() : std::string(reinterpret_cast<const char*>(b.data()), 4);
  }
  // Reads through the note_read call and not from the file, so the tests compare what a reader
  // gets back, whatever the record form on disk.
  static std::string text(NotesVault& v, const std::string& id) {
    auto r = v.call("note_read", {{"noteId", id}});
    return r && r->is_string() ? r->get<std::string>() : "<error>";
  }
};

TEST_F(NotesAgentCreate, ComposesFolderAndTitleIntoTheNewNote) {
  NotesVault v(false);
  struct Case {
    std::optional<std::string> folder;
    std::string want;
  };
  // A folder is quoted only where YAML would read it as something else: "a: b" as a mapping, 2024
  // as a number.
  const std::vector<Case> cases = {
      {std::nullopt, "---\ntitle: Plan\n---\n\nbody"},
      {"", "---\ntitle: Plan\n---\n\nbody"},
      {"Work/Projects", "---\ntitle: Plan\nfolder: Work/Projects\n---\n\nbody"},
      {"a: b", "---\ntitle: Plan\nfolder: \"a: b\"\n---\n\nbody"},
      {"2024", "---\ntitle: Plan\nfolder: \"2024\"\n---\n\nbody"},
  };
  for (const auto& c : cases) {
    auto r = create(v, "Plan", "body", c.folder);
    ASSERT_TRUE(r) << c.folder.value_or("<none>");
    EXPECT_TRUE(strict_parse_note_id(*r));
    EXPECT_EQ(text(v, *r), c.want);
  }
  // A title with line breaks stays on its own line.
  auto r = create(v, "x\ndeleted: 2024-05-01T10:00:00Z\r\ntrashed: 2024-05-01T10:00:00Z", "body");
  ASSERT_TRUE(r);
  // The title carries lines that would mark the note as deleted and trashed. Default flags show
  // that none of them became a frontmatter field.
  EXPECT_EQ(note_status_flags(text(v, *r)), NoteStatusFlags{});
  EXPECT_TRUE(refusals_logged().empty());
}

TEST_F(NotesAgentCreate, RefusedFolderCreatesNothing) {
  NotesVault v(false);
  // Covers white space at either end, a quote, a backslash, line breaks and a lone tab. None of
  // these is trimmed or escaped; the whole creation is refused.
  for (const std::string folder : {" Work", "Work ", "a\"b", "a\\b", "a\nb", "a\rb", "\t"}) {
    auto r = create(v, "T", "b", folder);
    ASSERT_FALSE(r) << folder;
    EXPECT_TRUE(std::holds_alternative<PlainRefusal>(r.error())) << folder;
  }
  // A refusal must leave no trace: no file, no index entry and no bump.
  EXPECT_TRUE(v.files().empty());
  EXPECT_TRUE(v.hooks->upserts.empty());
  EXPECT_EQ(v.hooks->bumps, 0);
  EXPECT_TRUE(refusals_logged().empty());  // refused before the pipeline: nothing logged
}

TEST_F(NotesAgentCreate, IncompleteEventGetsTheCalendarRefusal) {
  NotesVault v(false);
  auto r = create(v, "Standup", "---\nkind: event\ncalendar: Work\n---\nagenda");
  ASSERT_FALSE(r);
  ASSERT_TRUE(std::holds_alternative<CalendarRefusal>(r.error()));
  // The caller learns which field is at fault, here the missing start, where other refusals are
  // plain.
  EXPECT_EQ(std::get<CalendarRefusal>(r.error()).refusal, EventWriteRefusal::StartMissing);
  EXPECT_TRUE(v.files().empty());
  auto ok = create(v, "Standup", "---\nkind: event\nstart: 2025-03-01\ncalendar: Work\n---\nagenda");
  ASSERT_TRUE(ok);
  // The title joins the note's own frontmatter as its first line; no second block is put in front.
  EXPECT_EQ(text(v, *ok), "---\ntitle: Standup\nkind: event\nstart: 2025-03-01\ncalendar: Work\n---\n\nagenda");
}

TEST_F(NotesAgentCreate, RecordFormFollowsVaultMeta) {
  struct Case {
    bool nc05;
    const char* meta;  // nullptr: no vault.meta
    const char* want;
  };
  // NC05 needs a vault.meta that starts with ZUV5 or ZUV8. A file that is too short, unknown or
  // absent falls back to ZU01. The last three rows open the vault with nc05 set and still expect
  // ZU01, so the file on disk decides.
  for (const Case& c : {Case{false, "ZUV1", "ZU01"}, Case{true, "ZUV5", "NC05"}, Case{true, "ZUV8", "NC05"},
                        Case{true, "ZU", "ZU01"}, Case{true, "XXXX", "ZU01"}, Case{true, nullptr, "ZU01"}}) {
    NotesVault v(c.nc05);
    if (c.meta) {
      std::string meta = c.meta;
      // A full four-byte mark is padded to 44 bytes, while "ZU" stays two bytes long to stand for
      // a file cut short.
      if (meta.size() == 4) meta.append(40, '\0');
      std::ofstream(v.root / "vault.meta", std::ios::binary | std::ios::trunc) << meta;
    } else {
      fs::remove(v.root / "vault.meta");
    }
    auto r = create(v, "T", "b");
    ASSERT_TRUE(r) << (c.meta ? c.meta : "none");
    EXPECT_EQ(magic(v, *r), c.want) << (c.meta ? c.meta : "none");
    EXPECT_EQ(text(v, *r), "---\ntitle: T\n---\n\nb");
  }
}

// The caller sees the same plain refusal for a locked vault and a full disk; only the log tells
// them apart.
TEST_F(NotesAgentCreate, FailedCreationIsAPlainRefusalNamedInTheLog) {
  NotesVault v(true);
  v.lock();
  auto r = create(v, "T", "b");
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::holds_alternative<PlainRefusal>(r.error()));
  v.unlock();
  // Fails every write whatever the path, so the error comes from storing the note and not from the
  // vault's state.
  v.io.fail_write = [](const Path&) { return std::optional<IoFailureKind>(IoFailureKind::NoSpace); };
  EXPECT_FALSE(create(v, "T", "b"));
  v.io.fail_write = nullptr;
  // The kinds come in the order of the two attempts, and each attempt logs exactly once.
  EXPECT_EQ(refusals_logged(), (std::vector<std::string>{"VaultNotUnlocked", "Io"}));
  EXPECT_TRUE(v.files().empty());
  EXPECT_TRUE(v.hooks->upserts.empty());
  EXPECT_EQ(v.hooks->bumps, 0);
}

TEST_F(NotesAgentCreate, IndexAndSyncCalls) {
  NotesVault v(false);
  auto t = create(v, "Groceries", "eggs");
  ASSERT_TRUE(t);
  ASSERT_EQ(v.hooks->upserts.size(), 1u);
  // The recorded entry is id, title and text joined by bars. For an ordinary note the text is the
  // whole Markdown, frontmatter included.
  EXPECT_EQ(v.hooks->upserts[0], *t + "|Groceries|---\ntitle: Groceries\n---\n\neggs");
  EXPECT_EQ(v.hooks->syncs, 1);
  EXPECT_EQ(v.hooks->bumps, 1);

  const std::string drawing =
      "---\nkind: drawing\n---\n```excalidraw\n{\"elements\":[{\"type\":\"text\",\"text\":\"Sketch label\"}]}\n```\n";
  auto d = create(v, "Sketch", drawing);
  ASSERT_TRUE(d);
  ASSERT_EQ(v.hooks->upserts.size(), 2u);
  const std::string md = text(v, *d);
  // Checked first, because the expectations below hold only if the stored note is still recognised
  // as a drawing.
  ASSERT_TRUE(is_drawing_note(md)) << md;
  // Only the label inside the drawing is indexed, not the JSON around it.
  EXPECT_EQ(v.hooks->upserts[1], *d + "|Sketch|Sketch label");
  EXPECT_EQ(v.hooks->syncs, 1);  // no search refresh for a drawing
  // The bump happens for a drawing too, although the search refresh does not.
  EXPECT_EQ(v.hooks->bumps, 2);
}

TEST(NotesQuoteScalar, PlainQuotedOrRefused) {
  struct Case {
    const char* in;
    std::optional<std::string> want;
  };
  // Words and numbers that YAML would type, such as true, No, ~, 1e3 and 0x1F, are quoted so they
  // stay text. Characters that are harmless inside a word, as in "it's" or "a,b", need no quotes.
  // Nothing is escaped: a quote, a backslash, a line break or white space at either end gives no
  // result.
  const std::vector<Case> cases = {
      {"Work", "Work"},
      {"Work/Projects 2024", "Work/Projects 2024"},
      {"Café", "Café"},
      {"true", "\"true\""},
      {"No", "\"No\""},
      {"null", "\"null\""},
      {"~", "\"~\""},
      {"42", "\"42\""},
      {"3.5", "\"3.5\""},
      {"1e3", "\"1e3\""},
      {"0x1F", "\"0x1F\""},
      {"a-b", "a-b"},
      {"why?", "why?"},
      {"a,b", "a,b"},
      {"[x]", "\"[x]\""},
      {"#tag", "\"#tag\""},
      {"it's", "it's"},
      {"50%", "50%"},
      {"a\"b", std::nullopt},
      {"a\\b", std::nullopt},
      {"a\nb", std::nullopt},
      {"a\rb", std::nullopt},
      {" lead", std::nullopt},
      {"trail\t", std::nullopt},
      {"x\xc2\xa0", std::nullopt},  // no-break space is white space too
  };
  for (const auto& c : cases) EXPECT_EQ(frontmatter_scalar(c.in), c.want) << c.in;
}

TEST(NotesCalendarWriteCheck, EventNotesNeedTheirFields) {
  using R = EventWriteRefusal;
  struct Case {
    const char* fm;  // the frontmatter lines
    std::optional<R> want;
  };
  // The first fault found is the one reported: a bare "kind: event" lacks a calendar as well but
  // yields StartMissing. 2025-02-30 has the right shape but is no real date. An end with only a
  // date counts as before a start at 09:00 on that day. A start with a time needs a timezone, and
  // a date alone does not.
  const std::vector<Case> cases = {
      {"title: x", std::nullopt},
      {"kind: task", std::nullopt},
      {"kind: \"event\"\nstart: bad", std::nullopt},  // quoted: not an event
      {"kind: Event", std::nullopt},
      {"kind: event", R::StartMissing},
      {"  kind : event # a comment\ncalendar: C", R::StartMissing},
      {"kind: event\nstart: 2025-02-30\ncalendar: C", R::StartUnreadable},
      {"kind: event\nstart: 2025-03-01\ncalendar: C", std::nullopt},
      {"kind: event\nstart: 2025-03-01\nend: 2025-03-01\ncalendar: C", std::nullopt},
      {"kind: event\nstart: 2025-03-01\nend: soon\ncalendar: C", R::EndUnreadable},
      {"kind: event\nstart: 2025-03-02\nend: 2025-03-01\ncalendar: C", R::EndBeforeStart},
      {"kind: event\nstart: 2025-03-01\nend: 2025-03-01 10:00\ncalendar: C", R::EndTimeWithoutStartTime},
      {"kind: event\nstart: 2025-03-01 09:00\ncalendar: C", R::TimezoneMissing},
      {"kind: event\nstart: 2025-03-01 09:00\ntimezone: Mars/Olympus\ncalendar: C", R::TimezoneUnreadable},
      {"kind: event\nstart: 2025-03-01 09:00\nend: 2025-03-01\ntimezone: Europe/Berlin\ncalendar: C", R::EndBeforeStart},
      {"kind: event\nstart: 2025-03-01 09:00\ntimezone: Europe/Berlin\ncalendar: C", std::nullopt},
      {"kind: event\nstart: 2025-03-01 09:00\ntimezone: Europe/Berlin", R::CalendarMissing},
      {"kind: event\nstart: 2025-03-01\ncalendar: a/b", R::CalendarUnreadable},
      {"kind: event\nstart: 2025-03-01\ncalendar: ..", R::CalendarUnreadable},
      {"kind: event\nkind: task\nstart: 2025-03-01", R::CalendarMissing},  // the first kind line decides
  };
  for (const auto& c : cases) {
    // The fences are added here, since the check reads fields only from a frontmatter block.
    const std::string note = std::string("---\n") + c.fm + "\n---\nbody";
    EXPECT_EQ(note_calendar_entry(note), c.want) << c.fm;
  }
  // Without the fences the kind line is ordinary text, so the note is not an event and nothing is
  // refused.
  EXPECT_EQ(note_calendar_entry("kind: event\nno frontmatter"), std::nullopt);
}

}  // namespace
}  // namespace zuvo::notes::test
