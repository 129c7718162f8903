// Apply and undo over an in-memory host: what is refused and where, the
// one batch with its restore points, the record left for undo, a batch that
// stops partway, settings, and undo retrying only what failed.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "../support/test_support.h"
#include "core/plugins/agent/apply/apply.h"
#include "core/plugins/prefs/folder_keys.h"

namespace zuvo::agent {
namespace {

using prefs::note_folder_from_frontmatter;
using test_support::run;

// Stands in for the host that apply and undo call, with notes and settings held in maps. Tests
// steer it through fields such as `prefs_usable`, `batch_stops_after` and `pruned`, and read the
// calls back from `batches`, `setting_writes` and the counters.
struct FakeVault {
  std::map<std::string, std::string> notes;
  std::map<std::string, std::pair<std::string, std::string>> snapshots;  // id -> (note, text)
  std::vector<std::string> excluded;
  Prefs prefs;
  bool prefs_usable = true;
  // Number of notes a batch writes before it fails on the next one; empty means the batch goes
  // through.
  std::optional<size_t> batch_stops_after;
  std::set<std::string> pruned;  // snapshot ids gone
  std::vector<std::vector<AgentWriteItem>> batches;
  // Each entry is intent id, value, folder, and whether the write was a restore.
  std::vector<std::tuple<std::string, std::optional<std::string>, std::optional<std::string>, bool>> setting_writes;
  std::map<std::string, std::optional<std::string>> settings;  // intent id -> value
  std::set<std::string> removed_folders;
  int events = 0, next_snapshot = 0, next_note = 0;

  // The callbacks that touch state capture `this`, so the vault must stay at its address for as
  // long as the returned host is used.
  ApplyVault host() {
    ApplyVault h;
    h.check_vault = [this]() -> VaultTask<void> { co_return Result<void, AgentError>{}; };
    h.read_excluded_folders = [this]() -> VaultTask<std::vector<std::string>> { co_return excluded; };
    h.read_vault_prefs = [this]() -> asio::awaitable<std::optional<Prefs>> {
      co_return prefs_usable ? std::optional<Prefs>(prefs) : std::nullopt;
    };
    h.indexed_folders = [this] {
      std::vector<std::optional<std::string>> out;
      // Folders come from the front matter of the notes, so a folder is in the index as long as
      // some note names it. A note without one adds an empty entry.
      for (auto& [id, text] : notes) {
        const std::string key = note_folder_from_frontmatter(text);
        out.push_back(key.empty() ? std::nullopt : std::optional<std::string>(key));
      }
      return out;
    };
    h.read_note = [this](std::string id) -> VaultTask<std::string> {
      // Looked up with `find`, as `notes[id]` would create an empty note for an unknown id.
      auto it = notes.find(id);
      if (it == notes.end()) co_return std::unexpected(AgentError::ReadFailed);
      co_return it->second;
    };
    h.capture_restore_points = [this](std::string,
                                      std::vector<std::string> ids) -> VaultTask<std::vector<RestorePoint>> {
      std::vector<RestorePoint> out;
      for (auto& id : ids) {
        std::string sid = "snap-" + std::to_string(next_snapshot++);
        // Stores the text the note holds at the time of the call, so a capture has to come before
        // the write it is meant to reverse.
        snapshots[sid] = {id, notes[id]};
        out.emplace_back(id, sid);
      }
      co_return out;
    };
    h.write_note_batch = [this](std::vector<AgentWriteItem> items)
        -> asio::awaitable<Result<std::vector<std::string>, BatchFailure>> {
      // Recorded before any note is written, so a batch that stops partway is listed as well.
      batches.push_back(items);
      std::vector<std::string> written;
      for (auto& i : items) {
        // The limit is tested before each write. With a limit of 1 the first note is stored, the
        // second fails, and the failure carries the one id already written.
        if (batch_stops_after && written.size() == *batch_stops_after)
          co_return std::unexpected(BatchFailure{AgentError::WriteFailed, written});
        notes[i.note_id] = i.markdown;
        written.push_back(i.note_id);
      }
      co_return written;
    };
    h.create_note = [this](std::string title, std::string body,
                           std::optional<std::string> folder) -> VaultTask<std::string> {
      // This call has no failing path, so a `CreateFailed` refusal in the tests arises before the
      // host is asked to create anything.
      std::string id = "new-" + std::to_string(next_note++);
      notes[id] = "---\ntitle: " + title + (folder ? "\nfolder: " + *folder : "") + "\n---\n\n" + body;
      co_return id;
    };
    // Three settings are known and any other id gives nothing. Classifying and finding share this
    // lambda, so `no.such-intent` is unknown to both.
    auto intent = [](std::string_view id) -> std::optional<ApplySettingIntent> {
      using K = prefs::HostSetting::Kind;
      if (id == "editor.daily-notes-folder")
        return ApplySettingIntent{std::string(id), {SettingValueKind::FolderValue, {}, {}}, {K::DailyFolder, "", ""}, false};
      if (id == "editor.time-format")
        return ApplySettingIntent{std::string(id), {SettingValueKind::ChoiceValue, {"system", "24h", "12h"}, {}},
                                  {K::TimeFormat, "", ""}, true};
      if (id == "files.new-note-location")
        return ApplySettingIntent{std::string(id),
                                  {SettingValueKind::LocationValue, {"root", "current", "specific"}, "specific"},
                                  {K::NewNoteLocation, "", ""}, true};
      return std::nullopt;
    };
    h.classify_setting = intent;
    h.find_setting = intent;
    h.prepare_setting_folder = [this](std::string folder) -> VaultTask<bool> {
      co_return !removed_folders.contains(folder);
    };
    h.apply_setting = [this](const ApplySettingIntent& i, std::optional<std::string> value,
                             std::optional<std::string> folder, bool restoring) -> VaultTask<PreviousSetting> {
      setting_writes.emplace_back(i.id, value, folder, restoring);
      // The old value must be read before the next line overwrites it. `settings[i.id]` adds an
      // empty entry for a setting not seen before, so its earlier value comes back as null.
      PreviousSetting prev{settings[i.id], std::nullopt};
      settings[i.id] = value;
      co_return prev;
    };
    h.restore_note = [this](std::string note, std::string sid) -> asio::awaitable<Result<void, std::string>> {
      // A pruned or unknown snapshot gives an error and leaves the note's text as it is.
      if (pruned.contains(sid) || !snapshots.contains(sid)) co_return std::unexpected(std::string("SnapshotNotFound"));
      notes[note] = snapshots[sid].second;
      co_return Result<void, std::string>{};
    };
    h.notes_changed = [this] { ++events; };
    return h;
  }
};

// Holds everything one apply or undo needs. `host` is initialised from `vault`, so `vault` has to
// be declared above it. Copying or moving a fixture would leave the callbacks pointing at the old
// vault.
struct Fixture {
  FakeVault vault;
  AgentRuns runs;
  AgentSessions sessions;
  ApplyVault host = vault.host();
  std::string run_id = "0190a000-0000-7000-8000-000000000001";

  // A run whose step proposed what `proposed` holds.
  void open(AgentSession proposed, NoteIdSet scope) {
    // The run goes into the table first, so that the live ids passed on the next line include it.
    // The proposals then enter through a check-out and check-in, as a step would hand them over. A
    // failed `ASSERT_TRUE` in this helper returns from the helper, not from the calling test.
    runs.runs_insert(run_id, std::move(scope));
    sessions.sessions_open(run_id, AgentSession{}, runs.runs_live_ids());
    auto step = sessions.session_check_out(run_id);
    ASSERT_TRUE(step);
    step->edits = std::move(proposed.edits);
    step->new_notes = std::move(proposed.new_notes);
    step->setting_proposals = std::move(proposed.setting_proposals);
    sessions.session_check_in(run_id, std::move(*step));
  }
  Result<ApplyOutcome, AgentError> apply(ApplyArgs args) {
    // Overwrites whatever id the caller gave, so tests leave `run_id` blank.
    args.run_id = run_id;
    return run(agent_apply(runs, sessions, host, std::move(args)));
  }
  Result<UndoOutcome, AgentError> undo() { return run(agent_undo_run(runs, host, run_id)); }
};

ProposedEdit replace(std::string note, std::string anchor, std::string repl) {
  return {std::move(note), EditKind::Replace, std::move(anchor), std::move(repl)};
}

TEST(AgentApply, ApprovedEditsOnlyInOneBatchWithRestorePoints) {
  Fixture f;
  f.vault.notes = {{"a", "Alpha one"}, {"b", "Beta"}, {"c", "---\nfolder: Private\n---\nGamma"}, {"d", "Delta"}};
  f.vault.excluded = {"private"};
  AgentSession s;
  s.edits = {replace("a", "one", "two"), replace("a", "Alpha", "Omega"), replace("b", "Beta", "B2"),
             replace("c", "Gamma", "G2"), replace("d", "Delta", "D2"), replace("a", "zzz", "y"),
             {"b", EditKind::Move, "", "Nowhere"}};
  // The scope leaves out `d`, although the run proposed an edit to it.
  f.open(std::move(s), {"a", "b", "c"});
  ApplyArgs args;
  args.approval = ApprovalKind::Bulk;
  // Positions 0 and 2 both change `a`, and position 1 was not proposed. The reverse case is the
  // proposed edit of "Beta" to "B2": it is not approved, so it must not be made.
  args.approved = {replace("a", "one", "two"), replace("x", "made", "up"), replace("a", "Alpha", "Omega"),
                   replace("c", "Gamma", "G2"), replace("d", "Delta", "D2"), replace("a", "zzz", "y"),
                   {"b", EditKind::Move, "", "Nowhere"}};
  auto r = f.apply(args);
  ASSERT_TRUE(r) << agent_error_code(r.error());
  EXPECT_EQ(r->applied, 2u);
  // Edits to one note build on each other: "Alpha one" becomes "Alpha two" and then "Omega two".
  // The anchor `zzz` at position 5 is not found, which refuses that edit without dropping the two
  // before it.
  EXPECT_EQ(f.vault.notes["a"], "Omega two");
  EXPECT_EQ(f.vault.notes["b"], "Beta");
  EXPECT_EQ(f.vault.notes["c"], "---\nfolder: Private\n---\nGamma");
  EXPECT_EQ(f.vault.notes["d"], "Delta");
  // Positions count among the approved edits, an unproposed one before them
  // included; "notProposed" comes last.
  const std::vector<EditRefusalEntry> want = {{"d", 4, EditRefusal::OutOfScope},
                                              {"c", 3, EditRefusal::ExcludedNow},
                                              {"a", 5, EditRefusal::AnchorNotFound},
                                              {"b", 6, EditRefusal::UnknownFolder},
                                              {"x", 1, EditRefusal::NotProposed}};
  EXPECT_EQ(r->refused, want);
  ASSERT_EQ(f.vault.batches.size(), 1u);
  // The two edits to `a` make one batch item, whose base is the text from before either of them,
  // and so there is one restore point.
  ASSERT_EQ(f.vault.batches[0].size(), 1u);
  EXPECT_EQ(f.vault.batches[0][0].base, "Alpha one");
  EXPECT_EQ(r->notes_written, std::vector<std::string>{"a"});
  ASSERT_EQ(r->restore_points.size(), 1u);
  EXPECT_EQ(f.vault.events, 1);
  auto held = f.runs.last_applied_get();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->restore_points, r->restore_points);

  auto u = f.undo();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->reverted, 1u);
  EXPECT_TRUE(u->failed.empty());
  EXPECT_EQ(f.vault.notes["a"], "Alpha one");
  // A complete undo empties the slot, which is why a second undo finds no such run.
  EXPECT_FALSE(f.runs.last_applied_get());
  EXPECT_EQ(f.undo().error().kind, AgentError::NoSuchRun);
}

TEST(AgentApply, WholeRunRefusals) {
  Fixture f;
  f.vault.notes = {{"a", "x"}, {"b", "y"}};
  AgentSession s;
  s.edits = {replace("a", "x", "1"), replace("b", "y", "2")};
  s.new_notes = {{"T", "body", std::nullopt}};
  s.setting_proposals = {{"editor.time-format", "24h", std::nullopt}};
  f.open(std::move(s), {"a", "b"});
  // An individual approval holds one item, whatever its kind and whether the
  // run proposed it.
  const ProposedSetting setting{"editor.time-format", "24h", std::nullopt};
  struct Case {
    std::vector<ProposedEdit> edits;
    std::vector<uint64_t> notes;
    std::vector<ProposedSetting> settings;
  };
  const Case two_items[] = {
      {{replace("a", "x", "1")}, {0}, {}},
      {{replace("a", "x", "1")}, {}, {setting}},
      {{}, {0}, {setting}},
      {{}, {}, {setting, setting}},
      {{replace("a", "x", "1"), replace("z", "never", "proposed")}, {}, {}},
      {{}, {0, 7}, {}},
  };
  for (const auto& c : two_items) {
    // `approval` is left at its default, which counts as individual.
    ApplyArgs args;
    args.approved = c.edits;
    args.approved_new_notes = c.notes;
    args.approved_settings = c.settings;
    auto r = f.apply(args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, AgentError::IndividualApprovalNotSingle);
  }
  // The refusal covers the whole call: neither of the two items is carried out.
  EXPECT_EQ(f.vault.notes["a"], "x");
  EXPECT_TRUE(f.vault.setting_writes.empty());
  EXPECT_EQ(f.vault.next_note, 0);

  // Prefs that cannot be read fail the whole apply with an error, instead of refusing just the one
  // note.
  f.vault.prefs_usable = false;
  ApplyArgs one_note;
  one_note.approved_new_notes = {0};
  EXPECT_EQ(f.apply(one_note).error().kind, AgentError::WriteFailed);
  f.vault.prefs_usable = true;

  // Nothing approved: the run must still be live; nothing is recorded.
  auto empty = f.apply({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->applied, 0u);
  EXPECT_FALSE(f.runs.last_applied_get());
  // A cancelled run is still in the table and answers `Cancelled`; once it is removed, the same
  // call gives `NoSuchRun`.
  f.runs.runs_cancel(f.run_id);
  EXPECT_EQ(f.apply({}).error().kind, AgentError::Cancelled);
  f.runs.runs_remove(f.run_id);
  EXPECT_EQ(f.apply({}).error().kind, AgentError::NoSuchRun);
}

// The batch stopped after the first note: that note can still be undone.
TEST(AgentApply, PartialBatchLeavesAnUndoRecord) {
  Fixture f;
  f.vault.notes = {{"a", "one"}, {"b", "two"}};
  AgentSession s;
  s.edits = {replace("a", "one", "1"), replace("b", "two", "2")};
  f.open(std::move(s), {"a", "b"});
  f.vault.batch_stops_after = 1;
  ApplyArgs args;
  args.approval = ApprovalKind::Bulk;
  args.approved = {replace("a", "one", "1"), replace("b", "two", "2")};
  auto r = f.apply(args);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AgentError::WriteFailed);
  // The failed apply sends no change event, even though `a` was written.
  EXPECT_EQ(f.vault.events, 0);
  auto held = f.runs.last_applied_get();
  ASSERT_TRUE(held);
  // `b` was not written, so the record lists `a` alone and undo has nothing to put back for `b`.
  ASSERT_EQ(held->restore_points.size(), 1u);
  EXPECT_EQ(held->restore_points[0].first, "a");
  auto u = f.undo();
  ASSERT_TRUE(u);
  EXPECT_EQ(f.vault.notes["a"], "one");
  EXPECT_EQ(f.vault.notes["b"], "two");
}

TEST(AgentApply, NewNotesAndSettings) {
  Fixture f;
  // This note puts Work in the folder index, so the default folder named by the prefs below exists
  // when the first new note is created there.
  f.vault.notes = {{"a", "---\nfolder: Work\n---\nx"}};
  f.vault.prefs.new_note_location = "specific";
  f.vault.prefs.new_note_location_folder = "Work";
  f.vault.excluded = {"secret"};
  AgentSession s;
  s.new_notes = {{"Plain", "b0", std::nullopt}, {"Two\nlines", "b1", std::nullopt}, {"T", "b2", "Unknown"},
                 {"T", "b3", "Secret"}};
  s.setting_proposals = {{"editor.time-format", "24h", std::nullopt},
                         {"editor.daily-notes-folder", std::nullopt, std::nullopt}};
  f.open(std::move(s), {});
  // No note lies in Secret, so this entry is what lists the folder. It is then refused as
  // excluded, where `Unknown`, listed nowhere, ends as `CreateFailed`. Exclusion ignores case,
  // since the excluded entry is `secret`.
  f.vault.prefs.deliberate_folders = {"Secret"};
  ApplyArgs args;
  args.approval = ApprovalKind::Bulk;
  // Positions are repeated and out of order. Position 0 creates one note, not two, and the
  // refusals come out as 1, 2, 3 and 9. The title at position 1 has a line break and is refused.
  args.approved_new_notes = {3, 0, 9, 0, 1, 2, 9};
  // The first setting matches a proposal but may not be written under bulk approval. The second
  // names the same setting with a value the run did not propose.
  args.approved_settings = {{"editor.time-format", "24h", std::nullopt}, {"editor.time-format", "12h", std::nullopt}};
  auto r = f.apply(args);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->notes_created, std::vector<std::string>{"new-0"});
  EXPECT_NE(f.vault.notes["new-0"].find("folder: Work"), std::string::npos);  // the default folder
  // A position past the run's list is refused as not proposed, once, last.
  const std::vector<NewNoteRefusal> want = {{1, EditRefusal::CreateFailed},
                                            {2, EditRefusal::CreateFailed},
                                            {3, EditRefusal::ExcludedFolder},
                                            {9, EditRefusal::NotProposed}};
  EXPECT_EQ(r->refused_new_notes, want);
  const std::vector<SettingRefusalEntry> swant = {{"editor.time-format", 0, SettingRefusal::NeedsOwnAct},
                                                  {"editor.time-format", 1, SettingRefusal::NotProposed}};
  EXPECT_EQ(r->refused_settings, swant);
  EXPECT_EQ(f.runs.last_applied_get()->notes_created, 1u);

  // One setting approved on its own is written; a clear of the daily folder is not.
  ApplyArgs single;
  // A proposal refused under bulk approval stays in the session, so the same setting can be
  // approved again by itself.
  single.approved_settings = {{"editor.time-format", "24h", std::nullopt}};
  auto w = f.apply(single);
  ASSERT_TRUE(w);
  ASSERT_EQ(w->settings_changed.size(), 1u);
  EXPECT_FALSE(w->settings_changed[0].previous);
  ApplyArgs clear;
  // The run did propose this clear, so the refusal is about clearing this setting and not about a
  // missing proposal.
  clear.approved_settings = {{"editor.daily-notes-folder", std::nullopt, std::nullopt}};
  EXPECT_EQ(f.apply(clear)->refused_settings[0].reason, SettingRefusal::NotClearable);
  // The same run's records merged: the created count and the setting.
  auto held = f.runs.last_applied_get();
  EXPECT_EQ(held->notes_created, 1u);
  ASSERT_EQ(held->settings.size(), 1u);

  auto u = f.undo();
  ASSERT_TRUE(u);
  // Undo counts the created note but leaves it in place, which the last check of this test
  // confirms.
  EXPECT_EQ(u->notes_created_not_reverted, 1u);
  EXPECT_EQ(u->settings_reverted, 1u);
  EXPECT_EQ(f.vault.settings["editor.time-format"], std::nullopt);
  EXPECT_TRUE(std::get<3>(f.vault.setting_writes.back()));  // written back unchecked
  EXPECT_TRUE(f.vault.notes.contains("new-0"));
}

// The checks on the placed text: a folder changed by other than a move, a
// move into an excluded folder, a trash marker set under bulk approval.
TEST(AgentApply, PlacedTextChecks) {
  Fixture f;
  f.vault.notes = {{"a", "---\nfolder: Work\n---\nbody"}, {"b", "---\ntitle: b\n---\nbody"},
                   {"c", "---\nfolder: Secret\n---\nx"}};
  f.vault.excluded = {"Secret/"};
  // This replace rewrites the folder line in the front matter, so the placed text would put the
  // note in another folder. It is refused as `NoteMoved`, since changing the folder takes a move
  // edit.
  const ProposedEdit refolder = replace("a", "folder: Work", "folder: Home");
  // `secret` has to match the excluded entry `Secret/` in spite of the different case and the
  // trailing slash.
  const ProposedEdit into_secret{"a", EditKind::Move, "", "secret"};
  // The replacement keeps the title line and adds a `trashed` line below it, so an ordinary text
  // edit would put the note in the trash.
  const ProposedEdit trash = replace("b", "title: b", "title: b\ntrashed: 2024-05-01T10:00:00Z");
  AgentSession s;
  s.edits = {refolder, into_secret, trash};
  f.open(std::move(s), {"a", "b", "c"});
  ApplyArgs bulk;
  bulk.approval = ApprovalKind::Bulk;
  bulk.approved = {refolder, into_secret, trash};
  auto r = f.apply(bulk);
  ASSERT_TRUE(r);
  const std::vector<EditRefusalEntry> want = {{"a", 0, EditRefusal::NoteMoved},
                                              {"a", 1, EditRefusal::MoveIntoExcludedFolder},
                                              {"b", 2, EditRefusal::RemovalNeedsOwnAct}};
  EXPECT_EQ(r->refused, want);
  // With every edit refused there is no batch call at all, and nothing is left for undo.
  EXPECT_TRUE(f.vault.batches.empty());
  EXPECT_FALSE(f.runs.last_applied_get());
  // Approved on its own, the trash marker is the user's own act.
  ApplyArgs single;
  // The edit refused above is still among the run's proposals, so it can be approved a second
  // time.
  single.approved = {trash};
  auto one = f.apply(single);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->applied, 1u);
  EXPECT_NE(f.vault.notes["b"].find("trashed:"), std::string::npos);
}

TEST(AgentUndo, PrunedSnapshotIsRetriedAlone) {
  Fixture f;
  f.vault.notes = {{"a", "one"}, {"b", "two"}};
  AgentSession s;
  s.edits = {replace("a", "one", "1"), replace("b", "two", "2")};
  f.open(std::move(s), {"a", "b"});
  ApplyArgs args;
  args.approval = ApprovalKind::Bulk;
  args.approved = {replace("a", "one", "1"), replace("b", "two", "2")};
  auto r = f.apply(args);
  ASSERT_TRUE(r);
  // Restore points follow the order of the written notes, so index 1 belongs to `b`.
  f.vault.pruned.insert(r->restore_points[1].second);
  auto u = f.undo();
  ASSERT_TRUE(u);
  // One lost snapshot does not hold up the rest: `a` comes back, while `b` keeps its new text "2"
  // and stays in the record for another try.
  EXPECT_EQ(u->reverted, 1u);
  EXPECT_EQ(u->failed, std::vector<std::string>{"b"});
  EXPECT_EQ(f.vault.notes["a"], "one");
  EXPECT_EQ(f.vault.notes["b"], "2");
  f.vault.pruned.clear();
  // The retry covers `b` alone, so it reports 1 reverted note and not 2.
  auto again = f.undo();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->reverted, 1u);
  EXPECT_TRUE(again->failed.empty());
  EXPECT_EQ(f.vault.notes["b"], "two");
  // One event from the apply and one from each of the two undos make 3.
  EXPECT_EQ(f.vault.events, 3);
}

}  // namespace
}  // namespace zuvo::agent

namespace zuvo::agent {
namespace {

TEST(AgentUndo, SettingsComeBackOrStayForAnotherTry) {
  Fixture f;
  f.vault.removed_folders = {"Old"};
  // The record is put straight into the slot without an apply, which lets it hold an intent id
  // that the host does not know.
  AppliedRun record;
  record.run_id = f.run_id;
  record.notes_created = 3;
  // Each entry takes its own path. The first needs a folder that is gone and the second has an
  // unknown id, so both fail. The third goes back with its folder, and the fourth had no earlier
  // value.
  record.settings = {{"editor.daily-notes-folder", "Old", std::nullopt},
                     {"no.such-intent", "x", std::nullopt},
                     {"files.new-note-location", "specific", "Inbox"},
                     {"editor.time-format", std::nullopt, std::nullopt}};
  f.runs.last_applied_set(record);
  auto u = f.undo();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->failed, (std::vector<std::string>{"editor.daily-notes-folder", "no.such-intent"}));
  EXPECT_EQ(u->settings_reverted, 2u);
  EXPECT_EQ(u->notes_created_not_reverted, 3u);
  // The two failing settings cause no write, and the other two are written in the order of the
  // record.
  ASSERT_EQ(f.vault.setting_writes.size(), 2u);
  EXPECT_EQ(f.vault.setting_writes[0],
            std::make_tuple(std::string("files.new-note-location"), std::optional<std::string>("specific"),
                            std::optional<std::string>("Inbox"), true));
  // An earlier value of null is restored as a clear, with neither value nor folder.
  EXPECT_EQ(f.vault.setting_writes[1], std::make_tuple(std::string("editor.time-format"),
                                                       std::optional<std::string>(), std::optional<std::string>(), true));
  auto held = f.runs.last_applied_get();
  ASSERT_TRUE(held);
  // The settings that failed remain in the slot, while the two restored ones are gone from it.
  EXPECT_EQ(held->settings.size(), 2u);
  EXPECT_EQ(held->notes_created, 0u);  // a retried undo counts no created notes
  auto again = f.undo();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->notes_created_not_reverted, 0u);
  // Nothing has changed in the vault, so the retry fails on the same two settings and the record
  // has to survive again.
  EXPECT_EQ(again->failed.size(), 2u);
  // Another run's undo finds nothing and leaves the record.
  EXPECT_EQ(run(agent_undo_run(f.runs, f.host, "0190a000-0000-7000-8000-000000000009")).error().kind,
            AgentError::NoSuchRun);
  EXPECT_TRUE(f.runs.last_applied_get());
}

}  // namespace
}  // namespace zuvo::agent
